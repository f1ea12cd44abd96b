// Turns the wheel deltas that tray hosts send with Scroll into volume steps,
// one per notch. Hosts disagree on the unit: KDE sends 120 per notch (the
// Qt angle delta) and parts of it for smooth wheels and touchpads, the GNOME
// extension, Xfce and others send 1 per notch.
#pragma once

namespace kesh {

class TrayScroll {
 public:
  // Parts of a notch that stop coming for this long are forgotten.
  static constexpr double kForgetSeconds = 1.0;
  static constexpr int kNotch = 120;

  // The signed number of steps for one delta received at `now` (seconds of a
  // monotonic clock): positive is up.
  int steps(int delta, double now);

 private:
  int pending_ = 0;
  double last_ = 0;
};

}  // namespace kesh
