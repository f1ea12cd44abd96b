#include "volume/volume_keys.h"

#include <utility>

namespace kesh {

VolumeKeys::VolumeKeys(std::unique_ptr<KeyTap> tap, OnKey onKey)
    : tap_(std::move(tap)), onKey_(std::move(onKey)) {}

VolumeKeys::~VolumeKeys() { stop(); }

bool VolumeKeys::start() {
  if (active()) return true;
  // A tap that stopped working (lost connection, failed re-grab) is replaced.
  stop();
  // The tap is the only handle on the event stream, so "allowed to take the
  // keys" and "installing succeeded" are the same question here.
  if (!tap_ || !tap_->install([this](const AuxKeyEvent& e) { return handle(e); })) return false;
  installed_ = true;
  return tap_->enabled();
}

void VolumeKeys::stop() {
  if (std::exchange(installed_, false)) tap_->remove();
  swallowed_.clear();
}

bool VolumeKeys::active() const { return installed_ && tap_->enabled(); }

bool VolumeKeys::handle(const AuxKeyEvent& event) {
  if (event.type != aux_key::kSystemDefined || event.subtype != aux_key::kControlButtons) {
    return false;
  }
  const auto word = static_cast<std::uint32_t>(event.data1);
  const auto key = volumeKeyFromRaw(static_cast<long>(word >> 16));
  if (!key) return false;
  const unsigned state = (word >> 8) & 0xFFu;
  const bool repeat = (word & 1u) != 0;

  if (state == aux_key::kDown) {
    // A held mute key toggles once: its repeats share the first press's fate.
    if (*key == VolumeKey::mute && repeat) return swallowed_.contains(VolumeKey::mute);
    constexpr auto fineMask = aux_key::kShift | aux_key::kOption;
    const bool fine = (event.modifiers & fineMask) == fineMask;
    // Option alone belongs to the system's own key combinations.
    if ((event.modifiers & aux_key::kOption) && !fine) return false;
    if (!onKey_ || !onKey_(*key, fine)) return false;
    swallowed_.insert(*key);
    return true;
  }
  if (state == aux_key::kUp) return swallowed_.erase(*key) > 0;
  return false;
}

}  // namespace kesh
