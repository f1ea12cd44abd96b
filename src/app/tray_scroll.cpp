#include "app/tray_scroll.h"

#include <cstdlib>

namespace kesh {

int TrayScroll::steps(int delta, double now) {
  if (delta == 0) return 0;
  if (now - last_ > kForgetSeconds || (pending_ > 0) != (delta > 0)) pending_ = 0;
  last_ = now;
  // A whole unit is a notch from a host that counts in notches; a delta that
  // is a whole number of 120s is a notch count in Qt's unit. Anything else is
  // a part of a 120 notch and waits for the rest.
  if (std::abs(delta) == 1) {
    pending_ = 0;
    return delta;
  }
  pending_ += delta;
  const int whole = pending_ / kNotch;
  pending_ -= whole * kNotch;
  return whole;
}

}  // namespace kesh
