// A stand-in tray host for tests and benchmarks. It owns
// org.kde.StatusNotifierWatcher on the session bus through a connection of its
// own, records the items that register (and can drop or refuse them, as real
// watchers do), and drives the last registered item's StatusNotifierItem and
// com.canonical.dbusmenu interfaces with synchronous calls that give up after
// a timeout. A TrayCaller makes calls from a process of its own under a
// process name of the test's choosing, as a panel would.
//
// A call waits by iterating the thread-default main context of the thread that
// started the host, so the item may run in the same thread (its handlers run
// while the host waits) or in another process. Use the host from that thread
// only. Failures come back as text.
#pragma once

#include "desktop/expected.h"
#include "desktop/gobject_ptr.h"

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kesh::test {

using namespace std::chrono_literals;

// A menu property as the host read it. Types other than b, i, s and aas are
// kept as GVariant's printed text.
using Chords = std::vector<std::vector<std::string>>;
struct OtherValue {
  std::string printed;
  friend bool operator==(const OtherValue&, const OtherValue&) = default;
};
using MenuValue = std::variant<bool, std::int32_t, std::string, Chords, OtherValue>;
using MenuProperties = std::map<std::string, MenuValue>;

struct MenuNode {
  std::int32_t id = 0;
  MenuProperties properties;
  std::vector<MenuNode> children;

  bool has(const std::string& name) const { return properties.count(name) > 0; }
  // The string property `name`, or "" when absent or not a string.
  std::string text(const std::string& name) const;
  // The int property `name`, or -1 when absent or not an int.
  std::int32_t number(const std::string& name) const;
  std::string label() const { return text("label"); }
  // Depth first, this node included; null when absent.
  const MenuNode* find(std::int32_t id) const;
  const MenuNode* findLabel(const std::string& label) const;
};

struct Layout {
  std::uint32_t revision = 0;
  MenuNode root;
};

struct LayoutUpdate {
  std::uint32_t revision = 0;
  std::int32_t parent = 0;
};

struct PropertiesUpdate {
  std::vector<std::pair<std::int32_t, MenuProperties>> updated;
  std::vector<std::pair<std::int32_t, std::vector<std::string>>> removed;
};

struct Registration {
  std::string sender;   // unique name of the caller
  std::string service;  // what it registered: a bus name or an object path
  // How the watcher lists it: service and object path, as KDE's, Xfce's,
  // MATE's and waybar's watchers do ("org.kde.StatusNotifierItem-1-1/
  // StatusNotifierItem", ":1.7/StatusNotifierItem").
  std::string id;
};

// How the watcher tells that it dropped an item.
enum class DropNotice { signal, property, both };

// What the watcher does with a registration.
enum class Admission {
  accept,
  // Answers with an error.
  refuse,
  // Accepts, then drops the item after a moment with both notices (as GNOME
  // Shell's extension does when its proxy set-up fails).
  acceptThenDrop,
};

class TestTrayHost;

// A process of its own on the session bus, named as the test asks (the
// kernel's comm name, which is what items see of their hosts), that calls the
// item the host last registered. Calls wait by iterating the host's context,
// so an item in the test's own process can answer. Must not outlive the host.
class TrayCaller {
 public:
  using Error = std::string;
  template <class T>
  using Result = Expected<T, Error>;

  ~TrayCaller();
  TrayCaller(const TrayCaller&) = delete;
  TrayCaller& operator=(const TrayCaller&) = delete;

  Result<void> scroll(int delta, const std::string& orientation);
  // Takes another process name; the bus connection stays the same.
  Result<void> rename(const std::string& processName);
  int pid() const { return pid_; }

 private:
  friend class TestTrayHost;
  explicit TrayCaller(TestTrayHost& host) : host_(host) {}
  Result<void> command(const std::string& line);

  TestTrayHost& host_;
  int pid_ = -1;
  int input_ = -1;   // the caller's stdin
  int output_ = -1;  // the caller's stdout, non-blocking
  std::string received_;
};

struct GroupReply {
  std::vector<std::int32_t> updatesNeeded;
  std::vector<std::int32_t> idErrors;
};

class TestTrayHost {
 public:
  using Error = std::string;
  template <class T>
  using Result = Expected<T, Error>;

  // Connects to the session bus and owns the watcher name.
  static Result<std::unique_ptr<TestTrayHost>> start(std::chrono::milliseconds timeout = 5s);
  ~TestTrayHost();
  TestTrayHost(const TestTrayHost&) = delete;
  TestTrayHost& operator=(const TestTrayHost&) = delete;

  // ---- the watcher ----
  // Waits until `count` registrations have arrived in all.
  bool waitForRegistrations(std::size_t count, std::chrono::milliseconds timeout = 5s);
  std::vector<Registration> registrations() const;
  // Gives the watcher name up (and waits until the bus has no owner for it),
  // or takes it again (and waits until it is ours).
  Result<void> releaseWatcher();
  Result<void> ownWatcher();
  std::string uniqueName() const;
  // The ids the watcher lists now (RegisteredStatusNotifierItems).
  std::vector<std::string> listedItems() const;
  // Takes the last registered item off the list and says so.
  Result<void> dropItem(DropNotice notice = DropNotice::both);
  // What happens to the registrations that come next.
  void setAdmission(Admission admission,
                    std::chrono::milliseconds dropAfter = std::chrono::milliseconds(300));
  // Whether a host shows the items: IsStatusNotifierHostRegistered, true from
  // the start, and the signals that say a host came or went (a host may go
  // while another stays).
  void setHostRegistered(bool registered);
  void announceHost(bool registered);

  // ---- the item: the last one that registered ----
  std::string itemBusName() const;
  std::string itemPath() const;
  Result<desktop::GVariantPtr> itemProperty(const std::string& name);
  Result<std::string> introspect(const std::string& path);
  Result<void> activate(int x = 0, int y = 0);
  Result<void> secondaryActivate(int x = 0, int y = 0);
  Result<void> contextMenu(int x = 0, int y = 0);
  Result<void> scroll(int delta, const std::string& orientation);
  // A process named `processName` that calls the item from outside.
  Result<std::unique_ptr<TrayCaller>> callerNamed(const std::string& processName);

  // ---- its menu (at the item's Menu property) ----
  Result<bool> aboutToShow(std::int32_t id);
  Result<GroupReply> aboutToShowGroup(const std::vector<std::int32_t>& ids);
  Result<Layout> getLayout(std::int32_t parent = 0, std::int32_t depth = -1,
                           const std::vector<std::string>& names = {});
  Result<std::vector<std::pair<std::int32_t, MenuProperties>>> getGroupProperties(
      const std::vector<std::int32_t>& ids, const std::vector<std::string>& names = {});
  Result<MenuValue> getProperty(std::int32_t id, const std::string& name);
  Result<void> event(std::int32_t id, const std::string& eventId, std::uint32_t timestamp = 0);
  // Each event as (id, eventId); answers idErrors.
  Result<std::vector<std::int32_t>> eventGroup(
      const std::vector<std::pair<std::int32_t, std::string>>& events);
  Result<desktop::GVariantPtr> menuProperty(const std::string& name);

  // Any call to the item's bus name. `args` may be floating (it is consumed).
  Result<desktop::GVariantPtr> call(const std::string& path, const std::string& interface,
                                    const std::string& method, GVariant* args,
                                    std::chrono::milliseconds timeout = 5s);

  // ---- what the menu sent ----
  std::vector<LayoutUpdate> layoutUpdates() const;
  std::vector<PropertiesUpdate> propertyUpdates() const;
  // The host's traffic with items in the order it crossed its connection:
  // "call:AboutToShow", "reply:AboutToShow", "error:AboutToShow",
  // "signal:LayoutUpdated", "signal:NewIcon", ... (the bus daemon's own
  // messages left out).
  std::vector<std::string> traffic() const;
  void clearRecords();

  // Iterates the main context until `done` holds; false after `timeout`.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s);
  void pump(std::chrono::milliseconds duration);

 private:
  TestTrayHost() = default;
  Result<void> connect(std::chrono::milliseconds timeout);
  Result<std::string> menuObjectPath();
  Result<desktop::GVariantPtr> callTo(const std::string& destination, const std::string& path,
                                      const std::string& interface, const std::string& method,
                                      GVariant* args, std::chrono::milliseconds timeout);
  Result<void> callVoid(const std::string& path, const std::string& interface,
                        const std::string& method, GVariant* args);

  static void onWatcherMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                              const gchar* method, GVariant* args,
                              GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* onWatcherGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* name, GError**, gpointer self);
  static void onMenuSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* signal, GVariant* params, gpointer self);
  static GDBusMessage* onMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                 gpointer self);
  static void onNameAcquired(GDBusConnection*, const gchar*, gpointer self);
  static void onNameLost(GDBusConnection*, const gchar*, gpointer self);
  void emitListChanged();
  void unlist(const std::string& id, DropNotice notice);

  struct ContextUnref {
    void operator()(GMainContext* c) const { g_main_context_unref(c); }
  };
  struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* n) const { g_dbus_node_info_unref(n); }
  };

  std::unique_ptr<GMainContext, ContextUnref> context_;
  std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> watcherInfo_;
  const GDBusInterfaceVTable watcherTable_ = {onWatcherMethod, onWatcherGet, nullptr, {}};
  std::vector<Registration> registrations_;
  std::vector<std::string> listed_;
  Admission admission_ = Admission::accept;
  std::chrono::milliseconds dropAfter_{300};
  // Drops on their way (acceptThenDrop), removed with the host.
  std::vector<GSource*> pendingDrops_;
  std::vector<LayoutUpdate> layoutUpdates_;
  std::vector<PropertiesUpdate> propertyUpdates_;
  bool watcherOwned_ = false;
  bool hostRegistered_ = true;
  bool watcherLost_ = false;

  std::string menuPathItem_;  // the item menuPath_ was read from
  std::string menuPath_;
  // Written by the connection's worker thread; shared with the message filter,
  // which GLib may still run for a moment after it has been removed.
  struct Traffic;
  std::shared_ptr<Traffic> traffic_;

  // Declared last, undone first.
  desktop::GObjectPtr<GDBusConnection> bus_;
  guint filter_ = 0;
  guint watcherObject_ = 0;
  guint menuSubscription_ = 0;
  guint itemSubscription_ = 0;
  guint ownership_ = 0;
};

}  // namespace kesh::test
