// The arguments of a com.canonical.dbusmenu call read into plain requests,
// bounded by what the menu can hold rather than by what the caller sent: ids
// come once each, and property names the item never sends are dropped as they
// are read. Any GVariant is accepted; one of another type than the method's
// reads as nothing. GLib only, no bus: the fuzzers run it as it is.
#pragma once

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kesh::tray {

// Every property name an entry of this item can carry.
inline constexpr std::string_view kMenuPropertyNames[] = {
    "accessible-desc", "children-display", "label", "shortcut",
    "toggle-state",    "toggle-type",      "type"};

// The property names a host asked for; an empty list asks for all.
class PropertyNames {
 public:
  // All names.
  PropertyNames() = default;
  // The names of a host's list (GVariant "as"); none of those asked may be
  // ours, which allows none.
  explicit PropertyNames(const std::vector<std::string_view>& asked);

  bool allows(std::string_view name) const;

  friend bool operator==(const PropertyNames&, const PropertyNames&) = default;

 private:
  bool all_ = true;
  // One bit per entry of kMenuPropertyNames.
  std::uint32_t asked_ = 0;
};

enum class MenuEventKind { clicked, opened, other };

struct MenuEvent {
  std::int32_t id = 0;
  MenuEventKind kind = MenuEventKind::other;
  friend bool operator==(const MenuEvent&, const MenuEvent&) = default;
};

struct GetLayoutCall {
  std::int32_t parent = 0;
  // -1 for the whole subtree, as every negative depth means.
  std::int32_t depth = -1;
  PropertyNames names;
  friend bool operator==(const GetLayoutCall&, const GetLayoutCall&) = default;
};

struct GetGroupPropertiesCall {
  // In the order first asked; none asks for every entry.
  std::vector<std::int32_t> ids;
  PropertyNames names;
  friend bool operator==(const GetGroupPropertiesCall&, const GetGroupPropertiesCall&) = default;
};

struct GetPropertyCall {
  std::int32_t id = 0;
  std::string name;
  friend bool operator==(const GetPropertyCall&, const GetPropertyCall&) = default;
};

struct EventCall {
  MenuEvent event;
  friend bool operator==(const EventCall&, const EventCall&) = default;
};

struct EventGroupCall {
  std::vector<MenuEvent> events;
  friend bool operator==(const EventGroupCall&, const EventGroupCall&) = default;
};

struct AboutToShowCall {
  std::int32_t id = 0;
  friend bool operator==(const AboutToShowCall&, const AboutToShowCall&) = default;
};

struct AboutToShowGroupCall {
  // In the order first asked.
  std::vector<std::int32_t> ids;
  friend bool operator==(const AboutToShowGroupCall&, const AboutToShowGroupCall&) = default;
};

using MenuCall = std::variant<GetLayoutCall, GetGroupPropertiesCall, GetPropertyCall, EventCall,
                              EventGroupCall, AboutToShowCall, AboutToShowGroupCall>;

// The call `method` with `args` (the method's in-arguments as a tuple);
// nothing for a method dbusmenu does not have or arguments of another type.
std::optional<MenuCall> readMenuCall(std::string_view method, GVariant* args);

}  // namespace kesh::tray
