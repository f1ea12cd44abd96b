/*
 * Turns one JSON body from the page into a typed message, or into nothing when a check fails.
 * Members beyond those it reads are ignored here, so a caller that needs an exact shape must check
 * that itself.
 */
#include "hud/hud_message.h"

#include <cmath>

namespace kesh {

namespace {

// A JSON number that is exactly an integer in 0..100 (50 and 50.0 pass, 50.5 not).
std::optional<int> percentage(const nlohmann::json& value) {
  // is_number_integer is also true for unsigned values, so these are taken out first and compared
  // in their own type.
  if (value.is_number_unsigned()) {
    const auto n = value.get<unsigned long long>();
    if (n > 100) return std::nullopt;
    return static_cast<int>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<long long>();
    if (n < 0 || n > 100) return std::nullopt;
    return static_cast<int>(n);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The range is settled before the cast, which is undefined for a double that int cannot hold;
    // 1e2 is read as 100.0 and gives 100.
    if (!std::isfinite(d) || d != std::trunc(d) || d < 0.0 || d > 100.0) return std::nullopt;
    return static_cast<int>(d);
  }
  return std::nullopt;
}

}  // namespace

std::optional<HudMessage> parseHudMessage(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto type = body.find("type");
  if (type == body.end() || !type->is_string()) return std::nullopt;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "ready") return HudMessage{HudMessage::Type::ready};
  if (name == "drag-start") return HudMessage{HudMessage::Type::dragStart};
  if (name == "drag-end") return HudMessage{HudMessage::Type::dragEnd};
  if (name == "volume") {
    const auto level = body.find("level");
    if (level == body.end()) return std::nullopt;
    if (auto pct = percentage(*level)) return HudMessage{HudMessage::Type::volume, *pct};
  }
  return std::nullopt;
}

}  // namespace kesh
