// The volume key stepping cases, shared by the tests on the fake device and on
// a real sink, and a readable form of a state in failure messages.
#pragma once

#include "volume/volume_state.h"

#include <iomanip>
#include <ostream>
#include <string>
#include <vector>

namespace kesh {

// gtest finds this through the argument's namespace.
inline void PrintTo(const VolumeState& s, std::ostream* os) {
  *os << std::setprecision(9) << s.level << (s.muted ? " muted" : " unmuted");
}

namespace test {

struct StepCase {
  float level;
  bool muted;
  VolumeKey key;
  bool fine;
  VolumeState expected;
  bool levelWritten;   // the new level is written to the device
  bool unmuteWritten;  // then the mute control is written to 0

  std::string name() const {
    return std::to_string(level) + (muted ? " muted " : " ") +
           (key == VolumeKey::up ? "up" : "down") + (fine ? " fine" : "");
  }
};

inline std::vector<StepCase> stepCases() {
  const auto up = VolumeKey::up;
  const auto down = VolumeKey::down;
  return {
      {0.5f, false, up, false, {0.5625f, false}, true, false},
      {0.5f, false, down, false, {0.4375f, false}, true, false},
      // Off the grid: to the next grid point in the key's direction.
      {0.52f, false, up, false, {0.5625f, false}, true, false},
      {0.52f, false, down, false, {0.5f, false}, true, false},
      // Within a thousandth of a step of a grid point counts as on it.
      {0.49995f, false, up, false, {0.5625f, false}, true, false},
      {0.5001f, false, down, false, {0.5f, false}, true, false},
      // The ends: clamped, and an unchanged level is not written.
      {1.0f, false, up, false, {1.0f, false}, false, false},
      {0.99f, false, up, false, {1.0f, false}, true, false},
      {0.0f, false, down, false, {0.0f, false}, false, false},
      {0.0625f, false, down, false, {0.0f, false}, true, false},
      {0.06f, false, down, false, {0.0f, false}, true, false},
      // Fine steps of 1/64.
      {0.5f, false, up, true, {0.515625f, false}, true, false},
      {0.3f, false, up, true, {0.3125f, false}, true, false},
      {0.5f, false, down, true, {0.484375f, false}, true, false},
      // One pa_volume_t (1/65536) off a fine grid point, as a server that keeps
      // volumes in another form could give a level back: still on the point.
      {32767.0f / 65536, false, up, true, {0.515625f, false}, true, false},
      {32769.0f / 65536, false, down, true, {0.484375f, false}, true, false},
      // Muted: any level above zero unmutes, even when the level stays put.
      {1.0f, true, up, false, {1.0f, false}, false, true},
      {0.5f, true, down, false, {0.4375f, false}, true, true},
      {0.0625f, true, down, false, {0.0f, true}, true, false},
      {0.04f, true, down, true, {0.03125f, false}, true, true},
      {0.0f, true, down, false, {0.0f, true}, false, false},
  };
}

}  // namespace test
}  // namespace kesh
