/*
 * Turns a menu method call from the bus, given as a name and a GVariant of arguments, into one
 * typed value that can be handled without touching GVariant again. readMenuCall pairs each method
 * name with its exact argument signature and unpacks only after both match, so a mismatch in
 * either gives nullopt. Lists of ids lose their repeats on the way, and lists of property names
 * become a bit mask that PropertyNames::allows later tests.
 */
#include "tray/dbusmenu_call.h"

#include "desktop/gobject_ptr.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

namespace kesh::tray {

namespace {

// Keeps the first occurrence of each id in the order asked, so [5, 3, 5] gives [5, 3]. `ids` must
// be an array of int32, because its storage is read directly as gint32.
std::vector<std::int32_t> onceEach(GVariant* ids) {
  gsize count = 0;
  const auto* asked =
      static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
  std::vector<std::int32_t> out;
  std::unordered_set<std::int32_t> seen;
  for (gsize i = 0; i < count; ++i)
    if (seen.insert(asked[i]).second) out.push_back(asked[i]);
  return out;
}

PropertyNames namesOf(GVariant* names) {
  std::vector<std::string_view> asked;
  asked.reserve(g_variant_n_children(names));
  GVariantIter iter;
  g_variant_iter_init(&iter, names);
  const gchar* name = nullptr;
  // The strings stay with `names`, which outlives the list.
  while (g_variant_iter_next(&iter, "&s", &name)) asked.emplace_back(name);
  return PropertyNames(asked);
}

MenuEventKind kindOf(std::string_view event) {
  if (event == "clicked") return MenuEventKind::clicked;
  // Some hosts (Budgie) send only this when a menu opens.
  if (event == "opened") return MenuEventKind::opened;
  return MenuEventKind::other;
}

// The child `index` of `args`, which the caller has checked to be a tuple.
desktop::GVariantPtr child(GVariant* args, gsize index) {
  return desktop::GVariantPtr(g_variant_get_child_value(args, index));
}

// A null `args` matches no type, so such a call ends as nullopt.
bool is(GVariant* args, const char* type) {
  return args && g_variant_is_of_type(args, G_VARIANT_TYPE(type));
}

}  // namespace

// Bit n stands for entry n of kMenuPropertyNames, so the third name sets mask 4 and the table must
// not outgrow 32 entries. An empty list means every property, while a list of only unknown names
// allows none.
PropertyNames::PropertyNames(const std::vector<std::string_view>& asked) : all_(asked.empty()) {
  for (std::string_view name : asked) {
    const auto* known =
        std::find(std::begin(kMenuPropertyNames), std::end(kMenuPropertyNames), name);
    if (known != std::end(kMenuPropertyNames))
      asked_ |= std::uint32_t{1} << (known - std::begin(kMenuPropertyNames));
  }
}

bool PropertyNames::allows(std::string_view name) const {
  if (all_) return true;
  const auto* known = std::find(std::begin(kMenuPropertyNames), std::end(kMenuPropertyNames), name);
  return known != std::end(kMenuPropertyNames) &&
         (asked_ & (std::uint32_t{1} << (known - std::begin(kMenuPropertyNames))));
}

std::optional<MenuCall> readMenuCall(std::string_view method, GVariant* args) {
  if (method == "GetLayout" && is(args, "(iias)")) {
    GetLayoutCall call;
    g_variant_get_child(args, 0, "i", &call.parent);
    g_variant_get_child(args, 1, "i", &call.depth);
    // Any negative depth becomes -1, so -7 reads as -1 while 0 and above stay as sent.
    call.depth = std::max(call.depth, -1);
    call.names = namesOf(child(args, 2).get());
    return call;
  }
  if (method == "GetGroupProperties" && is(args, "(aias)")) {
    return GetGroupPropertiesCall{onceEach(child(args, 0).get()), namesOf(child(args, 1).get())};
  }
  if (method == "GetProperty" && is(args, "(is)")) {
    GetPropertyCall call;
    const gchar* name = nullptr;
    g_variant_get(args, "(i&s)", &call.id, &name);
    call.name = name;
    return call;
  }
  if (method == "Event" && is(args, "(isvu)")) {
    EventCall call;
    const gchar* event = nullptr;
    // The null pointers skip the variant and the uint32, so there is no reference to release.
    g_variant_get(args, "(i&svu)", &call.event.id, &event, nullptr, nullptr);
    call.event.kind = kindOf(event);
    return call;
  }
  if (method == "EventGroup" && is(args, "(a(isvu))")) {
    // Held in a local because the iterator takes no reference and the event strings are borrowed
    // from it.
    const desktop::GVariantPtr events = child(args, 0);
    EventGroupCall call;
    call.events.reserve(g_variant_n_children(events.get()));
    GVariantIter iter;
    g_variant_iter_init(&iter, events.get());
    gint32 id = 0;
    const gchar* event = nullptr;
    // Unlike the id lists, repeated events are kept, in the order sent.
    while (g_variant_iter_next(&iter, "(i&svu)", &id, &event, nullptr, nullptr))
      call.events.push_back({id, kindOf(event)});
    return call;
  }
  if (method == "AboutToShow" && is(args, "(i)")) {
    AboutToShowCall call;
    g_variant_get(args, "(i)", &call.id);
    return call;
  }
  if (method == "AboutToShowGroup" && is(args, "(ai)")) {
    return AboutToShowGroupCall{onceEach(child(args, 0).get())};
  }
  return std::nullopt;
}

}  // namespace kesh::tray
