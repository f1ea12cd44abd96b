// What any client on the bus could hand the dbusmenu handlers: a method name,
// a type and bytes, read as untrusted GVariant data. The reading must never
// crash or make GLib complain; it answers exactly dbusmenu's methods with
// their own argument types; it reads the bytes as it reads their normal form;
// and it gives each id once in the order first asked, and the property names
// a plain reading of the list allows.
#include "tray/dbusmenu_call.h"

#include "desktop/gobject_ptr.h"

#include <glib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kesh::desktop::GBytesPtr;
using kesh::desktop::GVariantPtr;
using namespace kesh::tray;

struct Method {
  const char* name;
  const char* type;
};
constexpr Method kMethods[] = {
    {"GetLayout", "(iias)"},      {"GetGroupProperties", "(aias)"},
    {"GetProperty", "(is)"},      {"Event", "(isvu)"},
    {"EventGroup", "(a(isvu))"},  {"AboutToShow", "(i)"},
    {"AboutToShowGroup", "(ai)"}, {"Introspect", "()"},
};

struct TypeFree {
  void operator()(GVariantType* type) const { g_variant_type_free(type); }
};

GVariantPtr child(GVariant* value, gsize index) {
  return GVariantPtr(g_variant_get_child_value(value, index));
}

// The ids of an "ai", each once, in the order first seen.
std::vector<std::int32_t> plainIds(GVariant* ids) {
  std::vector<std::int32_t> out;
  for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
    gint32 id = 0;
    g_variant_get_child(ids, i, "i", &id);
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

// Whether `names` answers as the list `list` (an "as") says.
void checkNames(const PropertyNames& names, GVariant* list) {
  std::vector<std::string> asked;
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    const gchar* name = nullptr;
    g_variant_get_child(list, i, "&s", &name);
    asked.emplace_back(name);
  }
  std::vector<std::string_view> probes(std::begin(kMenuPropertyNames),
                                       std::end(kMenuPropertyNames));
  probes.insert(probes.end(), {"visible", "enabled", "", "label "});
  for (std::string_view probe : probes) {
    const bool ours = std::find(std::begin(kMenuPropertyNames), std::end(kMenuPropertyNames),
                                probe) != std::end(kMenuPropertyNames);
    const bool expected =
        asked.empty() || (ours && std::find(asked.begin(), asked.end(), probe) != asked.end());
    if (names.allows(probe) != expected) std::abort();
  }
}

MenuEventKind plainKind(const char* event) {
  const std::string_view e = event;
  return e == "clicked"  ? MenuEventKind::clicked
         : e == "opened" ? MenuEventKind::opened
                         : MenuEventKind::other;
}

void checkAgainstPlainReading(const MenuCall& call, GVariant* args) {
  if (const auto* c = std::get_if<GetLayoutCall>(&call)) {
    gint32 depth = 0;
    g_variant_get_child(args, 1, "i", &depth);
    if (c->depth != (depth < 0 ? -1 : depth)) std::abort();
    checkNames(c->names, child(args, 2).get());
  } else if (const auto* c = std::get_if<GetGroupPropertiesCall>(&call)) {
    if (c->ids != plainIds(child(args, 0).get())) std::abort();
    checkNames(c->names, child(args, 1).get());
  } else if (const auto* c = std::get_if<AboutToShowGroupCall>(&call)) {
    if (c->ids != plainIds(child(args, 0).get())) std::abort();
  } else if (const auto* c = std::get_if<EventGroupCall>(&call)) {
    const GVariantPtr events = child(args, 0);
    if (c->events.size() != g_variant_n_children(events.get())) std::abort();
    for (gsize i = 0; i < c->events.size(); ++i) {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get_child(events.get(), i, "(i&svu)", &id, &event, nullptr, nullptr);
      if (c->events[i] != MenuEvent{id, plainKind(event)}) std::abort();
    }
  } else if (const auto* c = std::get_if<EventCall>(&call)) {
    const gchar* event = nullptr;
    g_variant_get_child(args, 1, "&s", &event);
    if (c->event.kind != plainKind(event)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A GLib warning or critical is a finding too.
  static const bool fatal = [] {
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
    return true;
  }();
  (void)fatal;
  if (size < 2) return 0;
  const Method& method = kMethods[data[0] % std::size(kMethods)];
  const char* begin = reinterpret_cast<const char*>(data) + 2;
  const char* end = reinterpret_cast<const char*>(data) + size;

  // The second byte's low bit: the method's own type, or one the input spells.
  std::string type = method.type;
  const gchar* after = nullptr;
  if ((data[1] & 1) && g_variant_type_string_scan(begin, end, &after)) {
    const std::string spelt(begin, after);
    // A value has a definite type: "?" or "r" name no value.
    if (g_variant_type_is_definite(G_VARIANT_TYPE(spelt.c_str()))) type = spelt;
    begin = after;
  }
  const std::unique_ptr<GVariantType, TypeFree> variantType(g_variant_type_new(type.c_str()));
  const GBytesPtr bytes(g_bytes_new(begin, static_cast<gsize>(end - begin)));
  const GVariantPtr args(
      g_variant_ref_sink(g_variant_new_from_bytes(variantType.get(), bytes.get(), FALSE)));

  const auto call = readMenuCall(method.name, args.get());
  const bool fits = type == method.type && std::string_view(method.name) != "Introspect";
  if (call.has_value() != fits) std::abort();
  if (!call) return 0;

  const GVariantPtr normal(g_variant_get_normal_form(args.get()));
  if (readMenuCall(method.name, normal.get()) != call) std::abort();
  checkAgainstPlainReading(*call, normal.get());
  return 0;
}
