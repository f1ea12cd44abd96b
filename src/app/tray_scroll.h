// Turns the wheel deltas that tray hosts send with Scroll into volume steps,
// one per notch, positive for up. Hosts disagree on the sign and the unit and
// the call itself does not say which host sent it, so the caller's process
// name (as the tray adapter found it) picks the reading. Touchpads are held
// back so that a small swipe cannot run the volume to nothing.
#pragma once

#include <functional>
#include <optional>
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
  // A host whose every event is a whole step (±1 per notch) sends the same
  // ±1 per smooth event of a touchpad, dozens a second: from such a host at
  // most one step comes per this time, and one call gives one step at most.
  // A wheel turned by hand rarely clicks faster.
  static constexpr double kOneStepEverySeconds = 0.05;
  // The defaults key whose true turns every result round.
  static constexpr std::string_view kReversedKey = "TrayScrollReversed";

  // `reversed` is asked at each delta (the user's TrayScrollReversed): true
  // turns the result round, for a host that the table reads wrongly.
  // Absent: never.
  explicit TrayScroll(std::function<bool()> reversed = {});

  // The reading for the process that sent the delta (its /proc comm name, ""
  // when unknown).
  static WheelReading readingFor(std::string_view host);

  // The signed number of steps for one delta from `host` received at `now`
  // (seconds of a monotonic clock): positive is up.
  int steps(int delta, std::string_view host, double now);

 private:
  int stepsAsRead(int delta, std::string_view host, double now);

  std::function<bool()> reversed_;
  std::string host_;
  long long pending_ = 0;
  double last_ = 0;
  // When the last step from a ±1 host came.
  std::optional<double> lastOne_;
};

}  // namespace kesh
