#include "tray/dbus_status_item.h"

#include "desktop/gobject_ptr.h"
#include "desktop/main_context.h"
#include "tray/cairo_tray_icon.h"
#include "tray/dbus_caller_process.h"
#include "tray/dbusmenu_export.h"
#include "tray/gdbus_handles.h"
#include "tray/tray_icon_level.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesh {

namespace {

using desktop::GErrorPtr;
using desktop::GObjectPtr;
using desktop::GVariantPtr;
using tray::cancelled;
using tray::ExportedInterface;
using tray::NameOwnership;
using tray::NameWatch;
using tray::NodeInfoPtr;
using tray::nodeXml;
using tray::parseNode;
using tray::SignalSubscription;
using tray::sunk;

constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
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
// introspecting (Plasma, LXQt, waybar and the other generated-proxy hosts)
// still reach it, so a left click there can open the volume panel. Not so
// xfce4-panel (4.18): it honours ItemIsMenu, so both the left and the right
// button open the menu there, and only the middle button reaches the item
// (SecondaryActivate).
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

GVariant* noPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

GVariant* iconPixmaps(TrayLevel level) {
  GVariantBuilder images;
  g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
  for (const tray::IconImage& image : tray::trayIconImages(level)) {
    g_variant_builder_add(
        &images, "(ii@ay)", image.size, image.size,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image.argb.data(), image.argb.size(), 1));
  }
  return g_variant_builder_end(&images);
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
  void setLevel(TrayLevel level) override;
  std::optional<bool> shown() const override { return shown_; }
  void observeShown(std::function<void()> changed) override;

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
  void forgetWatcher();
  void useWay(Way way);
  void releaseName();
  void registerWithWatcher();
  void registrationAnswered(const GError* error);
  void dropped();
  void registerLater();
  bool isOurs(std::string_view id) const;
  void onWatcherSignal(const gchar* signal, GVariant* params);

  // Whether a host shows the item: the watcher's IsStatusNotifierHostRegistered,
  // and the item listed.
  void readHostRegistered();
  void hostAnswered(bool registered);
  void updateShown();
  void setShown(bool shown);
  void tellShown();

  // StatusNotifierItem
  void onItemCall(const gchar* method, GVariant* args, GDBusMethodInvocation* invocation);
  GVariant* itemProperty(const gchar* name) const;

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
  static void onNameAcquired(GDBusConnection*, const gchar*, gpointer self);
  static void onNameLost(GDBusConnection*, const gchar*, gpointer self);
  static void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self);
  static void onWatcherVanished(GDBusConnection*, const gchar*, gpointer self);
  static void onWatcherSignalReceived(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* signal, GVariant* params, gpointer self);
  static void onRegistered(GObject* bus, GAsyncResult* result, gpointer data);
  static void onHostRead(GObject* bus, GAsyncResult* result, gpointer data);

  // What an answer from the bus needs to find the item, if it still lives.
  struct Pending {
    std::weak_ptr<char> alive;
    DBusStatusItem* item;
    std::uint64_t round;
  };

  StatusItemDelegate& delegate_;
  const StatusItemLook look_;
  // The icon by name and, for hosts whose theme lacks the name, drawn.
  TrayLevel level_ = TrayLevel::medium;
  GVariantPtr iconPixmaps_;
  // KStatusNotifierItem's scheme, for registering by name.
  const std::string busName_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  const std::string publishedXml_;
  NodeInfoPtr itemInfo_;
  NodeInfoPtr introspectableInfo_;
  // GDBus keeps pointers to these for as long as the objects are exported.
  const GDBusInterfaceVTable itemTable_ = {onItemMethod, onItemGet, nullptr, {}};
  const GDBusInterfaceVTable introspectTable_ = {onIntrospect, nullptr, nullptr, {}};

  tray::DBusMenuExport menu_;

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
  // The watcher has answered the registration (or dropped the item) at least
  // once: an item not listed then is not shown.
  bool registrationSettled_ = false;
  // What the watcher said of its hosts, once it has.
  std::optional<bool> hostRegistered_;
  std::optional<bool> shown_;
  std::optional<bool> shownTold_;
  std::function<void()> shownObserver_;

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
  tray::CallerProcesses processes_;
  std::vector<ExportedInterface> exported_;
  NameOwnership ownership_;
  NameWatch watch_;
  SignalSubscription unregisteredSignal_;
  SignalSubscription propertiesSignal_;
  SignalSubscription hostRegisteredSignal_;
  SignalSubscription hostUnregisteredSignal_;
  desktop::Source retry_;
  desktop::Source delivery_;
  desktop::Source shownNotice_;
};

// Registering again after a drop or a refusal waits kFirstRetry, twice as
// long at each one that follows, at most kLongestRetry; a drop after a
// registration that stood for kSteadyMicroseconds starts the count again. A
// watcher that keeps refusing costs a call a minute, never a loop.
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLongestRetry{60000};
constexpr gint64 kSteadyMicroseconds = 30 * G_USEC_PER_SEC;
// Requests waiting for the main loop (or for their sender's name); more are
// dropped. Only a flood fills the queue: each call is answered at once, and
// the work it asks for waits here rather than in the bus's queue.
constexpr std::size_t kMostQueuedDeliveries = 64;

DBusStatusItem::DBusStatusItem(const StatusItemLook& look, StatusItemDelegate& delegate)
    : delegate_(delegate),
      look_(look),
      iconPixmaps_(sunk(iconPixmaps(level_))),
      publishedXml_(
          nodeXml(std::string(kStandardXml) + kIntrospectableXml + kItemXmlHead + kItemXmlTail)),
      itemInfo_(parseNode(nodeXml(std::string(kItemXmlHead) + kItemXmlActivate + kItemXmlTail))),
      introspectableInfo_(parseNode(nodeXml(kIntrospectableXml))),
      menu_({[this] { delegate_.menuWillOpen(); },
             [this](const MenuEntry& entry) {
               deliverLater([this, entry] { delegate_.menuEntryChosen(entry); });
             }}) {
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
  // No session bus: nobody can show the item. The menu is still kept.
  const GErrorPtr ignored(error);
  if (pending->alive.expired()) return;
  if (!bus) return pending->item->setShown(false);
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
    gpointer object;
  } objects[] = {
      {kStatusItemPath, itemInfo_->interfaces[0], &itemTable_, this},
      // An interface registered under this name takes Introspect calls before
      // GDBus's own answer, which would list Activate.
      {kStatusItemPath, introspectableInfo_->interfaces[0], &introspectTable_, this},
      {kStatusMenuPath, menu_.interfaceInfo(), menu_.vtable(), &menu_},
  };
  exported_.reserve(std::size(objects));
  for (const auto& object : objects) {
    GError* error = nullptr;
    const guint id = g_dbus_connection_register_object(
        bus_.get(), object.path, object.info, object.table, object.object, nullptr, &error);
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
  menu_.sendTo(bus_.get(), kStatusMenuPath);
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
  forgetWatcher();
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
  // The same for the hosts: the property is read after the subscriptions, so
  // every change after the answer comes as a signal.
  for (auto [signal, subscription] :
       {std::pair{"StatusNotifierHostRegistered", &hostRegisteredSignal_},
        std::pair{"StatusNotifierHostUnregistered", &hostUnregisteredSignal_}}) {
    *subscription = SignalSubscription(
        bus_.get(), g_dbus_connection_signal_subscribe(
                        bus_.get(), owner.c_str(), kWatcherName, signal, kWatcherPath, nullptr,
                        G_DBUS_SIGNAL_FLAGS_NONE, onWatcherSignalReceived, this, nullptr));
  }
  readHostRegistered();
  processes_.lookUp(owner, [this, round = watcherRound_](const std::string& process) {
    if (round == watcherRound_) useWay(process == "gnome-shell" ? Way::path : Way::name);
  });
}

void DBusStatusItem::watcherVanished() {
  forgetWatcher();
  setShown(false);
}

void DBusStatusItem::forgetWatcher() {
  ++watcherRound_;
  watcherOwner_.clear();
  way_.reset();
  listed_ = false;
  retries_ = 0;
  refusalReported_ = false;
  retry_.cancel();
  registrationSettled_ = false;
  hostRegistered_.reset();
  unregisteredSignal_ = SignalSubscription();
  propertiesSignal_ = SignalSubscription();
  hostRegisteredSignal_ = SignalSubscription();
  hostUnregisteredSignal_ = SignalSubscription();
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
  registrationSettled_ = true;
  if (!error) {
    listed_ = true;
    listedAt_ = g_get_monotonic_time();
    updateShown();
    return;
  }
  updateShown();
  // Said once per watcher: a watcher that keeps refusing would fill the log.
  if (!refusalReported_)
    g_warning("dbus_status_item: the tray watcher refused the item: %s", error->message);
  refusalReported_ = true;
  registerLater();
}

void DBusStatusItem::dropped() {
  listed_ = false;
  registrationSettled_ = true;
  updateShown();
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
  const std::string_view name = signal;
  if (name == "StatusNotifierHostRegistered") return hostAnswered(true);
  // Another host may still be there: the watcher knows.
  if (name == "StatusNotifierHostUnregistered") return readHostRegistered();
  if (name == "StatusNotifierItemUnregistered") {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) return;
    const gchar* id = nullptr;
    g_variant_get(params, "(&s)", &id);
    if (isOurs(id)) dropped();
    return;
  }
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  GVariantPtr changed(g_variant_get_child_value(params, 1));
  if (GVariantPtr host(g_variant_lookup_value(changed.get(), "IsStatusNotifierHostRegistered",
                                              G_VARIANT_TYPE_BOOLEAN));
      host)
    hostAnswered(g_variant_get_boolean(host.get()));
  // PropertiesChanged: a list of registered items without this one, once the
  // watcher has answered (its list then had it), is a drop too.
  if (!listed_) return;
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

// ---- whether a tray shows the item ----------------------------------------
//
// A watcher may be there with no host to show what it lists (gnome-flashback's
// under i3, or a program that only claims the name), so being listed is not
// enough: the watcher's IsStatusNotifierHostRegistered must say so too.

void DBusStatusItem::readHostRegistered() {
  g_dbus_connection_call(
      bus_.get(), watcherOwner_.c_str(), kWatcherPath, kPropertiesInterface, "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable_.get(), onHostRead,
      std::make_unique<Pending>(alive_, this, watcherRound_).release());
}

void DBusStatusItem::onHostRead(GObject* bus, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error));
  const GErrorPtr failure(error);
  if (cancelled(error) || pending->alive.expired()) return;
  DBusStatusItem& item = *pending->item;
  if (pending->round != item.watcherRound_) return;
  GVariantPtr value;
  if (reply) value.reset(g_variant_get_child_value(reply.get(), 0));
  GVariantPtr inner(value ? g_variant_get_variant(value.get()) : nullptr);
  const bool registered = inner && g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN) &&
                          g_variant_get_boolean(inner.get());
  // A watcher that cannot say has no host the item could count on.
  if (!inner)
    g_warning("dbus_status_item: the tray watcher does not say whether a host shows items: %s",
              error ? error->message : "not a boolean");
  item.hostAnswered(registered);
}

void DBusStatusItem::hostAnswered(bool registered) {
  hostRegistered_ = registered;
  updateShown();
}

void DBusStatusItem::updateShown() {
  if (!hostRegistered_) return;  // not known yet
  if (!*hostRegistered_) return setShown(false);
  if (listed_) return setShown(true);
  if (registrationSettled_) setShown(false);
}

void DBusStatusItem::setShown(bool shown) {
  if (shown_ == shown) return;
  shown_ = shown;
  // Told from the main loop: the observer may switch renderers, which ends
  // this item.
  if (shownObserver_ && !shownNotice_.active())
    shownNotice_ = desktop::addIdle([this] { tellShown(); });
}

void DBusStatusItem::tellShown() {
  shownNotice_ = desktop::Source();
  if (shownTold_ == shown_ || !shownObserver_) return;
  shownTold_ = shown_;
  // A copy: the observer may replace itself or destroy the item.
  const std::function<void()> observer = shownObserver_;
  observer();
}

void DBusStatusItem::observeShown(std::function<void()> changed) {
  shownObserver_ = std::move(changed);
  // What the new observer can read now is not news to it.
  shownTold_ = shown_;
  shownNotice_ = desktop::Source();
}

bool DBusStatusItem::setMenu(const std::vector<MenuEntry>& menu) { return menu_.setMenu(menu); }

void DBusStatusItem::setLevel(TrayLevel level) {
  // Hosts read the name and the pixmaps again at each NewIcon: once per
  // variant, never per volume step.
  if (level == level_) return;
  level_ = level;
  iconPixmaps_ = sunk(iconPixmaps(level));
  if (exported_.empty()) return;
  g_dbus_connection_emit_signal(bus_.get(), nullptr, kStatusItemPath, kItemInterface, "NewIcon",
                                nullptr, nullptr);
}

// ---- deferred delivery ---------------------------------------------------

void DBusStatusItem::deliverLater(std::function<void()> work) {
  if (deliveries_.size() >= kMostQueuedDeliveries) return;
  deliveries_.push_back(
      {[work = std::move(work)](const std::string&) { work(); }, std::string(), ++lastDelivery_});
  scheduleDelivery();
}

void DBusStatusItem::deliverFrom(const gchar* sender,
                                 std::function<void(const std::string& host)> work) {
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
  if (name == "IconName") return g_variant_new_string(trayIconName(level_));
  if (name == "IconPixmap") return g_variant_ref(iconPixmaps_.get());
  if (name == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", trayIconName(level_), noPixmaps(),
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

}  // namespace

std::unique_ptr<StatusItem> makeDBusStatusItem(const StatusItemLook& look,
                                               StatusItemDelegate& delegate) {
  return std::make_unique<DBusStatusItem>(look, delegate);
}

}  // namespace kesh
