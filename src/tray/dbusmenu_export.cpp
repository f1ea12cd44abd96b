#include "tray/dbusmenu_export.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace kesh::tray {

namespace {

using desktop::GVariantPtr;

constexpr char kMenuInterface[] = "com.canonical.dbusmenu";

constexpr char kMenuXml[] = R"xml(<interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
    <arg type="i" name="parentId" direction="in"/>
    <arg type="i" name="recursionDepth" direction="in"/>
    <arg type="as" name="propertyNames" direction="in"/>
    <arg type="u" name="revision" direction="out"/>
    <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
    <arg type="ai" name="ids" direction="in"/>
    <arg type="as" name="propertyNames" direction="in"/>
    <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
    <arg type="i" name="id" direction="in"/>
    <arg type="s" name="name" direction="in"/>
    <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
    <arg type="i" name="id" direction="in"/>
    <arg type="s" name="eventId" direction="in"/>
    <arg type="v" name="data" direction="in"/>
    <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
    <arg type="a(isvu)" name="events" direction="in"/>
    <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
    <arg type="i" name="id" direction="in"/>
    <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
    <arg type="ai" name="ids" direction="in"/>
    <arg type="ai" name="updatesNeeded" direction="out"/>
    <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
    <arg type="a(ia{sv})" name="updatedProps"/>
    <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated">
    <arg type="u" name="revision"/>
    <arg type="i" name="parent"/>
  </signal>
  <signal name="ItemActivationRequested">
    <arg type="i" name="id"/>
    <arg type="u" name="timestamp"/>
  </signal>
</interface>
)xml";

// ---- the menu as the host sees it ----------------------------------------

std::string validUtf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  desktop::GCharPtr fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return fixed.get();
}

// dbusmenu labels mark a mnemonic with "_" (GTK and Qt hosts hide it and
// underline the next letter); a title's own underscores are doubled.
std::string menuLabel(const std::string& label) {
  std::string out;
  out.reserve(label.size());
  for (char c : validUtf8(label)) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

enum class Kind : char { separator = '-', item = 'i', submenu = 's' };

Kind kindOf(const MenuEntry& entry) {
  if (entry.separator) return Kind::separator;
  return entry.children.empty() ? Kind::item : Kind::submenu;
}

std::vector<std::int32_t> sortedIds(const MenuTree& tree) {
  std::vector<std::int32_t> ids;
  ids.reserve(tree.size());
  for (const auto& [id, node] : tree) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// ---- GVariant forms ------------------------------------------------------

GVariant* toVariant(const MenuPropertyValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return g_variant_new_string(s->c_str());
  if (const auto* i = std::get_if<std::int32_t>(&value)) return g_variant_new_int32(*i);
  GVariantBuilder chords;
  g_variant_builder_init(&chords, G_VARIANT_TYPE("aas"));
  for (const auto& chord : std::get<Chords>(value)) {
    g_variant_builder_open(&chords, G_VARIANT_TYPE("as"));
    for (const auto& key : chord) g_variant_builder_add(&chords, "s", key.c_str());
    g_variant_builder_close(&chords);
  }
  return g_variant_builder_end(&chords);
}

GVariant* propertiesVariant(const MenuProperties& properties, const PropertyNames& names) {
  GVariantBuilder dict;
  g_variant_builder_init(&dict, G_VARIANT_TYPE_VARDICT);
  for (const auto& [name, value] : properties)
    if (names.allows(name)) g_variant_builder_add(&dict, "{sv}", name.c_str(), toVariant(value));
  return g_variant_builder_end(&dict);
}

GVariant* layoutVariant(const MenuTree& tree, std::int32_t id, int depth,
                        const PropertyNames& names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  const auto it = tree.find(id);
  if (it == tree.end()) {
    // An id the host no longer should know: an empty item rather than an error.
    return g_variant_new("(i@a{sv}@av)", id,
                         g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0),
                         g_variant_builder_end(&children));
  }
  if (depth != 0) {
    for (std::int32_t child : it->second.children)
      g_variant_builder_add(&children, "v",
                            layoutVariant(tree, child, depth < 0 ? -1 : depth - 1, names));
  }
  return g_variant_new("(i@a{sv}@av)", id, propertiesVariant(it->second.properties, names),
                       g_variant_builder_end(&children));
}

GVariant* idArray(const std::vector<std::int32_t>& ids) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(), ids.size(),
                                   sizeof(std::int32_t));
}

}  // namespace

MenuProperties menuPropertiesOf(const MenuEntry& entry) {
  MenuProperties p;
  switch (kindOf(entry)) {
    case Kind::separator:
      p["type"] = std::string("separator");
      return p;
    case Kind::submenu:
      p["children-display"] = std::string("submenu");
      break;
    case Kind::item:
      break;
  }
  p["label"] = menuLabel(entry.label);
  // libdbusmenu-gtk (Xfce, MATE, Budgie) names an entry for screen readers by
  // its first label and renames it only when accessible-desc changes: sent
  // with every label and changed with it, it keeps what is read what is shown.
  p["accessible-desc"] = validUtf8(entry.label);
  if (entry.checkable) {
    p["toggle-type"] = std::string("checkmark");
    p["toggle-state"] = std::int32_t{entry.checked ? 1 : 0};
  }
  if (!entry.shortcut.empty()) {
    Chords chords;
    for (const auto& chord : entry.shortcut) {
      auto& keys = chords.emplace_back();
      for (const auto& key : chord) keys.push_back(validUtf8(key));
    }
    p["shortcut"] = std::move(chords);
  }
  return p;
}

// The kind is part of an entry's identity because hosts built on dbusmenu-qt
// (Plasma, LXQt) fix an item's type and submenu-ness when they first create
// it: an entry that turns into a submenu comes back as a new item rather than
// a changed one.
MenuTree MenuIds::build(const std::vector<MenuEntry>& menu) {
  MenuTree tree;
  MenuNode& root = tree[0];
  root.properties["children-display"] = std::string("submenu");
  std::unordered_map<std::string, int> seen;
  addChildren(tree, 0, menu, seen);
  return tree;
}

void MenuIds::addChildren(MenuTree& tree, std::int32_t parent,
                          const std::vector<MenuEntry>& entries,
                          std::unordered_map<std::string, int>& seen) {
  for (const MenuEntry& entry : entries) {
    // A key used twice in one menu is taken to name a second entry.
    std::string identity = static_cast<char>(kindOf(entry)) + entry.key;
    if (const int n = ++seen[identity]; n > 1) identity += '\x1f' + std::to_string(n);
    auto [it, added] = ids_.try_emplace(std::move(identity), next_);
    if (added) ++next_;
    const std::int32_t id = it->second;

    // Unordered_map nodes stay put when the table grows.
    tree[parent].children.push_back(id);
    MenuNode& node = tree[id];
    node.properties = menuPropertiesOf(entry);
    if (kindOf(entry) == Kind::item) node.entry = entry;
    addChildren(tree, id, entry.children, seen);
  }
}

MenuChanges diffMenus(const MenuTree& before, const MenuTree& after) {
  MenuChanges changes;
  for (std::int32_t id : sortedIds(after)) {
    const auto old = before.find(id);
    if (old == before.end()) continue;  // new: the host reads it with its parent's layout
    const MenuNode& now = after.at(id);
    MenuProperties changed;
    for (const auto& [name, value] : now.properties) {
      const auto was = old->second.properties.find(name);
      if (was == old->second.properties.end() || was->second != value) changed[name] = value;
    }
    std::vector<std::string> removed;
    for (const auto& [name, value] : old->second.properties)
      if (!now.properties.count(name)) removed.push_back(name);
    if (!changed.empty()) changes.updated.emplace_back(id, std::move(changed));
    if (!removed.empty()) changes.removed.emplace_back(id, std::move(removed));
    if (now.children != old->second.children) changes.layoutParents.push_back(id);
  }
  return changes;
}

DBusMenuExport::DBusMenuExport(Owner owner)
    : owner_(std::move(owner)), info_(parseNode(nodeXml(kMenuXml))), tree_(ids_.build({})) {}

void DBusMenuExport::sendTo(GDBusConnection* bus, const char* path) {
  bus_ = bus;
  path_ = bus ? path : "";
}

bool DBusMenuExport::setMenu(const std::vector<MenuEntry>& menu) {
  if (menu == menu_) return false;
  MenuTree next = ids_.build(menu);
  const MenuChanges changes = diffMenus(tree_, next);
  menu_ = menu;
  // Kept even when the host sees no change: a click hands back the current entry.
  tree_ = std::move(next);
  if (changes.empty()) return false;
  ++revision_;
  if (refreshing_) refreshChanged_ = true;
  emitChanges(changes);
  return true;
}

void DBusMenuExport::emitChanges(const MenuChanges& changes) {
  if (!changes.updated.empty() || !changes.removed.empty()) {
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    for (const auto& [id, properties] : changes.updated)
      g_variant_builder_add(&updated, "(i@a{sv})", id, propertiesVariant(properties, {}));
    GVariantBuilder removed;
    g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
    for (const auto& [id, names] : changes.removed) {
      g_variant_builder_open(&removed, G_VARIANT_TYPE("(ias)"));
      g_variant_builder_add(&removed, "i", id);
      g_variant_builder_open(&removed, G_VARIANT_TYPE("as"));
      for (const auto& name : names) g_variant_builder_add(&removed, "s", name.c_str());
      g_variant_builder_close(&removed);
      g_variant_builder_close(&removed);
    }
    emitSignal("ItemsPropertiesUpdated",
               sunk(g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                                  g_variant_builder_end(&removed))));
  }
  // One signal per entry whose children changed: dbusmenu-qt hosts read only
  // that entry's own level again (GetLayout with depth 1).
  for (std::int32_t parent : changes.layoutParents)
    emitSignal("LayoutUpdated", sunk(g_variant_new("(ui)", revision_, parent)));
}

void DBusMenuExport::emitSignal(const char* name, GVariantPtr params) {
  if (!bus_) return;
  if (refreshing_) {
    heldSignals_.emplace_back(name, std::move(params));
    return;
  }
  g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), kMenuInterface, name, params.get(),
                                nullptr);
}

void DBusMenuExport::flushHeldSignals() {
  auto held = std::move(heldSignals_);
  heldSignals_.clear();
  for (auto& [name, params] : held) emitSignal(name, std::move(params));
}

void DBusMenuExport::refreshAndReply(GDBusMethodInvocation* invocation,
                                     const std::function<GVariant*(bool changed)>& reply) {
  // A burst of openings shares the refresh that came first: the menu as it
  // stands is a fine answer, and the main loop stays free for the keys.
  const gint64 now = g_get_monotonic_time();
  if (refreshedAt_ && now - *refreshedAt_ < std::chrono::microseconds(kRefreshGap).count()) {
    g_dbus_method_invocation_return_value(invocation, reply(false));
    return;
  }
  refreshing_ = true;
  refreshChanged_ = false;
  owner_.willOpen();
  refreshing_ = false;
  // Counted from the end: however long a refresh takes, the gap stays free.
  refreshedAt_ = g_get_monotonic_time();
  // Messages leave the connection in the order they are queued: the answer
  // goes out before the signals.
  g_dbus_method_invocation_return_value(invocation, reply(refreshChanged_));
  flushHeldSignals();
}

void DBusMenuExport::clicked(std::int32_t id) {
  const auto it = tree_.find(id);
  // Separators, submenu entries and ids from an older menu choose nothing.
  if (it == tree_.end() || !it->second.entry) return;
  owner_.clicked(*it->second.entry);
}

// ---- com.canonical.dbusmenu ----------------------------------------------

void DBusMenuExport::onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* method, GVariant* args,
                              GDBusMethodInvocation* invocation, gpointer self) {
  static_cast<DBusMenuExport*>(self)->onCall(method, args, invocation);
}

// Every call is answered, none with an error: GNOME Shell stops asking an
// item's menu AboutToShow after a single failed call.
void DBusMenuExport::onCall(const gchar* method, GVariant* args,
                            GDBusMethodInvocation* invocation) {
  const std::optional<MenuCall> call = readMenuCall(method, args);
  if (!call) return g_dbus_method_invocation_return_value(invocation, nullptr);
  std::visit([&](const auto& c) { answer(c, invocation); }, *call);
}

void DBusMenuExport::answer(const GetLayoutCall& call, GDBusMethodInvocation* invocation) {
  // Hosts ask the same few questions at every opening, and the answers change
  // only with the revision: built once, the 1,000-scene layout costs the item
  // nothing but GDBus's marshalling on later openings.
  if (layoutsRevision_ != revision_) {
    layouts_.clear();
    layoutsRevision_ = revision_;
  }
  auto cached = std::find_if(layouts_.begin(), layouts_.end(),
                             [&](const auto& layout) { return layout.first == call; });
  if (cached == layouts_.end()) {
    if (layouts_.size() >= kMostCachedLayouts) layouts_.erase(layouts_.begin());
    layouts_.emplace_back(
        call, sunk(g_variant_new("(u@(ia{sv}av))", revision_,
                                 layoutVariant(tree_, call.parent, call.depth, call.names))));
    cached = std::prev(layouts_.end());
  }
  g_dbus_method_invocation_return_value(invocation, cached->second.get());
}

void DBusMenuExport::answer(const GetGroupPropertiesCall& call, GDBusMethodInvocation* invocation) {
  // No ids asks for every item.
  const std::vector<std::int32_t> ids = call.ids.empty() ? sortedIds(tree_) : call.ids;
  GVariantBuilder result;
  g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
  for (std::int32_t id : ids) {
    const auto it = tree_.find(id);
    if (it == tree_.end()) continue;
    g_variant_builder_add(&result, "(i@a{sv})", id,
                          propertiesVariant(it->second.properties, call.names));
  }
  g_dbus_method_invocation_return_value(
      invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&result)));
}

void DBusMenuExport::answer(const GetPropertyCall& call, GDBusMethodInvocation* invocation) {
  GVariant* value = nullptr;
  if (const auto it = tree_.find(call.id); it != tree_.end()) {
    if (const auto p = it->second.properties.find(call.name); p != it->second.properties.end())
      value = toVariant(p->second);
    else if (call.name == "visible" || call.name == "enabled")
      value = g_variant_new_boolean(TRUE);  // the defaults the item leaves out
  }
  if (!value) value = g_variant_new_string("");
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

void DBusMenuExport::answer(const EventCall& call, GDBusMethodInvocation* invocation) {
  if (call.event.kind == MenuEventKind::opened)
    return refreshAndReply(invocation, [](bool) { return nullptr; });
  if (call.event.kind == MenuEventKind::clicked) clicked(call.event.id);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void DBusMenuExport::answer(const EventGroupCall& call, GDBusMethodInvocation* invocation) {
  std::vector<std::int32_t> unknown;
  bool opened = false;
  for (const MenuEvent& event : call.events) {
    if (!tree_.count(event.id)) unknown.push_back(event.id);
    if (event.kind == MenuEventKind::clicked) clicked(event.id);
    if (event.kind == MenuEventKind::opened) opened = true;
  }
  const auto reply = [&unknown](bool) { return g_variant_new("(@ai)", idArray(unknown)); };
  if (opened)
    refreshAndReply(invocation, reply);
  else
    g_dbus_method_invocation_return_value(invocation, reply(false));
}

void DBusMenuExport::answer(const AboutToShowCall&, GDBusMethodInvocation* invocation) {
  refreshAndReply(invocation, [](bool changed) {
    return g_variant_new("(b)", static_cast<gboolean>(changed));
  });
}

void DBusMenuExport::answer(const AboutToShowGroupCall& call, GDBusMethodInvocation* invocation) {
  refreshAndReply(invocation, [this, &call](bool changed) {
    std::vector<std::int32_t> updates;
    if (changed)
      std::copy_if(call.ids.begin(), call.ids.end(), std::back_inserter(updates),
                   [this](std::int32_t id) { return tree_.count(id) > 0; });
    return g_variant_new("(@ai@ai)", idArray(updates), idArray({}));
  });
}

GVariant* DBusMenuExport::onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* name, GError**, gpointer self) {
  return static_cast<DBusMenuExport*>(self)->property(name);
}

GVariant* DBusMenuExport::property(const gchar* property) const {
  const std::string_view name = property;
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  return g_variant_new_strv(nullptr, 0);  // IconThemePath
}

}  // namespace kesh::tray
