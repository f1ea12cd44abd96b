// The values the whole volume path shares: the output's state, the three media
// keys, and the web form in which a state is handed to the HUD page.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>

namespace kesh {

// Output volume 0.0..1.0 and mute. Equality is exact (no tolerance): the HUD
// skips sending a state equal to the last one sent.
struct VolumeState {
  float level = 0.0f;
  bool muted = false;

  // {"level": round-half-away(level * 100), "muted": muted, "available": true}
  nlohmann::json webValue() const;

  friend bool operator==(const VolumeState&, const VolumeState&) = default;
};

// The web form of an absent state: {"available": false}.
nlohmann::json unavailableWebValue();

// The media keys, with the auxiliary-control key codes as raw values.
enum class VolumeKey : std::uint8_t { up = 0, down = 1, mute = 7 };

// The key with this raw value, or none (2..6, 8 and above, negatives).
std::optional<VolumeKey> volumeKeyFromRaw(long raw);
constexpr int rawValue(VolumeKey key) { return static_cast<int>(key); }

}  // namespace kesh

template <>
struct std::hash<kesh::VolumeKey> {
  std::size_t operator()(kesh::VolumeKey k) const noexcept {
    return std::hash<int>{}(kesh::rawValue(k));
  }
};
