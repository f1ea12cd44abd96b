// AudioOutput: the default output's state, read, set and stepped by the volume
// keys. Stateless between calls: the device and its controls are looked up
// anew for every operation, so a new default output takes effect at once.
// Every failure is an absent state. Main thread only.
#pragma once

#include "volume/output_device.h"
#include "volume/volume_state.h"

#include <memory>
#include <optional>

namespace kesh {

class AudioOutput {
 public:
  explicit AudioOutput(std::unique_ptr<OutputDevice> device);

  // The current state of the default output, level clamped into 0..1.
  std::optional<VolumeState> read();

  // Sets a level (kept within 0..1 by the caller); a muted output is unmuted
  // when the level is above 0. Returns the state read back.
  std::optional<VolumeState> set(float level);

  // One press of a volume key: up/down move to the next grid point of 1/16
  // (1/64 when fine) in the key's direction; mute toggles the mute control and
  // leaves the level alone. Returns the state after the change.
  std::optional<VolumeState> apply(VolumeKey key, bool fine);

 private:
  struct Device {
    DeviceId id;
    Control volume;
    bool hasMute;
  };

  std::optional<Device> currentDevice();
  std::optional<VolumeState> read(const Device& device);
  std::optional<VolumeState> set(float level, const Device& device, const VolumeState& previous);

  std::unique_ptr<OutputDevice> device_;
};

// The step target for up/down from a level, in 32-bit floats, clamped into
// 0..1 (not a number gives 0). Exposed for the tests of the grid arithmetic.
float steppedLevel(float level, VolumeKey key, bool fine);

}  // namespace kesh
