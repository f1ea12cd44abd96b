#include "volume/audio_output.h"

#include <cmath>
#include <utility>

namespace kesh {
namespace {

float clampLevel(float level) {
  if (std::isnan(level)) return 0.0f;
  return std::fmin(std::fmax(level, 0.0f), 1.0f);
}

// A level change smaller than this is not written: it would only be rounding.
constexpr float kWriteThreshold = 0.0001f;

}  // namespace

float steppedLevel(float level, VolumeKey key, bool fine) {
  const float d = fine ? 64.0f : 16.0f;
  const float s = level * d;
  // A level within a thousandth of a step of a grid point counts as on it, so
  // the press moves a full step from there instead of just snapping.
  const float target = key == VolumeKey::up ? (std::floor(s + 0.001f) + 1.0f) / d
                                            : (std::ceil(s - 0.001f) - 1.0f) / d;
  return clampLevel(target);
}

AudioOutput::AudioOutput(std::unique_ptr<OutputDevice> device) : device_(std::move(device)) {}

std::optional<AudioOutput::Device> AudioOutput::currentDevice() {
  const auto id = device_->defaultDevice();
  if (!id) return std::nullopt;
  // A control counts only when it can be written and read: some devices list
  // a virtual main volume they cannot report.
  const auto usable = [&](Control c) {
    return device_->isSettable(*id, c) && device_->readVolume(*id, c).has_value();
  };
  Control volume;
  if (usable(Control::virtualMainVolume)) {
    volume = Control::virtualMainVolume;
  } else if (usable(Control::volumeScalar)) {
    volume = Control::volumeScalar;
  } else {
    return std::nullopt;
  }
  return Device{*id, volume, device_->isSettable(*id, Control::mute)};
}

std::optional<VolumeState> AudioOutput::read(const Device& device) {
  const auto volume = device_->readVolume(device.id, device.volume);
  if (!volume || !std::isfinite(*volume)) return std::nullopt;
  bool muted = false;
  if (device.hasMute) {
    // A failed mute read is not fatal: the level is still worth showing.
    if (const auto mute = device_->readMute(device.id)) muted = *mute != 0;
  }
  return VolumeState{clampLevel(*volume), muted};
}

std::optional<VolumeState> AudioOutput::set(float level, const Device& device,
                                            const VolumeState& previous) {
  if (std::fabs(previous.level - level) > kWriteThreshold) {
    if (!device_->writeVolume(device.id, device.volume, level)) return std::nullopt;
  }
  bool muted = previous.muted;
  if (level > 0.0f && previous.muted && device.hasMute) {
    // Raising a muted output unmutes it; if that fails the level still changed.
    if (device_->writeMute(device.id, 0)) muted = false;
  }
  if (auto state = read(device)) return state;
  return VolumeState{level, muted};
}

std::optional<VolumeState> AudioOutput::read() {
  const auto device = currentDevice();
  if (!device) return std::nullopt;
  return read(*device);
}

std::optional<VolumeState> AudioOutput::set(float level) {
  const auto device = currentDevice();
  if (!device) return std::nullopt;
  const auto previous = read(*device);
  if (!previous) return std::nullopt;
  return set(level, *device, *previous);
}

std::optional<VolumeState> AudioOutput::apply(VolumeKey key, bool fine) {
  const auto device = currentDevice();
  if (!device) return std::nullopt;
  const auto previous = read(*device);
  if (!previous) return std::nullopt;

  if (key != VolumeKey::mute)
    return set(steppedLevel(previous->level, key, fine), *device, *previous);

  if (!device->hasMute) return std::nullopt;
  if (!device_->writeMute(device->id, previous->muted ? 0 : 1)) return std::nullopt;
  if (auto state = read(*device)) return state;
  return VolumeState{previous->level, !previous->muted};
}

}  // namespace kesh
