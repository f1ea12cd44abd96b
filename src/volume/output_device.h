// The device layer under AudioOutput: the default output device, its volume and
// mute controls, and 4-byte reads and writes of them. Every call may fail; a
// failure is an absent value or false, never an exception. Called on one thread.
#pragma once

#include <cstdint>
#include <optional>

namespace kesh {

using DeviceId = std::uint32_t;

// The controls a device may offer. Of the two volume controls the virtual main
// volume is preferred; the volume scalar of the main element is the fallback.
enum class Control { virtualMainVolume, volumeScalar, mute };

class OutputDevice {
 public:
  virtual ~OutputDevice() = default;

  // The system's default output device, or none. Looked up anew on every call:
  // it starts each operation of AudioOutput.
  virtual std::optional<DeviceId> defaultDevice() = 0;

  // True when the device has the control and it can be written; false when it
  // is absent, read-only or the query fails.
  virtual bool isSettable(DeviceId device, Control control) = 0;

  // The volume as the device reports it (not clamped: it may lie outside 0..1
  // or not be finite), or none when the read fails.
  virtual std::optional<float> readVolume(DeviceId device, Control volume) = 0;

  // The mute control's value, non-zero meaning muted, or none.
  virtual std::optional<std::uint32_t> readMute(DeviceId device) = 0;

  virtual bool writeVolume(DeviceId device, Control volume, float level) = 0;
  virtual bool writeMute(DeviceId device, std::uint32_t value) = 0;
};

}  // namespace kesh
