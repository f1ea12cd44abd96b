// Turns the wheel deltas that tray hosts send with Scroll into volume steps,
// one per notch, positive for up. Hosts disagree on the sign and the unit and
// the call itself does not say which host sent it, so the caller's process
// name (as the tray adapter found it) picks the reading.
#pragma once

#include <string>
#include <string_view>

namespace kesh {

// How one host reports the wheel.
struct WheelReading {
  // The sign the host gives a turn upwards.
  int up = 1;
  // Units per notch; smaller values are parts of a notch that add up.
  int notch = 120;
  // A delta of ±1 is a whole notch whatever the unit (hosts not known by
  // name: 120 is Qt's notch, 1 everybody else's).
  bool onesAreNotches = false;

  friend bool operator==(const WheelReading&, const WheelReading&) = default;
};

class TrayScroll {
 public:
  // Parts of a notch that stop coming for this long are forgotten.
  static constexpr double kForgetSeconds = 1.0;
  // The most steps one call gives, whatever its delta.
  static constexpr int kMostStepsPerCall = 5;

  // The reading for the process that sent the delta (its /proc comm name, ""
  // when unknown).
  static WheelReading readingFor(std::string_view host);

  // The signed number of steps for one delta from `host` received at `now`
  // (seconds of a monotonic clock): positive is up.
  int steps(int delta, std::string_view host, double now);

 private:
  std::string host_;
  long long pending_ = 0;
  double last_ = 0;
};

}  // namespace kesh
