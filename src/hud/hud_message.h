// Messages the HUD page posts to the program, after the checks every message
// must pass: an object body with a text "type"; for "volume" an integral
// "level" within 0..100. Anything else is ignored.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

namespace kesh {

struct HudMessage {
  enum class Type { ready, volume, dragStart, dragEnd };
  Type type;
  int level = 0;  // "volume" only
};

std::optional<HudMessage> parseHudMessage(const nlohmann::json& body);

}  // namespace kesh
