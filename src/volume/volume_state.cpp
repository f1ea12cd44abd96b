#include "volume/volume_state.h"

#include <cmath>

namespace kesh {

nlohmann::json VolumeState::webValue() const {
  // std::lround rounds halves away from zero, as the page expects (0.125 -> 13).
  return {{"level", std::lround(static_cast<double>(level) * 100.0)},
          {"muted", muted},
          {"available", true}};
}

nlohmann::json unavailableWebValue() { return {{"available", false}}; }

std::optional<VolumeKey> volumeKeyFromRaw(long raw) {
  switch (raw) {
    case 0:
      return VolumeKey::up;
    case 1:
      return VolumeKey::down;
    case 7:
      return VolumeKey::mute;
    default:
      return std::nullopt;
  }
}

}  // namespace kesh
