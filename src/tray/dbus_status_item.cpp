#include "tray/dbus_status_item.h"

#include "desktop/gobject_ptr.h"
#include "desktop/main_context.h"

#include <cairo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace kesh {

namespace {

using desktop::GErrorPtr;
using desktop::GObjectPtr;
using desktop::GVariantPtr;

constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kBusDaemon[] = "org.freedesktop.DBus";
constexpr char kBusDaemonPath[] = "/org/freedesktop/DBus";
constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

// The item's interface in two parts around Activate, so that what the item
// publishes can leave Activate out while the registered interface answers it.
//
// GNOME Shell's AppIndicator extension introspects the item and takes the
// presence of Activate as "supports activation" (appIndicator.js,
// AppIndicator._setupProxy: supportsActivation = lookup_method('Activate')).
// For such an item a primary click waits the double-click time before it
// opens the menu, in case a second click turns it into Activate
// (indicatorStatusIcon.js, vfunc_button_press_event / _waitForDoubleClick);
// ItemIsMenu is not consulted. Hosts that call Activate directly without
// introspecting (Plasma, LXQt, waybar, Xfce and the other generated-proxy
// hosts) still reach it, so a left click there can open the volume panel.
constexpr char kItemXmlHead[] = R"xml(<interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <method name="ContextMenu">
    <arg name="x" type="i" direction="in"/>
    <arg name="y" type="i" direction="in"/>
  </method>
)xml";
constexpr char kItemXmlActivate[] = R"xml(  <method name="Activate">
    <arg name="x" type="i" direction="in"/>
    <arg name="y" type="i" direction="in"/>
  </method>
)xml";
constexpr char kItemXmlTail[] = R"xml(  <method name="SecondaryActivate">
    <arg name="x" type="i" direction="in"/>
    <arg name="y" type="i" direction="in"/>
  </method>
  <method name="Scroll">
    <arg name="delta" type="i" direction="in"/>
    <arg name="orientation" type="s" direction="in"/>
  </method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus">
    <arg name="status" type="s"/>
  </signal>
</interface>
)xml";

constexpr char kIntrospectableXml[] = R"xml(<interface name="org.freedesktop.DBus.Introspectable">
  <method name="Introspect">
    <arg name="xml_data" type="s" direction="out"/>
  </method>
</interface>
)xml";

// The standard interfaces GDBus serves for every object, as its own
// introspection lists them.
constexpr char kStandardXml[] = R"xml(<interface name="org.freedesktop.DBus.Properties">
  <method name="Get">
    <arg type="s" name="interface_name" direction="in"/>
    <arg type="s" name="property_name" direction="in"/>
    <arg type="v" name="value" direction="out"/>
  </method>
  <method name="GetAll">
    <arg type="s" name="interface_name" direction="in"/>
    <arg type="a{sv}" name="properties" direction="out"/>
  </method>
  <method name="Set">
    <arg type="s" name="interface_name" direction="in"/>
    <arg type="s" name="property_name" direction="in"/>
    <arg type="v" name="value" direction="in"/>
  </method>
  <signal name="PropertiesChanged">
    <arg type="s" name="interface_name"/>
    <arg type="a{sv}" name="changed_properties"/>
    <arg type="as" name="invalidated_properties"/>
  </signal>
</interface>
<interface name="org.freedesktop.DBus.Peer">
  <method name="Ping"/>
  <method name="GetMachineId">
    <arg type="s" name="machine_uuid" direction="out"/>
  </method>
</interface>
)xml";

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

std::string nodeXml(std::string_view interfaces) {
  return std::string("<node>\n") + std::string(interfaces) + "</node>\n";
}

// ---- the menu as the host sees it ----------------------------------------

using Chords = std::vector<std::vector<std::string>>;
using PropertyValue = std::variant<std::string, std::int32_t, Chords>;
// Sorted by name, so that equal menus give equal messages.
using Properties = std::map<std::string, PropertyValue>;

struct Node {
  Properties properties;
  std::vector<std::int32_t> children;
  // Only an entry that can be chosen has one: what a click hands back.
  std::optional<MenuEntry> entry;
};

using Tree = std::unordered_map<std::int32_t, Node>;

// What one setMenu changed for the host.
struct MenuChanges {
  std::vector<std::pair<std::int32_t, Properties>> updated;
  std::vector<std::pair<std::int32_t, std::vector<std::string>>> removed;
  // Entries (0 is the root) whose list of children changed.
  std::vector<std::int32_t> layoutParents;

  bool empty() const { return updated.empty() && removed.empty() && layoutParents.empty(); }
};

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

Properties propertiesOf(const MenuEntry& entry) {
  Properties p;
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

// Hands out the host's ids: one per entry key and kind, small and increasing,
// never given to another key. The kind is part of the identity because hosts
// built on dbusmenu-qt (Plasma, LXQt) fix an item's type and submenu-ness
// when they first create it: an entry that turns into a submenu comes back
// as a new item rather than a changed one.
class IdMap {
 public:
  Tree build(const std::vector<MenuEntry>& menu) {
    Tree tree;
    Node& root = tree[0];
    root.properties["children-display"] = std::string("submenu");
    std::unordered_map<std::string, int> seen;
    addChildren(tree, 0, menu, seen);
    return tree;
  }

 private:
  void addChildren(Tree& tree, std::int32_t parent, const std::vector<MenuEntry>& entries,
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
      Node& node = tree[id];
      node.properties = propertiesOf(entry);
      if (kindOf(entry) == Kind::item) node.entry = entry;
      addChildren(tree, id, entry.children, seen);
    }
  }

  std::unordered_map<std::string, std::int32_t> ids_;
  std::int32_t next_ = 1;
};

std::vector<std::int32_t> sortedIds(const Tree& tree) {
  std::vector<std::int32_t> ids;
  ids.reserve(tree.size());
  for (const auto& [id, node] : tree) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

MenuChanges diff(const Tree& before, const Tree& after) {
  MenuChanges changes;
  for (std::int32_t id : sortedIds(after)) {
    const auto old = before.find(id);
    if (old == before.end()) continue;  // new: the host reads it with its parent's layout
    const Node& now = after.at(id);
    Properties changed;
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

// ---- GVariant forms ------------------------------------------------------

GVariant* toVariant(const PropertyValue& value) {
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

// The names a host asked for; none means all.
class NameFilter {
 public:
  NameFilter() = default;
  explicit NameFilter(GVariant* names) {
    GVariantIter iter;
    g_variant_iter_init(&iter, names);
    const gchar* name;
    while (g_variant_iter_next(&iter, "&s", &name)) names_.emplace_back(name);
  }
  bool allows(const std::string& name) const {
    return names_.empty() || std::find(names_.begin(), names_.end(), name) != names_.end();
  }

 private:
  std::vector<std::string> names_;
};

GVariant* propertiesVariant(const Properties& properties, const NameFilter& filter) {
  GVariantBuilder dict;
  g_variant_builder_init(&dict, G_VARIANT_TYPE_VARDICT);
  for (const auto& [name, value] : properties)
    if (filter.allows(name)) g_variant_builder_add(&dict, "{sv}", name.c_str(), toVariant(value));
  return g_variant_builder_end(&dict);
}

GVariant* layoutVariant(const Tree& tree, std::int32_t id, int depth, const NameFilter& filter) {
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
                            layoutVariant(tree, child, depth < 0 ? -1 : depth - 1, filter));
  }
  return g_variant_new("(i@a{sv}@av)", id, propertiesVariant(it->second.properties, filter),
                       g_variant_builder_end(&children));
}

GVariant* idArray(const std::vector<std::int32_t>& ids) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(), ids.size(),
                                   sizeof(std::int32_t));
}

GVariantPtr sunk(GVariant* value) { return GVariantPtr(g_variant_ref_sink(value)); }

// ---- the drawn icon ------------------------------------------------------

template <auto release>
struct Release {
  void operator()(auto* handle) const { release(handle); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, Release<cairo_surface_destroy>>;
using CairoPtr = std::unique_ptr<cairo_t, Release<cairo_destroy>>;

// A speaker with two sound waves, light with a dark rim so that it shows on
// light and dark panels alike; drawn on a 16-unit grid and scaled.
std::vector<std::uint8_t> drawSpeaker(int size) {
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
  CairoPtr cr(cairo_create(surface.get()));
  cairo_t* c = cr.get();
  cairo_scale(c, size / 16.0, size / 16.0);
  cairo_set_line_join(c, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_cap(c, CAIRO_LINE_CAP_ROUND);

  const auto body = [c] {
    cairo_new_path(c);
    cairo_move_to(c, 1.5, 6.0);
    cairo_line_to(c, 4.0, 6.0);
    cairo_line_to(c, 7.5, 2.5);
    cairo_line_to(c, 7.5, 13.5);
    cairo_line_to(c, 4.0, 10.0);
    cairo_line_to(c, 1.5, 10.0);
    cairo_close_path(c);
  };
  const auto waves = [c] {
    cairo_new_path(c);
    cairo_arc(c, 8.0, 8.0, 3.0, -G_PI / 4, G_PI / 4);
    cairo_new_sub_path(c);
    cairo_arc(c, 8.0, 8.0, 6.0, -G_PI / 3.5, G_PI / 3.5);
  };

  cairo_set_source_rgba(c, 0.1, 0.1, 0.1, 0.75);
  body();
  cairo_set_line_width(c, 1.6);
  cairo_stroke(c);
  waves();
  cairo_set_line_width(c, 2.6);
  cairo_stroke(c);

  cairo_set_source_rgb(c, 0.93, 0.93, 0.93);
  body();
  cairo_fill(c);
  waves();
  cairo_set_line_width(c, 1.2);
  cairo_stroke(c);
  cairo_surface_flush(surface.get());

  // Cairo keeps premultiplied native-endian words; the item carries straight
  // alpha, bytes A, R, G, B.
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  std::vector<std::uint8_t> argb;
  argb.reserve(static_cast<size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < size; ++x) {
      const std::uint32_t px = row[x];
      const std::uint32_t a = px >> 24;
      const auto straight = [a](std::uint32_t v) {
        return static_cast<std::uint8_t>(
            a == 0 ? 0 : std::min<std::uint32_t>(255, (v * 255 + a / 2) / a));
      };
      argb.push_back(static_cast<std::uint8_t>(a));
      argb.push_back(straight((px >> 16) & 0xff));
      argb.push_back(straight((px >> 8) & 0xff));
      argb.push_back(straight(px & 0xff));
    }
  }
  return argb;
}

GVariant* noPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

GVariant* speakerPixmaps() {
  GVariantBuilder images;
  g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
  for (int size : {16, 22, 32, 48}) {
    const std::vector<std::uint8_t> argb = drawSpeaker(size);
    g_variant_builder_add(
        &images, "(ii@ay)", size, size,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  }
  return g_variant_builder_end(&images);
}

// Whether the desktop's icon theme draws `name`. Without a display (GTK not
// initialised) there is no theme to ask, and the drawn icon stands in.
bool themeHasIcon(const std::string& name) {
  if (name.empty() || !gdk_screen_get_default()) return false;
  return gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name.c_str());
}

// ---- owned registrations -------------------------------------------------

// A bus name ownership or watch, given up when its owner goes away.
template <auto release>
class BusNameHandle {
 public:
  BusNameHandle() = default;
  explicit BusNameHandle(guint id) : id_(id) {}
  BusNameHandle(BusNameHandle&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  BusNameHandle& operator=(BusNameHandle&& o) noexcept {
    std::swap(id_, o.id_);
    return *this;
  }
  ~BusNameHandle() {
    if (id_) release(id_);
  }
  bool held() const { return id_ != 0; }

 private:
  guint id_ = 0;
};
using NameOwnership = BusNameHandle<g_bus_unown_name>;
using NameWatch = BusNameHandle<g_bus_unwatch_name>;

// A signal subscription on a connection, dropped on destruction. GDBus checks
// that a subscription still exists before it runs a callback already queued.
class SignalSubscription {
 public:
  SignalSubscription() = default;
  SignalSubscription(GDBusConnection* bus, guint id) : bus_(bus), id_(id) {}
  SignalSubscription(SignalSubscription&& o) noexcept
      : bus_(std::exchange(o.bus_, nullptr)), id_(std::exchange(o.id_, 0)) {}
  SignalSubscription& operator=(SignalSubscription&& o) noexcept {
    std::swap(bus_, o.bus_);
    std::swap(id_, o.id_);
    return *this;
  }
  ~SignalSubscription() {
    if (bus_ && id_) g_dbus_connection_signal_unsubscribe(bus_, id_);
  }

 private:
  GDBusConnection* bus_ = nullptr;
  guint id_ = 0;
};

bool cancelled(const GError* error) {
  return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// The kernel's name for a process (/proc/PID/comm), "" when it cannot be read.
std::string processName(guint32 pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  gchar* text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &text, &length, nullptr)) return "";
  desktop::GCharPtr owned(text);
  std::string name(text, length);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  return name;
}

// The process behind a connection on the bus, by the connection's unique name:
// the bus daemon's GetConnectionUnixProcessID, then /proc/PID/comm. A unique
// name is never given to another connection, so answers are kept (the latest
// kKept of them). Asking is bounded too: a name that many callers wait for,
// or one more name while many are on their way, is answered "" at once.
class ProcessNames {
 public:
  using Done = std::function<void(const std::string& name)>;
  static constexpr std::size_t kKept = 32;
  static constexpr std::size_t kMostAsked = 16;
  static constexpr std::size_t kMostWaiting = 64;
  static constexpr int kTimeoutMs = 2000;

  void attach(GDBusConnection* bus, GCancellable* cancellable) {
    bus_ = bus;
    cancellable_ = cancellable;
  }

  // Calls `done` with the name, "" when it cannot be found: at once when the
  // name is known, else when the bus answers.
  void lookUp(const std::string& unique, Done done) {
    for (const auto& [known, name] : known_)
      if (known == unique) return done(name);
    if (!bus_ || !g_dbus_is_unique_name(unique.c_str())) return done("");
    if (const auto it = waiting_.find(unique); it != waiting_.end()) {
      if (it->second.size() >= kMostWaiting) return done("");
      it->second.push_back(std::move(done));
      return;
    }
    if (waiting_.size() >= kMostAsked) return done("");
    waiting_[unique].push_back(std::move(done));
    g_dbus_connection_call(bus_, kBusDaemon, kBusDaemonPath, kBusDaemon,
                           "GetConnectionUnixProcessID", g_variant_new("(s)", unique.c_str()),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, cancellable_,
                           onProcessId, std::make_unique<Query>(alive_, this, unique).release());
  }

 private:
  struct Query {
    std::weak_ptr<char> alive;
    ProcessNames* names;
    std::string unique;
  };

  static void onProcessId(GObject* bus, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Query> query(static_cast<Query*>(data));
    GError* error = nullptr;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error));
    const GErrorPtr failure(error);
    if (cancelled(error) || query->alive.expired()) return;
    guint32 pid = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &pid);
    query->names->answer(query->unique, reply ? processName(pid) : "");
  }

  void answer(const std::string& unique, const std::string& name) {
    const auto it = waiting_.find(unique);
    if (it == waiting_.end()) return;
    const std::vector<Done> waiting = std::move(it->second);
    waiting_.erase(it);
    // A caller that has gone is not remembered: it may be asked about again.
    if (!name.empty()) {
      known_.emplace_back(unique, name);
      if (known_.size() > kKept) known_.pop_front();
    }
    for (const Done& done : waiting) done(name);
  }

  GDBusConnection* bus_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  std::deque<std::pair<std::string, std::string>> known_;
  std::unordered_map<std::string, std::vector<Done>> waiting_;
  const std::shared_ptr<char> alive_ = std::make_shared<char>();
};

// An object interface exported on a connection, unexported on destruction.
class ExportedInterface {
 public:
  ExportedInterface(GDBusConnection* bus, guint id) : bus_(bus), id_(id) {}
  ExportedInterface(ExportedInterface&& o) noexcept
      : bus_(std::exchange(o.bus_, nullptr)), id_(std::exchange(o.id_, 0)) {}
  ExportedInterface& operator=(ExportedInterface&&) = delete;
  ~ExportedInterface() {
    if (bus_ && id_) g_dbus_connection_unregister_object(bus_, id_);
  }

 private:
  GDBusConnection* bus_;
  guint id_;
};

struct NodeInfoUnref {
  void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, NodeInfoUnref>;

NodeInfoPtr parseNode(const std::string& xml) {
  // The XML is the program's own; a parse failure is a programming error.
  GError* error = nullptr;
  NodeInfoPtr info(g_dbus_node_info_new_for_xml(xml.c_str(), &error));
  if (!info) g_error("dbus_status_item: bad interface XML: %s", error->message);
  return info;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return g_ascii_tolower(x) == g_ascii_tolower(y);
         });
}

// ---- the item -----------------------------------------------------------

class DBusStatusItem final : public StatusItem {
 public:
  DBusStatusItem(const StatusItemLook& look, StatusItemDelegate& delegate);
  ~DBusStatusItem() override;
  DBusStatusItem(const DBusStatusItem&) = delete;
  DBusStatusItem& operator=(const DBusStatusItem&) = delete;

  bool setMenu(const std::vector<MenuEntry>& menu) override;

 private:
  // How the item names itself to the watcher: by its bus name (the service
  // is the name, the item at kStatusItemPath), or by its object path (the
  // watcher takes the caller's unique name as the service).
  enum class Way { name, path };

  void connected(GDBusConnection* bus);
  void exportObjects();

  // Registration with the watcher.
  void watcherAppeared(const std::string& owner);
  void watcherVanished();
  void useWay(Way way);
  void releaseName();
  void registerWithWatcher();
  void registrationAnswered(const GError* error);
  void dropped();
  void registerLater();
  bool isOurs(std::string_view id) const;
  void onWatcherSignal(const gchar* signal, GVariant* params);

  // StatusNotifierItem
  void onItemCall(const gchar* method, GVariant* args, GDBusMethodInvocation* invocation);
  GVariant* itemProperty(const gchar* name) const;
  // com.canonical.dbusmenu
  void onMenuCall(const gchar* method, GVariant* args, GDBusMethodInvocation* invocation);
  GVariant* menuProperty(const gchar* name) const;

  // Asks the delegate to bring the menu up to date, answers the host with
  // `reply(changed)`, then sends the signals the refresh produced: hosts that
  // act on needUpdate read the layout after the answer, the others update
  // their copy from the signals.
  void refreshAndReply(GDBusMethodInvocation* invocation,
                       const std::function<GVariant*(bool changed)>& reply);
  void clicked(std::int32_t id);
  void emitChanges(const MenuChanges& changes);
  void emitSignal(const char* name, GVariantPtr params);
  void flushHeldSignals();

  // Runs `work` at a later turn of the main loop, after the bus handler that
  // asked for it has answered. Deliveries keep their order.
  void deliverLater(std::function<void()> work);
  // The same for work that needs to know which process sent the call: it
  // waits, behind everything after it, until the name of `sender` is found.
  void deliverFrom(const gchar* sender, std::function<void(const std::string& host)> work);
  void scheduleDelivery();
  void deliverNext();

  static void onBusReady(GObject*, GAsyncResult* result, gpointer data);
  static void onItemMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                           gpointer self);
  static GVariant* onItemGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* name, GError**, gpointer self);
  static void onIntrospect(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant*, GDBusMethodInvocation* invocation, gpointer self);
  static void onMenuMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                           gpointer self);
  static GVariant* onMenuGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* name, GError**, gpointer self);
  static void onNameAcquired(GDBusConnection*, const gchar*, gpointer self);
  static void onNameLost(GDBusConnection*, const gchar*, gpointer self);
  static void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self);
  static void onWatcherVanished(GDBusConnection*, const gchar*, gpointer self);
  static void onWatcherSignalReceived(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* signal, GVariant* params, gpointer self);
  static void onRegistered(GObject* bus, GAsyncResult* result, gpointer data);

  // What an answer from the bus needs to find the item, if it still lives.
  struct Pending {
    std::weak_ptr<char> alive;
    DBusStatusItem* item;
    std::uint64_t round;
  };

  StatusItemDelegate& delegate_;
  const StatusItemLook look_;
  GVariantPtr iconPixmaps_;
  // KStatusNotifierItem's scheme, for registering by name.
  const std::string busName_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  const std::string publishedXml_;
  NodeInfoPtr itemInfo_;
  NodeInfoPtr introspectableInfo_;
  NodeInfoPtr menuInfo_;
  // GDBus keeps pointers to these for as long as the objects are exported.
  const GDBusInterfaceVTable itemTable_ = {onItemMethod, onItemGet, nullptr, {}};
  const GDBusInterfaceVTable introspectTable_ = {onIntrospect, nullptr, nullptr, {}};
  const GDBusInterfaceVTable menuTable_ = {onMenuMethod, onMenuGet, nullptr, {}};

  std::vector<MenuEntry> menu_;
  IdMap ids_;
  Tree tree_;
  std::uint32_t revision_ = 1;
  // Set while the delegate refreshes the menu for an opening.
  bool refreshing_ = false;
  bool refreshChanged_ = false;
  std::vector<std::pair<const char*, GVariantPtr>> heldSignals_;
  // The last GetLayout answer, for the arguments and revision it was made for.
  GVariantPtr layoutArgs_;
  GVariantPtr layoutReply_;
  std::uint32_t layoutRevision_ = 0;

  // The watcher: its unique name, and a count of its comings and goings that
  // tells the answers meant for an earlier one.
  std::string watcherOwner_;
  std::uint64_t watcherRound_ = 0;
  // Known once the watcher's process has been looked up.
  std::optional<Way> way_;
  bool nameOwned_ = false;
  // The watcher accepted the item, last at this time of the monotonic clock
  // (µs).
  bool listed_ = false;
  gint64 listedAt_ = 0;
  // Registrations again since the item last stayed listed for a while.
  int retries_ = 0;
  bool refusalReported_ = false;

  struct Delivery {
    std::function<void(const std::string& host)> work;
    // Known once the sender's process has been looked up.
    std::optional<std::string> host;
    std::uint64_t id = 0;
  };
  std::deque<Delivery> deliveries_;
  std::uint64_t lastDelivery_ = 0;

  const std::shared_ptr<char> alive_ = std::make_shared<char>();

  // Declared last, released first: nothing calls back into the item while the
  // members above go away.
  GObjectPtr<GDBusConnection> bus_;
  GObjectPtr<GCancellable> cancellable_;
  ProcessNames processes_;
  std::vector<ExportedInterface> exported_;
  NameOwnership ownership_;
  NameWatch watch_;
  SignalSubscription unregisteredSignal_;
  SignalSubscription propertiesSignal_;
  desktop::Source retry_;
  desktop::Source delivery_;
};

// Registering again after a drop or a refusal waits kFirstRetry, twice as
// long at each one that follows, at most kLongestRetry; a drop after a
// registration that stood for kSteadyMicroseconds starts the count again. A
// watcher that keeps refusing costs a call a minute, never a loop.
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLongestRetry{60000};
constexpr gint64 kSteadyMicroseconds = 30 * G_USEC_PER_SEC;
// Scroll calls waiting for their sender's name; more are dropped.
constexpr std::size_t kMostQueuedDeliveries = 64;

DBusStatusItem::DBusStatusItem(const StatusItemLook& look, StatusItemDelegate& delegate)
    : delegate_(delegate),
      look_(look),
      iconPixmaps_(sunk(themeHasIcon(look.iconName) ? noPixmaps() : speakerPixmaps())),
      publishedXml_(
          nodeXml(std::string(kStandardXml) + kIntrospectableXml + kItemXmlHead + kItemXmlTail)),
      itemInfo_(parseNode(nodeXml(std::string(kItemXmlHead) + kItemXmlActivate + kItemXmlTail))),
      introspectableInfo_(parseNode(nodeXml(kIntrospectableXml))),
      menuInfo_(parseNode(nodeXml(kMenuXml))),
      tree_(ids_.build({})) {
  cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  // Asynchronous, like every bus call the item makes: the main loop never
  // waits on the bus.
  g_bus_get(G_BUS_TYPE_SESSION, cancellable_.get(), onBusReady,
            std::make_unique<Pending>(alive_, this, 0).release());
}

DBusStatusItem::~DBusStatusItem() {
  // Calls still on their way finish as cancelled, without the item.
  g_cancellable_cancel(cancellable_.get());
}

void DBusStatusItem::onBusReady(GObject*, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, &error));
  // No session bus: nobody could show the item. The menu is still kept.
  const GErrorPtr ignored(error);
  if (!bus || pending->alive.expired()) return;
  pending->item->connected(bus.get());
}

void DBusStatusItem::connected(GDBusConnection* bus) {
  bus_ = GObjectPtr<GDBusConnection>::retain(bus);
  processes_.attach(bus_.get(), cancellable_.get());
  exportObjects();
  watch_ = NameWatch(
      g_bus_watch_name_on_connection(bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     onWatcherAppeared, onWatcherVanished, this, nullptr));
}

void DBusStatusItem::exportObjects() {
  const struct {
    const char* path;
    GDBusInterfaceInfo* info;
    const GDBusInterfaceVTable* table;
  } objects[] = {
      {kStatusItemPath, itemInfo_->interfaces[0], &itemTable_},
      // An interface registered under this name takes Introspect calls before
      // GDBus's own answer, which would list Activate.
      {kStatusItemPath, introspectableInfo_->interfaces[0], &introspectTable_},
      {kStatusMenuPath, menuInfo_->interfaces[0], &menuTable_},
  };
  exported_.reserve(std::size(objects));
  for (const auto& object : objects) {
    GError* error = nullptr;
    const guint id = g_dbus_connection_register_object(bus_.get(), object.path, object.info,
                                                       object.table, this, nullptr, &error);
    if (id == 0) {
      // Another part of the program exports the same path: the item stays
      // off the bus rather than answering half of it.
      g_warning("dbus_status_item: cannot export %s: %s", object.path, error->message);
      g_clear_error(&error);
      exported_.clear();
      return;
    }
    exported_.emplace_back(bus_.get(), id);
  }
}

// ---- registration --------------------------------------------------------
//
// GNOME Shell's AppIndicator extension (46) loses about one item in eight
// that registers by bus name: for such an item it also watches the name, and
// when that watch answers after the proxy's GetAll it clears the cached Id
// and Menu, reads them again, and compares the new value with the cleared
// one (GLib.Variant.equal(null) throws "Argument two may not be null"), which
// ends in AppIndicator.destroy() and StatusNotifierItemUnregistered. An item
// registered by object path gets no name watch and never meets the race
// (appIndicator.js: the NameWatcher exists only when the indicator's id is
// the service). Every other watcher takes a name, the form KStatusNotifierItem
// uses; most take a path as well, but Budgie's keys items by the service
// string, so two programs that register the same path would collide there.
// So: by path when the watcher is GNOME Shell's, by name elsewhere, and by
// path after any watcher drops an item registered by name.

void DBusStatusItem::onWatcherAppeared(GDBusConnection*, const gchar*, const gchar* owner,
                                       gpointer self) {
  static_cast<DBusStatusItem*>(self)->watcherAppeared(owner);
}

void DBusStatusItem::onWatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
  static_cast<DBusStatusItem*>(self)->watcherVanished();
}

void DBusStatusItem::watcherAppeared(const std::string& owner) {
  watcherVanished();
  watcherOwner_ = owner;
  // Subscribed before the registration goes out (the bus keeps a connection's
  // messages in order), so no drop of it can pass unseen.
  unregisteredSignal_ = SignalSubscription(
      bus_.get(), g_dbus_connection_signal_subscribe(bus_.get(), owner.c_str(), kWatcherName,
                                                     "StatusNotifierItemUnregistered", kWatcherPath,
                                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                     onWatcherSignalReceived, this, nullptr));
  propertiesSignal_ = SignalSubscription(
      bus_.get(),
      g_dbus_connection_signal_subscribe(
          bus_.get(), owner.c_str(), kPropertiesInterface, "PropertiesChanged", kWatcherPath,
          kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE, onWatcherSignalReceived, this, nullptr));
  processes_.lookUp(owner, [this, round = watcherRound_](const std::string& process) {
    if (round == watcherRound_) useWay(process == "gnome-shell" ? Way::path : Way::name);
  });
}

void DBusStatusItem::watcherVanished() {
  ++watcherRound_;
  watcherOwner_.clear();
  way_.reset();
  listed_ = false;
  retries_ = 0;
  refusalReported_ = false;
  retry_.cancel();
  unregisteredSignal_ = SignalSubscription();
  propertiesSignal_ = SignalSubscription();
}

void DBusStatusItem::useWay(Way way) {
  way_ = way;
  if (way == Way::path) {
    releaseName();
    registerWithWatcher();
  } else if (!ownership_.held()) {
    ownership_ = NameOwnership(
        g_bus_own_name_on_connection(bus_.get(), busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     onNameAcquired, onNameLost, this, nullptr));
  } else {
    registerWithWatcher();
  }
}

void DBusStatusItem::releaseName() {
  // Kept, the name would only invite a watcher to list the item a second time
  // by it (GNOME's extension scans the bus for items when it starts).
  ownership_ = NameOwnership();
  nameOwned_ = false;
}

void DBusStatusItem::onNameAcquired(GDBusConnection*, const gchar*, gpointer self) {
  auto* item = static_cast<DBusStatusItem*>(self);
  item->nameOwned_ = true;
  item->registerWithWatcher();
}

void DBusStatusItem::onNameLost(GDBusConnection*, const gchar*, gpointer self) {
  static_cast<DBusStatusItem*>(self)->nameOwned_ = false;
}

void DBusStatusItem::registerWithWatcher() {
  if (!way_ || watcherOwner_.empty() || exported_.empty()) return;
  if (*way_ == Way::name && !nameOwned_) return;
  retry_.cancel();
  const char* service = *way_ == Way::path ? kStatusItemPath : busName_.c_str();
  g_dbus_connection_call(bus_.get(), watcherOwner_.c_str(), kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", service), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable_.get(), onRegistered,
                         std::make_unique<Pending>(alive_, this, watcherRound_).release());
}

void DBusStatusItem::onRegistered(GObject* bus, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error));
  const GErrorPtr failure(error);
  if (cancelled(error) || pending->alive.expired()) return;
  if (pending->round == pending->item->watcherRound_) pending->item->registrationAnswered(error);
}

void DBusStatusItem::registrationAnswered(const GError* error) {
  if (!error) {
    listed_ = true;
    listedAt_ = g_get_monotonic_time();
    return;
  }
  // Said once per watcher: a watcher that keeps refusing would fill the log.
  if (!refusalReported_)
    g_warning("dbus_status_item: the tray watcher refused the item: %s", error->message);
  refusalReported_ = true;
  registerLater();
}

void DBusStatusItem::dropped() {
  listed_ = false;
  if (way_ == Way::name) {
    way_ = Way::path;
    releaseName();
  }
  registerLater();
}

void DBusStatusItem::registerLater() {
  if (retry_.active()) return;
  if (listedAt_ && g_get_monotonic_time() - listedAt_ > kSteadyMicroseconds) retries_ = 0;
  const auto delay =
      std::min(kFirstRetry * (std::int64_t{1} << std::min(retries_, 20)), kLongestRetry);
  ++retries_;
  retry_ = desktop::addOnce(delay, [this] { registerWithWatcher(); });
}

bool DBusStatusItem::isOurs(std::string_view id) const {
  if (!way_ || !bus_) return false;
  // Watchers name an item by its service and path ("<name>/StatusNotifierItem",
  // GNOME's "<unique name>@/StatusNotifierItem") or by the service as given.
  const std::string_view service =
      *way_ == Way::path ? std::string_view(g_dbus_connection_get_unique_name(bus_.get()))
                         : std::string_view(busName_);
  if (id == service || (*way_ == Way::path && id == kStatusItemPath)) return true;
  return id.size() > service.size() && id.starts_with(service) &&
         (id[service.size()] == '/' || id[service.size()] == '@');
}

void DBusStatusItem::onWatcherSignalReceived(GDBusConnection*, const gchar*, const gchar*,
                                             const gchar*, const gchar* signal, GVariant* params,
                                             gpointer self) {
  static_cast<DBusStatusItem*>(self)->onWatcherSignal(signal, params);
}

void DBusStatusItem::onWatcherSignal(const gchar* signal, GVariant* params) {
  if (std::string_view(signal) == "StatusNotifierItemUnregistered") {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) return;
    const gchar* id = nullptr;
    g_variant_get(params, "(&s)", &id);
    if (isOurs(id)) dropped();
    return;
  }
  // PropertiesChanged: a list of registered items without this one, once the
  // watcher has answered (its list then had it), is a drop too.
  if (!listed_ || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  GVariantPtr changed(g_variant_get_child_value(params, 1));
  GVariantPtr items(
      g_variant_lookup_value(changed.get(), "RegisteredStatusNotifierItems", G_VARIANT_TYPE("as")));
  if (!items) return;
  GVariantIter iter;
  g_variant_iter_init(&iter, items.get());
  const gchar* id = nullptr;
  while (g_variant_iter_next(&iter, "&s", &id))
    if (isOurs(id)) return;
  dropped();
}

// ---- menu model ----------------------------------------------------------

bool DBusStatusItem::setMenu(const std::vector<MenuEntry>& menu) {
  if (menu == menu_) return false;
  Tree next = ids_.build(menu);
  const MenuChanges changes = diff(tree_, next);
  menu_ = menu;
  // Kept even when the host sees no change: a click hands back the current entry.
  tree_ = std::move(next);
  if (changes.empty()) return false;
  ++revision_;
  if (refreshing_) refreshChanged_ = true;
  emitChanges(changes);
  return true;
}

void DBusStatusItem::emitChanges(const MenuChanges& changes) {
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

void DBusStatusItem::emitSignal(const char* name, GVariantPtr params) {
  if (exported_.empty()) return;
  if (refreshing_) {
    heldSignals_.emplace_back(name, std::move(params));
    return;
  }
  g_dbus_connection_emit_signal(bus_.get(), nullptr, kStatusMenuPath, kMenuInterface, name,
                                params.get(), nullptr);
}

void DBusStatusItem::flushHeldSignals() {
  auto held = std::move(heldSignals_);
  heldSignals_.clear();
  for (auto& [name, params] : held) emitSignal(name, std::move(params));
}

void DBusStatusItem::refreshAndReply(GDBusMethodInvocation* invocation,
                                     const std::function<GVariant*(bool changed)>& reply) {
  refreshing_ = true;
  refreshChanged_ = false;
  delegate_.menuWillOpen();
  refreshing_ = false;
  // Messages leave the connection in the order they are queued: the answer
  // goes out before the signals.
  g_dbus_method_invocation_return_value(invocation, reply(refreshChanged_));
  flushHeldSignals();
}

void DBusStatusItem::clicked(std::int32_t id) {
  const auto it = tree_.find(id);
  // Separators, submenu entries and ids from an older menu choose nothing.
  if (it == tree_.end() || !it->second.entry) return;
  deliverLater([this, entry = *it->second.entry] { delegate_.menuEntryChosen(entry); });
}

// ---- deferred delivery ---------------------------------------------------

void DBusStatusItem::deliverLater(std::function<void()> work) {
  deliveries_.push_back(
      {[work = std::move(work)](const std::string&) { work(); }, std::string(), ++lastDelivery_});
  scheduleDelivery();
}

void DBusStatusItem::deliverFrom(const gchar* sender,
                                 std::function<void(const std::string& host)> work) {
  // A flood of calls while names are looked up waits in a bounded queue.
  if (deliveries_.size() >= kMostQueuedDeliveries) return;
  const std::uint64_t id = ++lastDelivery_;
  deliveries_.push_back({std::move(work), std::nullopt, id});
  processes_.lookUp(sender ? sender : "", [this, id](const std::string& host) {
    for (Delivery& delivery : deliveries_)
      if (delivery.id == id) delivery.host = host;
    scheduleDelivery();
  });
}

void DBusStatusItem::scheduleDelivery() {
  if (!delivery_.active() && !deliveries_.empty() && deliveries_.front().host)
    delivery_ = desktop::addIdle([this] { deliverNext(); });
}

void DBusStatusItem::deliverNext() {
  if (deliveries_.empty() || !deliveries_.front().host) return;
  Delivery next = std::move(deliveries_.front());
  deliveries_.pop_front();
  // Settled before the delegate runs: it may run a nested loop (a modal
  // dialog) that must see later requests, or destroy the item.
  delivery_ = desktop::Source();
  scheduleDelivery();
  next.work(*next.host);
}

// ---- StatusNotifierItem --------------------------------------------------

void DBusStatusItem::onItemMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* method, GVariant* args,
                                  GDBusMethodInvocation* invocation, gpointer self) {
  static_cast<DBusStatusItem*>(self)->onItemCall(method, args, invocation);
}

void DBusStatusItem::onItemCall(const gchar* method, GVariant* args,
                                GDBusMethodInvocation* invocation) {
  const std::string_view name = method;
  if (name == "Activate") {
    deliverLater([this] { delegate_.activated(); });
  } else if (name == "Scroll") {
    gint32 delta = 0;
    const gchar* orientation = "";
    g_variant_get(args, "(i&s)", &delta, &orientation);
    const bool vertical = equalsIgnoringCase(orientation, "vertical");
    // Hosts disagree on the wheel's sign and unit; the caller's process says
    // which host this is.
    deliverFrom(g_dbus_method_invocation_get_sender(invocation),
                [this, delta, vertical](const std::string& host) {
                  delegate_.scrolled(delta, vertical, host);
                });
  }
  // ContextMenu and SecondaryActivate: the menu is the host's to show, and a
  // middle click has no meaning here.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* DBusStatusItem::onItemGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* name, GError**, gpointer self) {
  return static_cast<DBusStatusItem*>(self)->itemProperty(name);
}

GVariant* DBusStatusItem::itemProperty(const gchar* property) const {
  const std::string_view name = property;
  if (name == "Category") return g_variant_new_string(look_.category.c_str());
  if (name == "Id") return g_variant_new_string(look_.id.c_str());
  if (name == "Title") return g_variant_new_string(look_.title.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconThemePath") return g_variant_new_string("");
  if (name == "Menu") return g_variant_new_object_path(kStatusMenuPath);
  if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (name == "IconName") return g_variant_new_string(look_.iconName.c_str());
  if (name == "IconPixmap") return g_variant_ref(iconPixmaps_.get());
  if (name == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", look_.iconName.c_str(), noPixmaps(),
                         look_.tooltipTitle.c_str(), "");
  if (name.ends_with("Pixmap")) return noPixmaps();
  // OverlayIconName, AttentionIconName, AttentionMovieName.
  return g_variant_new_string("");
}

void DBusStatusItem::onIntrospect(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar*, GVariant*, GDBusMethodInvocation* invocation,
                                  gpointer self) {
  g_dbus_method_invocation_return_value(
      invocation, g_variant_new("(s)", static_cast<DBusStatusItem*>(self)->publishedXml_.c_str()));
}

// ---- com.canonical.dbusmenu ----------------------------------------------

void DBusStatusItem::onMenuMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* method, GVariant* args,
                                  GDBusMethodInvocation* invocation, gpointer self) {
  static_cast<DBusStatusItem*>(self)->onMenuCall(method, args, invocation);
}

// Every call is answered, none with an error: GNOME Shell stops asking an
// item's menu AboutToShow after a single failed call.
void DBusStatusItem::onMenuCall(const gchar* method, GVariant* args,
                                GDBusMethodInvocation* invocation) {
  const std::string_view name = method;
  if (name == "GetLayout") {
    // Hosts ask the same question at every opening, and the answer changes
    // only with the revision: built once, the 1,000-scene layout costs the
    // item nothing but GDBus's marshalling on later openings.
    const bool same = layoutReply_ && layoutRevision_ == revision_ && layoutArgs_ &&
                      g_variant_equal(layoutArgs_.get(), args);
    if (!same) {
      gint32 parent = 0, depth = -1;
      GVariant* names = nullptr;
      g_variant_get(args, "(ii@as)", &parent, &depth, &names);
      GVariantPtr ownedNames(names);
      layoutReply_ = sunk(g_variant_new("(u@(ia{sv}av))", revision_,
                                        layoutVariant(tree_, parent, depth, NameFilter(names))));
      layoutArgs_.reset(g_variant_ref(args));
      layoutRevision_ = revision_;
    }
    g_dbus_method_invocation_return_value(invocation, layoutReply_.get());
  } else if (name == "GetGroupProperties") {
    GVariant* idsArg = nullptr;
    GVariant* names = nullptr;
    g_variant_get(args, "(@ai@as)", &idsArg, &names);
    GVariantPtr ownedIds(idsArg), ownedNames(names);
    const NameFilter filter(names);
    gsize count = 0;
    const auto* asked =
        static_cast<const gint32*>(g_variant_get_fixed_array(idsArg, &count, sizeof(gint32)));
    // No ids asks for every item.
    std::vector<std::int32_t> ids =
        count ? std::vector<std::int32_t>(asked, asked + count) : sortedIds(tree_);
    GVariantBuilder result;
    g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
    for (std::int32_t id : ids) {
      const auto it = tree_.find(id);
      if (it == tree_.end()) continue;
      g_variant_builder_add(&result, "(i@a{sv})", id,
                            propertiesVariant(it->second.properties, filter));
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&result)));
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const gchar* property = "";
    g_variant_get(args, "(i&s)", &id, &property);
    GVariant* value = nullptr;
    if (const auto it = tree_.find(id); it != tree_.end()) {
      if (const auto p = it->second.properties.find(property); p != it->second.properties.end())
        value = toVariant(p->second);
      else if (std::string_view(property) == "visible" || std::string_view(property) == "enabled")
        value = g_variant_new_boolean(TRUE);  // the defaults the item leaves out
    }
    if (!value) value = g_variant_new_string("");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  } else if (name == "Event") {
    gint32 id = 0;
    const gchar* event = "";
    g_variant_get(args, "(i&svu)", &id, &event, nullptr, nullptr);
    const std::string_view kind = event;
    if (kind == "opened") {
      // Some hosts (Budgie) send only this when a menu opens.
      refreshAndReply(invocation, [](bool) { return nullptr; });
      return;
    }
    if (kind == "clicked") clicked(id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(args, "(a(isvu))", &events);
    std::vector<std::int32_t> unknown;
    bool opened = false;
    gint32 id = 0;
    const gchar* event = nullptr;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      const std::string_view kind = event;
      if (!tree_.count(id)) unknown.push_back(id);
      if (kind == "clicked") clicked(id);
      if (kind == "opened") opened = true;
    }
    g_variant_iter_free(events);
    const auto reply = [&unknown](bool) { return g_variant_new("(@ai)", idArray(unknown)); };
    if (opened)
      refreshAndReply(invocation, reply);
    else
      g_dbus_method_invocation_return_value(invocation, reply(false));
  } else if (name == "AboutToShow") {
    refreshAndReply(invocation, [](bool changed) {
      return g_variant_new("(b)", static_cast<gboolean>(changed));
    });
  } else if (name == "AboutToShowGroup") {
    GVariant* idsArg = nullptr;
    g_variant_get(args, "(@ai)", &idsArg);
    GVariantPtr ownedIds(idsArg);
    gsize count = 0;
    const auto* asked =
        static_cast<const gint32*>(g_variant_get_fixed_array(idsArg, &count, sizeof(gint32)));
    const std::vector<std::int32_t> ids(asked, asked + count);
    refreshAndReply(invocation, [this, &ids](bool changed) {
      std::vector<std::int32_t> updates;
      if (changed)
        std::copy_if(ids.begin(), ids.end(), std::back_inserter(updates),
                     [this](std::int32_t id) { return tree_.count(id) > 0; });
      return g_variant_new("(@ai@ai)", idArray(updates), idArray({}));
    });
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

GVariant* DBusStatusItem::onMenuGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* name, GError**, gpointer self) {
  return static_cast<DBusStatusItem*>(self)->menuProperty(name);
}

GVariant* DBusStatusItem::menuProperty(const gchar* property) const {
  const std::string_view name = property;
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  return g_variant_new_strv(nullptr, 0);  // IconThemePath
}

}  // namespace

std::unique_ptr<StatusItem> makeDBusStatusItem(const StatusItemLook& look,
                                               StatusItemDelegate& delegate) {
  return std::make_unique<DBusStatusItem>(look, delegate);
}

}  // namespace kesh
