// An output device in memory, for running AudioOutput without a sound server.
// Each field is one way a real device can behave or fail.
#pragma once

#include "volume/output_device.h"

#include <map>
#include <optional>
#include <vector>

namespace kesh::test {

struct FakeOutputDevice final : OutputDevice {
  struct Write {
    Control control;
    float value;
    friend bool operator==(const Write&, const Write&) = default;
  };

  std::optional<DeviceId> device = 7;
  std::map<Control, bool> settable{
      {Control::virtualMainVolume, true}, {Control::volumeScalar, true}, {Control::mute, true}};
  // The value each volume control reads; none makes its read fail.
  std::map<Control, std::optional<float>> volume{{Control::virtualMainVolume, 0.5f},
                                                 {Control::volumeScalar, 0.5f}};
  std::uint32_t mute = 0;
  bool muteReadFails = false;
  bool volumeWriteFails = false;
  bool muteWriteFails = false;
  bool readsFailAfterWrite = false;  // the read-back after a change fails

  std::vector<Write> writes;
  std::vector<DeviceId> writtenDevices;

  std::optional<DeviceId> defaultDevice() override { return device; }

  bool isSettable(DeviceId, Control c) override { return settable[c]; }

  std::optional<float> readVolume(DeviceId, Control c) override {
    if (readsFailAfterWrite && !writes.empty()) return std::nullopt;
    return volume[c];
  }

  std::optional<std::uint32_t> readMute(DeviceId) override {
    if (muteReadFails || (readsFailAfterWrite && !writes.empty())) return std::nullopt;
    return mute;
  }

  bool writeVolume(DeviceId id, Control c, float level) override {
    if (volumeWriteFails) return false;
    writes.push_back({c, level});
    writtenDevices.push_back(id);
    volume[c] = level;
    return true;
  }

  bool writeMute(DeviceId id, std::uint32_t value) override {
    if (muteWriteFails) return false;
    writes.push_back({Control::mute, static_cast<float>(value)});
    writtenDevices.push_back(id);
    mute = value;
    return true;
  }
};

}  // namespace kesh::test
