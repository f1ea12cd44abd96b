/*
 * Plays the desktop side of a StatusNotifierItem tray on the session bus: it exports a watcher,
 * records the items that register and calls the latest one and its menu as a panel would. start()
 * makes the host and connect() sets up its private connection, message filter, watcher object,
 * signal subscriptions and, last, the watcher's name. Calls are sent asynchronously and waitFor()
 * turns the main context until the answer is in, so the watcher's handlers keep running meanwhile
 * and an item in this same thread can reply. A message filter in GDBus's worker thread logs the
 * traffic under a mutex; the remaining state belongs to the thread that turns the context.
 * TrayCaller drives a child process that calls the item from a connection of its own, one line per
 * command.
 */
#include "tray/test_tray_host.h"

#include <glib-unix.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace kesh::test {

using desktop::GCharPtr;
using desktop::GObjectPtr;
using desktop::GVariantPtr;

namespace {

// Serves as both the bus name and the interface name of the watcher, as kBusDaemon does for the
// bus daemon.
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kBusDaemon[] = "org.freedesktop.DBus";

// GDBus checks incoming calls against this description before it runs a handler. onWatcherMethod()
// can therefore unpack one string without a type check, and onWatcherGet() sees no property names
// but the three declared here.
constexpr char kWatcherXml[] = R"xml(<node>
<interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem">
    <arg name="service" type="s" direction="in"/>
  </method>
  <method name="RegisterStatusNotifierHost">
    <arg name="service" type="s" direction="in"/>
  </method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered">
    <arg type="s"/>
  </signal>
  <signal name="StatusNotifierItemUnregistered">
    <arg type="s"/>
  </signal>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
</interface>
</node>)xml";

// Consumes the error: the text is copied and the GError freed, so the caller's pointer must not be
// used afterwards. A null error is accepted and gives a fixed text.
std::string take(GError* error) {
  if (!error) return "unknown error";
  std::string text = error->message;
  g_error_free(error);
  return text;
}

// Borrows `value` and copies what it needs. The tests run from the expected types to the fallback,
// so an unlisted type is kept as text rather than rejected.
MenuValue toValue(GVariant* value) {
  // gboolean is a typedef of int, so without the cast a true would be stored as the number 1 and
  // MenuNode::number() would return it.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
    return bool(g_variant_get_boolean(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
    return std::string(g_variant_get_string(value, nullptr));
  // An array of string arrays, one inner array per key chord: [["Control", "q"]] becomes one chord
  // of two keys.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("aas"))) {
    Chords chords;
    GVariantIter outer;
    g_variant_iter_init(&outer, value);
    while (GVariant* chord = g_variant_iter_next_value(&outer)) {
      // The iterator hands over a new reference for each chord. `owned` drops it at the end of the
      // turn, which is late enough because the "&s" strings below point into the chord and are
      // copied before that.
      GVariantPtr owned(chord);
      auto& keys = chords.emplace_back();
      GVariantIter inner;
      g_variant_iter_init(&inner, chord);
      const gchar* key;
      while (g_variant_iter_next(&inner, "&s", &key)) keys.emplace_back(key);
    }
    return chords;
  }
  // Printed with type annotations, so that an unsigned 5 reads "uint32 5" and is not mistaken for
  // a signed one.
  GCharPtr printed(g_variant_print(value, TRUE));
  return OtherValue{printed.get()};
}

// Direct child access rather than g_variant_get format strings: a benchmark
// reads layouts of a thousand entries through here.
MenuProperties toProperties(GVariant* dict) {
  // Each dictionary entry is a pair of name and boxed variant, and the box has to be opened before
  // toValue() can see the real type. Every child accessor here returns a new reference, hence the
  // smart pointer on each step.
  MenuProperties properties;
  const gsize count = g_variant_n_children(dict);
  for (gsize i = 0; i < count; ++i) {
    GVariantPtr entry(g_variant_get_child_value(dict, i));
    GVariantPtr name(g_variant_get_child_value(entry.get(), 0));
    GVariantPtr boxed(g_variant_get_child_value(entry.get(), 1));
    GVariantPtr value(g_variant_get_variant(boxed.get()));
    properties.emplace(g_variant_get_string(name.get(), nullptr), toValue(value.get()));
  }
  return properties;
}

// Turns one (ia{sv}av) node into a MenuNode, with its whole subtree. The three children are the
// id, the properties and the submenu entries, in that order.
MenuNode toNode(GVariant* node) {
  MenuNode out;
  GVariantPtr id(g_variant_get_child_value(node, 0));
  GVariantPtr properties(g_variant_get_child_value(node, 1));
  GVariantPtr children(g_variant_get_child_value(node, 2));
  out.id = g_variant_get_int32(id.get());
  out.properties = toProperties(properties.get());
  const gsize count = g_variant_n_children(children.get());
  out.children.reserve(count);
  for (gsize i = 0; i < count; ++i) {
    // Children travel as an array of variants, because a D-Bus type cannot contain itself; each is
    // unboxed before the recursion, which goes as deep as the menu that was sent.
    GVariantPtr boxed(g_variant_get_child_value(children.get(), i));
    GVariantPtr inner(g_variant_get_variant(boxed.get()));
    out.children.push_back(toNode(inner.get()));
  }
  return out;
}

// Reads an "ai" in one go. The data belongs to the variant, so it is copied into the vector; an
// empty array gives count 0 and an empty vector.
std::vector<std::int32_t> toIds(GVariant* ids) {
  gsize count = 0;
  const auto* data =
      static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
  return std::vector<std::int32_t>(data, data + count);
}

// Returns a floating reference, which the "@ai" of the enclosing g_variant_new() takes over. The
// element type is given up front, so an empty list still builds a valid empty array.
GVariant* idArray(const std::vector<std::int32_t>& ids) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("ai"));
  for (std::int32_t id : ids) g_variant_builder_add(&builder, "i", id);
  return g_variant_builder_end(&builder);
}

// Floating like idArray()'s result: consumed by "@as" in a call, by "v" in emitListChanged(), or
// by GDBus as the answer of onWatcherGet().
GVariant* stringArray(const std::vector<std::string>& names) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& name : names) g_variant_builder_add(&builder, "s", name.c_str());
  return g_variant_builder_end(&builder);
}

}  // namespace

// What the message filter shares with the host. The filter runs in GDBus's worker thread and may
// still be running just after it is removed, so both sides hold this through a shared_ptr and lock
// the mutex around each access.
struct TestTrayHost::Traffic {
  std::mutex mutex;
  // Entries are a kind and a member name in the order seen: "call:" and its "reply:" or "error:"
  // for the host's calls, "signal:" and "called:" for what others send. An answered activation
  // reads "call:Activate", "reply:Activate".
  std::vector<std::string> log;
  // Serial of each call the host sent to an item, to name its reply.
  std::map<std::uint32_t, std::string> calls;
};

// ---- MenuNode ------------------------------------------------------------

std::string MenuNode::text(const std::string& name) const {
  // A missing property and one of another type both give an empty string; look in `properties`
  // where the difference matters.
  const auto it = properties.find(name);
  if (it == properties.end()) return "";
  const auto* s = std::get_if<std::string>(&it->second);
  return s ? *s : "";
}

// Gives -1 for a property that is missing or not an int32, which cannot be told from a stored -1.
std::int32_t MenuNode::number(const std::string& name) const {
  const auto it = properties.find(name);
  if (it == properties.end()) return -1;
  const auto* i = std::get_if<std::int32_t>(&it->second);
  return i ? *i : -1;
}

// Depth first, this node before its children. The pointer leads into this tree, so the Layout that
// owns it must be kept in a variable while the result is used.
const MenuNode* MenuNode::find(std::int32_t wanted) const {
  if (id == wanted) return this;
  for (const auto& child : children)
    if (const MenuNode* found = child.find(wanted)) return found;
  return nullptr;
}

// Compares the whole label exactly and returns the first match in menu order; of two entries with
// equal labels the later one has to be found by id. The pointer's lifetime is as for find().
const MenuNode* MenuNode::findLabel(const std::string& wanted) const {
  if (label() == wanted) return this;
  for (const auto& child : children)
    if (const MenuNode* found = child.findLabel(wanted)) return found;
  return nullptr;
}

// ---- set-up --------------------------------------------------------------

TestTrayHost::Result<std::unique_ptr<TestTrayHost>> TestTrayHost::start(
    std::chrono::milliseconds timeout) {
  // Owned from the start, so that a failure in connect() runs the destructor, which releases just
  // the parts that were already set up.
  std::unique_ptr<TestTrayHost> host(new TestTrayHost());
  // GDBus delivers replies and signals to the context that is the thread's default when a call or
  // subscription is made. waitFor() turns this one, so the host must be used in the thread that
  // started it, with the same default context.
  host->context_.reset(g_main_context_ref_thread_default());
  host->traffic_ = std::make_shared<Traffic>();
  if (auto connected = host->connect(timeout); !connected) return unexpected(connected.error());
  return host;
}

TestTrayHost::Result<void> TestTrayHost::connect(std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  // Only the address is looked up here; g_bus_get_sync() would return the connection that the
  // whole process shares.
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!address) return unexpected("no session bus: " + take(error));
  // A connection of its own, so that an item in this process talks to the
  // host across the bus as it would to a real one.
  bus_ = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus_) return unexpected("cannot connect to the session bus: " + take(error));

  // Installed before anything is sent, so the log covers the connection's use from here on. The
  // filter owns a heap copy of the shared_ptr, deleted by the notify function once GDBus is done
  // with it.
  filter_ = g_dbus_connection_add_filter(
      bus_.get(), onMessage, new std::shared_ptr<Traffic>(traffic_),
      [](gpointer data) { delete static_cast<std::shared_ptr<Traffic>*>(data); });

  watcherInfo_.reset(g_dbus_node_info_new_for_xml(kWatcherXml, &error));
  if (!watcherInfo_) return unexpected("watcher XML: " + take(error));
  // Exported before the name is claimed in ownWatcher(): an item that registers as soon as the
  // name appears then finds the object in place.
  watcherObject_ = g_dbus_connection_register_object(
      bus_.get(), kWatcherPath, watcherInfo_->interfaces[0], &watcherTable_, this, nullptr, &error);
  if (!watcherObject_) return unexpected("cannot export the watcher: " + take(error));

  // Null sender and path accept menu signals from any item at any path, so this works before one
  // has registered. A subscription also adds the match rule without which the bus would not
  // deliver broadcast signals here; that is why the item's signals below have one too, with an
  // empty handler.
  menuSubscription_ = g_dbus_connection_signal_subscribe(
      bus_.get(), nullptr, kMenuInterface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      onMenuSignal, this, nullptr);
  // The item's own signals (NewIcon, ...) only reach traffic().
  itemSubscription_ = g_dbus_connection_signal_subscribe(
      bus_.get(), nullptr, kItemInterface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         gpointer) {},
      nullptr, nullptr);
  // The subscriptions' match rules reaches the bus before anything the test
  // does next: a round trip to the bus daemon settles it.
  if (auto id = callTo(kBusDaemon, "/org/freedesktop/DBus", kBusDaemon, "GetId", nullptr, timeout);
      !id)
    return unexpected(id.error());
  // Comes last because taking the name invites items to register, and by now their signals and
  // calls are all being received.
  return ownWatcher();
}

// Copes with a host that connect() left half built: each id is 0 until its step succeeded.
TestTrayHost::~TestTrayHost() {
  // These timers hold a raw pointer to the host and sit in a context that may outlive it, so they
  // must go first. Destroying detaches the source from the context; the unref gives up the
  // reference kept in pendingDrops_.
  for (GSource* drop : pendingDrops_) {
    g_source_destroy(drop);
    g_source_unref(drop);
  }
  if (!bus_) return;
  if (ownership_) g_bus_unown_name(ownership_);
  if (menuSubscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), menuSubscription_);
  if (itemSubscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), itemSubscription_);
  if (watcherObject_) g_dbus_connection_unregister_object(bus_.get(), watcherObject_);
  if (filter_) g_dbus_connection_remove_filter(bus_.get(), filter_);
  g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
}

// ---- waiting -------------------------------------------------------------

bool TestTrayHost::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // Turns the context until done() holds or the time is up, and returns done()'s last answer.
  // done() runs after each iteration, in this thread, so it may read the state that the handlers
  // write without a lock.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A ticking source keeps a blocking iteration from sleeping past the deadline.
  GSource* tick = g_timeout_source_new(5);
  g_source_set_callback(
      tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, context_.get());
  // Asked once before any iteration: a condition that already holds returns without dispatching
  // anything, and a zero timeout is a plain check. Use pump() to let pending events through.
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    // Blocks until some source is ready, which the tick makes at most about 5 ms, so the deadline
    // is overrun by little unless a handler itself takes long.
    g_main_context_iteration(context_.get(), TRUE);
    ok = done();
  }
  g_source_destroy(tick);
  g_source_unref(tick);
  return ok;
}

// The condition does not come true, so the full duration is spent dispatching. It suits checks
// that something does not happen.
void TestTrayHost::pump(std::chrono::milliseconds duration) {
  waitFor([] { return false; }, duration);
}

// ---- the watcher ---------------------------------------------------------

void TestTrayHost::onWatcherMethod(GDBusConnection* bus, const gchar* sender, const gchar*,
                                   const gchar*, const gchar* method, GVariant* args,
                                   GDBusMethodInvocation* invocation, gpointer self) {
  auto* host = static_cast<TestTrayHost*>(self);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const gchar* service = "";
    // "&s" points into `args` and is valid during this handler; the registration below keeps
    // copies.
    g_variant_get(args, "(&s)", &service);
    const std::string caller = sender ? sender : "";
    // A path names an object of the caller; a name, the item at the usual path.
    const bool byPath = service[0] == '/';
    // Both forms end as bus name plus path. Caller ":1.42" with "/my/item" gives ":1.42/my/item";
    // the name "org.example.Item" gives "org.example.Item/StatusNotifierItem", whoever the caller
    // is.
    const std::string id =
        (byPath ? caller : std::string(service)) + (byPath ? service : "/StatusNotifierItem");
    // Recorded before the admission check, so refused and repeated attempts count in
    // waitForRegistrations() and registrations() as well.
    host->registrations_.push_back({caller, service, id});
    if (host->admission_ == Admission::refuse) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "refused by the test host");
      return;
    }
    const bool known =
        std::find(host->listed_.begin(), host->listed_.end(), id) != host->listed_.end();
    // An item that registers again is answered with success but is not listed twice, announced
    // again or given a second drop timer.
    if (!known) host->listed_.push_back(id);
    // The reply goes out before the signals, so the item learns that its call succeeded before it
    // hears of its own registration.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (known) return;
    g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName,
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", id.c_str()),
                                  nullptr);
    host->emitListChanged();
    if (host->admission_ == Admission::acceptThenDrop) {
      struct Drop {
        TestTrayHost* host;
        std::string id;
      };
      // The delay is fixed when the timer is made; a later setAdmission() does not change it. The
      // id is copied into Drop because the drop concerns this registration even if others follow.
      GSource* source = g_timeout_source_new(static_cast<guint>(host->dropAfter_.count()));
      g_source_set_callback(
          source,
          [](gpointer data) -> gboolean {
            auto* drop = static_cast<Drop*>(data);
            auto& pending = drop->host->pendingDrops_;
            // The timer takes itself off the list, or the destructor would destroy and unref it a
            // second time. The unref gives up the list's reference alone: the context holds
            // another during the dispatch, which keeps `drop` alive for the call below.
            GSource* current = g_main_current_source();
            if (const auto it = std::find(pending.begin(), pending.end(), current);
                it != pending.end()) {
              pending.erase(it);
              g_source_unref(current);
            }
            drop->host->unlist(drop->id, DropNotice::both);
            return G_SOURCE_REMOVE;
          },
          new Drop{host, id}, [](gpointer data) { delete static_cast<Drop*>(data); });
      g_source_attach(source, host->context_.get());
      host->pendingDrops_.push_back(source);
    }
    return;
  }
  // RegisterStatusNotifierHost is acknowledged and nothing more: what the watcher says about hosts
  // is set by the test through setHostRegistered().
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Sends the complete new list as the changed value, with no invalidated names, so listeners need
// not read the property again. Call it after listed_ has been updated.
void TestTrayHost::emitListChanged() {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&changed, "{sv}", "RegisteredStatusNotifierItems", stringArray(listed_));
  g_dbus_connection_emit_signal(
      bus_.get(), nullptr, kWatcherPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
      g_variant_new("(s@a{sv}@as)", kWatcherName, g_variant_builder_end(&changed),
                    g_variant_new_strv(nullptr, 0)),
      nullptr);
}

// The list is changed before anything is sent, so an item that reads the property on either notice
// finds itself gone. With DropNotice::both the signal goes first and the property change second;
// the other two values leave one of them out.
void TestTrayHost::unlist(const std::string& id, DropNotice notice) {
  listed_.erase(std::remove(listed_.begin(), listed_.end(), id), listed_.end());
  if (notice != DropNotice::property)
    g_dbus_connection_emit_signal(bus_.get(), nullptr, kWatcherPath, kWatcherName,
                                  "StatusNotifierItemUnregistered",
                                  g_variant_new("(s)", id.c_str()), nullptr);
  if (notice != DropNotice::signal) emitListChanged();
}

std::vector<std::string> TestTrayHost::listedItems() const { return listed_; }

// Acts on the latest registration. If that one was refused or has already been dropped it is not
// in listed_, and the result is an error with no notice sent.
TestTrayHost::Result<void> TestTrayHost::dropItem(DropNotice notice) {
  if (registrations_.empty()) return unexpected(std::string("no item has registered"));
  const std::string id = registrations_.back().id;
  if (std::find(listed_.begin(), listed_.end(), id) == listed_.end())
    return unexpected("not listed: " + id);
  unlist(id, notice);
  return {};
}

// Applies to registrations that arrive from now on; items already listed and timers already
// running are left as they are.
void TestTrayHost::setAdmission(Admission admission, std::chrono::milliseconds dropAfter) {
  admission_ = admission;
  dropAfter_ = dropAfter;
}

// Changes what the property answers and sends nothing, while announceHost() sends the signal and
// leaves the property alone. A test that imitates a real change calls both, in the order it wants
// to try.
void TestTrayHost::setHostRegistered(bool registered) { hostRegistered_ = registered; }

void TestTrayHost::announceHost(bool registered) {
  g_dbus_connection_emit_signal(
      bus_.get(), nullptr, kWatcherPath, kWatcherName,
      registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
      nullptr);
}

GVariant* TestTrayHost::onWatcherGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* name, GError**, gpointer self) {
  auto* host = static_cast<TestTrayHost*>(self);
  const std::string_view property = name;
  if (property == "IsStatusNotifierHostRegistered")
    return g_variant_new_boolean(host->hostRegistered_);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  // The one declared property left is RegisteredStatusNotifierItems.
  return stringArray(host->listed_);
}

void TestTrayHost::onNameAcquired(GDBusConnection*, const gchar*, gpointer self) {
  static_cast<TestTrayHost*>(self)->watcherOwned_ = true;
}

// GDBus also calls this when the name could not be had in the first place, which is how
// ownWatcher() learns that another watcher is running.
void TestTrayHost::onNameLost(GDBusConnection*, const gchar*, gpointer self) {
  auto* host = static_cast<TestTrayHost*>(self);
  host->watcherOwned_ = false;
  host->watcherLost_ = true;
}

// Does nothing while a claim is held. Together with releaseWatcher() it lets a test play a watcher
// that goes away and comes back.
TestTrayHost::Result<void> TestTrayHost::ownWatcher() {
  if (ownership_) return {};
  // Both flags may be left over from an earlier claim and would end the wait below at once.
  watcherOwned_ = watcherLost_ = false;
  ownership_ = g_bus_own_name_on_connection(bus_.get(), kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
                                            onNameAcquired, onNameLost, this, nullptr);
  // Either callback ends the wait, so a name held by someone else is reported without sitting out
  // the timeout.
  if (!waitFor([this] { return watcherOwned_ || watcherLost_; }) || !watcherOwned_)
    return unexpected(std::string("the watcher name is not ours"));
  return {};
}

TestTrayHost::Result<void> TestTrayHost::releaseWatcher() {
  // Registrations and the list survive a release: a watcher that returns still lists the items it
  // had before.
  if (!ownership_) return {};
  g_bus_unown_name(ownership_);
  ownership_ = 0;
  watcherOwned_ = false;
  // The bus handles the release before this question from the same connection.
  auto owned = callTo(kBusDaemon, "/org/freedesktop/DBus", kBusDaemon, "NameHasOwner",
                      g_variant_new("(s)", kWatcherName), 5s);
  if (!owned) return unexpected(owned.error());
  gboolean has = FALSE;
  g_variant_get(owned->get(), "(b)", &has);
  // Another process may have been waiting for the name and received it on release; a test that
  // needs the watcher absent has to fail then.
  if (has) return unexpected(std::string("the watcher name still has an owner"));
  return {};
}

// Counts from the start of the host and is not reset by clearRecords(). To wait for one more
// registration, pass the present number plus one.
bool TestTrayHost::waitForRegistrations(std::size_t count, std::chrono::milliseconds timeout) {
  return waitFor([&] { return registrations_.size() >= count; }, timeout);
}

std::vector<Registration> TestTrayHost::registrations() const { return registrations_; }

std::string TestTrayHost::uniqueName() const {
  return g_dbus_connection_get_unique_name(bus_.get());
}

// ---- calls ---------------------------------------------------------------

std::string TestTrayHost::itemBusName() const {
  // Speaks of the latest registration, even one that was refused. Empty when there is none, which
  // call() turns into an error.
  if (registrations_.empty()) return "";
  const Registration& r = registrations_.back();
  // An item that registered an object path is at that path of its caller.
  return r.service.starts_with('/') ? r.sender : r.service;
}

std::string TestTrayHost::itemPath() const {
  // Belongs with itemBusName(): a registration of "/my/item" from ":1.42" is called at ":1.42" and
  // "/my/item", one of a bus name at that name and the usual path.
  if (registrations_.empty()) return "";
  const Registration& r = registrations_.back();
  return r.service.starts_with('/') ? r.service : "/StatusNotifierItem";
}

// Sends one call and waits for its answer while the context keeps turning. A blocking call would
// stall this thread, and with it an item that lives here or one that needs the watcher before it
// can reply. A floating `args` is consumed, and null means no arguments.
TestTrayHost::Result<GVariantPtr> TestTrayHost::callTo(const std::string& destination,
                                                       const std::string& path,
                                                       const std::string& interface,
                                                       const std::string& method, GVariant* args,
                                                       std::chrono::milliseconds timeout) {
  struct Pending {
    bool done = false;
    GVariantPtr reply;
    std::string error;
  };
  auto pending = std::make_shared<Pending>();
  // The answer lands in this thread's context; the pending state outlives a
  // call that times out.
  g_dbus_connection_call(
      bus_.get(), destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), args,
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(timeout.count()), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the heap copy of the shared_ptr, so it is freed whether the call succeeded,
        // failed or was given up by the waiting side.
        std::unique_ptr<std::shared_ptr<Pending>> state(
            static_cast<std::shared_ptr<Pending>*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        (*state)->done = true;
        if (reply)
          (*state)->reply.reset(reply);
        else
          (*state)->error = take(error);
      },
      new std::shared_ptr<Pending>(pending));
  // The extra second lets GDBus's own timeout come first: with 5 s the call fails at 5 s with a
  // proper error text, and this wait would end at 6 s.
  if (!waitFor([&] { return pending->done; }, timeout + 1s))
    return unexpected("no answer to " + method);
  if (!pending->reply) return unexpected(method + ": " + pending->error);
  return std::move(pending->reply);
}

TestTrayHost::Result<GVariantPtr> TestTrayHost::call(const std::string& path,
                                                     const std::string& interface,
                                                     const std::string& method, GVariant* args,
                                                     std::chrono::milliseconds timeout) {
  const std::string item = itemBusName();
  if (item.empty()) {
    // No call will take over the floating arguments, so they are sunk and released here; callers
    // can build them inline without caring about failure.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return unexpected(std::string("no item has registered"));
  }
  return callTo(item, path, interface, method, args, timeout);
}

TestTrayHost::Result<void> TestTrayHost::callVoid(const std::string& path,
                                                  const std::string& interface,
                                                  const std::string& method, GVariant* args) {
  auto reply = call(path, interface, method, args);
  if (!reply) return unexpected(reply.error());
  return {};
}

TestTrayHost::Result<GVariantPtr> TestTrayHost::itemProperty(const std::string& name) {
  auto reply = call(itemPath(), "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", kItemInterface, name.c_str()));
  if (!reply) return unexpected(reply.error());
  // The answer is a variant in a one-element tuple. "(v)" opens the box and returns a new
  // reference, which passes to the caller and outlives the reply.
  GVariant* value = nullptr;
  g_variant_get(reply->get(), "(v)", &value);
  return GVariantPtr(value);
}

TestTrayHost::Result<std::string> TestTrayHost::introspect(const std::string& path) {
  auto reply = call(path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
  if (!reply) return unexpected(reply.error());
  // Points into the reply, so it is copied into a string before the reply is released.
  const gchar* xml = "";
  g_variant_get(reply->get(), "(&s)", &xml);
  return std::string(xml);
}

TestTrayHost::Result<void> TestTrayHost::activate(int x, int y) {
  return callVoid(itemPath(), kItemInterface, "Activate", g_variant_new("(ii)", x, y));
}

TestTrayHost::Result<void> TestTrayHost::secondaryActivate(int x, int y) {
  return callVoid(itemPath(), kItemInterface, "SecondaryActivate", g_variant_new("(ii)", x, y));
}

TestTrayHost::Result<void> TestTrayHost::contextMenu(int x, int y) {
  return callVoid(itemPath(), kItemInterface, "ContextMenu", g_variant_new("(ii)", x, y));
}

TestTrayHost::Result<void> TestTrayHost::scroll(int delta, const std::string& orientation) {
  return callVoid(itemPath(), kItemInterface, "Scroll",
                  g_variant_new("(is)", delta, orientation.c_str()));
}

// ---- a caller of its own -------------------------------------------------

TestTrayHost::Result<std::unique_ptr<TrayCaller>> TestTrayHost::callerNamed(
    const std::string& processName) {
  // Checked first because the child process gets the item's name and path as arguments. A caller
  // therefore stays with the item that was latest when it was made.
  if (itemBusName().empty()) return unexpected(std::string("no item has registered"));
  std::unique_ptr<TrayCaller> caller(new TrayCaller(*this));
  const std::string program = KESH_TRAY_HOST_CALLER;
  const std::string item = itemBusName(), path = itemPath();
  // The arrays must end with a null pointer, and the strings behind it have to live until the
  // spawn returns, hence the named locals above.
  gchar* argv[] = {const_cast<gchar*>(program.c_str()), const_cast<gchar*>(processName.c_str()),
                   const_cast<gchar*>(item.c_str()), const_cast<gchar*>(path.c_str()), nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  // The child is not reaped by GLib, so that TrayCaller's destructor can wait for the pid itself.
  // From here on every early return destroys `caller`, which closes the pipes and ends the
  // process.
  if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                                &pid, &caller->input_, &caller->output_, nullptr, &error))
    return unexpected("cannot start " + program + ": " + take(error));
  caller->pid_ = pid;
  // command() reads until the pipe is empty inside a waitFor() condition; a blocking read there
  // would stop the context and the deadline with it.
  if (!g_unix_set_fd_nonblocking(caller->output_, TRUE, &error))
    return unexpected("caller output: " + take(error));
  // The caller says "ok" once it is on the bus under its name.
  if (auto ready = caller->command(""); !ready) return unexpected(ready.error());
  return caller;
}

// The input is closed before the wait because end of input is what tells the child to leave; the
// other way round the wait would run its full length.
TrayCaller::~TrayCaller() {
  if (input_ >= 0) close(input_);  // its end of input: the caller ends
  if (pid_ > 0) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // 0 means the child is still running; its pid, or -1 on an error, ends the loop. It is polled
    // every 2 ms, and after 3 s the child is killed and then waited for without a limit, so that
    // no zombie stays behind.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      g_usleep(2000);
    }
    g_spawn_close_pid(pid_);
  }
  if (output_ >= 0) close(output_);
}

// Sends one line and waits up to 10 s for one line back. An empty line sends nothing and just
// waits, which callerNamed() uses for the greeting. The wait turns the host's context, so an item
// in this process can serve the call that the child makes meanwhile.
TrayCaller::Result<void> TrayCaller::command(const std::string& line) {
  if (!line.empty()) {
    const std::string sent = line + "\n";
    if (write(input_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size()))
      return unexpected("cannot write to the caller: " + line);
  }
  const bool answered = host_.waitFor(
      [this] {
        char buffer[256];
        // After the loop n is 0 at end of file, when the child has gone and waiting on would be
        // pointless, or -1 when the pipe is empty for now and the wait goes on.
        ssize_t n;
        while ((n = read(output_, buffer, sizeof buffer)) > 0) received_.append(buffer, n);
        return received_.find('\n') != std::string::npos || n == 0;
      },
      10s);
  const auto end = received_.find('\n');
  // End of file also counts as answered, so the newline is checked separately: a child that died
  // without a full line is an error.
  if (!answered || end == std::string::npos)
    return unexpected("the caller did not answer " + (line.empty() ? "at start" : line));
  const std::string answer = received_.substr(0, end);
  // Takes off one line with its newline. Bytes after it stay in received_ as the start of the next
  // answer, so "ok\nok\n" serves two commands.
  received_.erase(0, end + 1);
  // Whatever else the child writes is taken as its error text and passed on with the command.
  if (answer != "ok") return unexpected(line + ": " + answer);
  return {};
}

TrayCaller::Result<void> TrayCaller::scroll(int delta, const std::string& orientation) {
  return command("scroll " + std::to_string(delta) + " " + orientation);
}

TrayCaller::Result<void> TrayCaller::rename(const std::string& processName) {
  return command("rename " + processName);
}

// ---- the menu ------------------------------------------------------------

TestTrayHost::Result<std::string> TestTrayHost::menuObjectPath() {
  // Read once per item: a benchmark's round trips stay one call each.
  if (menuPathItem_ == itemBusName() && !menuPath_.empty()) return menuPath_;
  // Without an item both names compared above are empty and equal, but so is menuPath_; the check
  // for that brings the case here, where the missing item is reported.
  auto menu = itemProperty("Menu");
  if (!menu) return unexpected(menu.error());
  if (!g_variant_is_of_type(menu->get(), G_VARIANT_TYPE_OBJECT_PATH))
    return unexpected(std::string("the item's Menu is not an object path"));
  // Stored after the type check, so a failed read is not remembered. The cache is keyed by bus
  // name: an item with another name is asked afresh.
  menuPathItem_ = itemBusName();
  menuPath_ = g_variant_get_string(menu->get(), nullptr);
  return menuPath_;
}

TestTrayHost::Result<bool> TestTrayHost::aboutToShow(std::int32_t id) {
  auto path = menuObjectPath();
  if (!path) return unexpected(path.error());
  auto reply = call(*path, kMenuInterface, "AboutToShow", g_variant_new("(i)", id));
  if (!reply) return unexpected(reply.error());
  // "b" writes a whole gboolean, which is an int; a C++ bool here would be overrun.
  gboolean needUpdate = FALSE;
  g_variant_get(reply->get(), "(b)", &needUpdate);
  return bool(needUpdate);
}

TestTrayHost::Result<GroupReply> TestTrayHost::aboutToShowGroup(
    const std::vector<std::int32_t>& ids) {
  auto path = menuObjectPath();
  if (!path) return unexpected(path.error());
  auto reply =
      call(*path, kMenuInterface, "AboutToShowGroup", g_variant_new("(@ai)", idArray(ids)));
  if (!reply) return unexpected(reply.error());
  // The reply holds two id arrays: entries whose layout needs fetching again, then ids that the
  // menu did not know.
  GVariantPtr updates(g_variant_get_child_value(reply->get(), 0));
  GVariantPtr errors(g_variant_get_child_value(reply->get(), 1));
  return GroupReply{toIds(updates.get()), toIds(errors.get())};
}

TestTrayHost::Result<Layout> TestTrayHost::getLayout(std::int32_t parent, std::int32_t depth,
                                                     const std::vector<std::string>& names) {
  auto path = menuObjectPath();
  if (!path) return unexpected(path.error());
  auto reply = call(*path, kMenuInterface, "GetLayout",
                    g_variant_new("(ii@as)", parent, depth, stringArray(names)));
  if (!reply) return unexpected(reply.error());
  Layout layout;
  // "@" returns the root node whole, as a new reference that ownedRoot releases; toNode() copies
  // everything, so the Layout does not depend on the reply.
  GVariant* root = nullptr;
  g_variant_get(reply->get(), "(u@(ia{sv}av))", &layout.revision, &root);
  GVariantPtr ownedRoot(root);
  layout.root = toNode(root);
  return layout;
}

TestTrayHost::Result<std::vector<std::pair<std::int32_t, MenuProperties>>>
TestTrayHost::getGroupProperties(const std::vector<std::int32_t>& ids,
                                 const std::vector<std::string>& names) {
  auto path = menuObjectPath();
  if (!path) return unexpected(path.error());
  auto reply = call(*path, kMenuInterface, "GetGroupProperties",
                    g_variant_new("(@ai@as)", idArray(ids), stringArray(names)));
  if (!reply) return unexpected(reply.error());
  std::vector<std::pair<std::int32_t, MenuProperties>> result;
  GVariantPtr items(g_variant_get_child_value(reply->get(), 0));
  GVariantIter iter;
  g_variant_iter_init(&iter, items.get());
  gint32 id = 0;
  GVariant* properties = nullptr;
  while (g_variant_iter_next(&iter, "(i@a{sv})", &id, &properties)) {
    // Each turn receives a new reference to the properties, released at the end of the turn after
    // they have been copied.
    GVariantPtr owned(properties);
    result.emplace_back(id, toProperties(properties));
  }
  return result;
}

// Asks for a property of one menu entry, such as its label; menuProperty() reads a property of the
// menu object itself.
TestTrayHost::Result<MenuValue> TestTrayHost::getProperty(std::int32_t id,
                                                          const std::string& name) {
  auto path = menuObjectPath();
  if (!path) return unexpected(path.error());
  auto reply = call(*path, kMenuInterface, "GetProperty", g_variant_new("(is)", id, name.c_str()));
  if (!reply) return unexpected(reply.error());
  GVariant* value = nullptr;
  g_variant_get(reply->get(), "(v)", &value);
  GVariantPtr owned(value);
  return toValue(value);
}

TestTrayHost::Result<void> TestTrayHost::event(std::int32_t id, const std::string& eventId,
                                               std::uint32_t timestamp) {
  auto path = menuObjectPath();
  if (!path) return unexpected(path.error());
  // The data GNOME Shell and libdbusmenu send: an int 0.
  return callVoid(*path, kMenuInterface, "Event",
                  g_variant_new("(isvu)", id, eventId.c_str(), g_variant_new_int32(0), timestamp));
}

TestTrayHost::Result<std::vector<std::int32_t>> TestTrayHost::eventGroup(
    const std::vector<std::pair<std::int32_t, std::string>>& events) {
  auto path = menuObjectPath();
  if (!path) return unexpected(path.error());
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(isvu)"));
  // Every event carries the int 0 as data, as in event(), and a timestamp of 0. The nested variant
  // is floating and taken over by the builder.
  for (const auto& [id, eventId] : events)
    g_variant_builder_add(&builder, "(isvu)", id, eventId.c_str(), g_variant_new_int32(0), 0u);
  auto reply = call(*path, kMenuInterface, "EventGroup",
                    g_variant_new("(@a(isvu))", g_variant_builder_end(&builder)));
  if (!reply) return unexpected(reply.error());
  // The ids that the item reports as unknown; an empty list means that it accepted all events.
  GVariantPtr errors(g_variant_get_child_value(reply->get(), 0));
  return toIds(errors.get());
}

// Returns the unboxed variant unconverted, so the caller can check its exact type.
TestTrayHost::Result<GVariantPtr> TestTrayHost::menuProperty(const std::string& name) {
  auto path = menuObjectPath();
  if (!path) return unexpected(path.error());
  auto reply = call(*path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", kMenuInterface, name.c_str()));
  if (!reply) return unexpected(reply.error());
  GVariant* value = nullptr;
  g_variant_get(reply->get(), "(v)", &value);
  return GVariantPtr(value);
}

// ---- records -------------------------------------------------------------

void TestTrayHost::onMenuSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* signal, GVariant* params, gpointer self) {
  auto* host = static_cast<TestTrayHost*>(self);
  const std::string_view name = signal;
  // Unpacking a body of another type would be a programming error in GLib, so the signature is
  // checked first. A signal with a wrong body is left out of the records, yet traffic() still
  // shows its name.
  if (name == "LayoutUpdated" && g_variant_is_of_type(params, G_VARIANT_TYPE("(ui)"))) {
    LayoutUpdate update;
    g_variant_get(params, "(ui)", &update.revision, &update.parent);
    host->layoutUpdates_.push_back(update);
  } else if (name == "ItemsPropertiesUpdated" &&
             g_variant_is_of_type(params, G_VARIANT_TYPE("(a(ia{sv})a(ias))"))) {
    PropertiesUpdate update;
    // "a..." in g_variant_get() allocates an iterator for each array, and these are freed by hand
    // at the end.
    GVariantIter* updated = nullptr;
    GVariantIter* removed = nullptr;
    g_variant_get(params, "(a(ia{sv})a(ias))", &updated, &removed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    while (g_variant_iter_next(updated, "(i@a{sv})", &id, &properties)) {
      GVariantPtr owned(properties);
      update.updated.emplace_back(id, toProperties(properties));
    }
    GVariantIter* names = nullptr;
    // Here `names` is a fresh iterator on every turn, freed inside the loop once its strings have
    // been copied.
    while (g_variant_iter_next(removed, "(ias)", &id, &names)) {
      auto& entry = update.removed.emplace_back(id, std::vector<std::string>{});
      const gchar* n;
      while (g_variant_iter_next(names, "&s", &n)) entry.second.emplace_back(n);
      g_variant_iter_free(names);
    }
    g_variant_iter_free(updated);
    g_variant_iter_free(removed);
    host->propertyUpdates_.push_back(std::move(update));
  }
}

GDBusMessage* TestTrayHost::onMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                      gpointer data) {
  // Runs in GDBus's worker thread, so it touches nothing of the host but this shared record. The
  // message is returned unchanged on each path; returning null would drop it.
  Traffic& traffic = **static_cast<std::shared_ptr<Traffic>*>(data);
  const GDBusMessageType type = g_dbus_message_get_message_type(message);
  const char* member = g_dbus_message_get_member(message);
  std::lock_guard lock(traffic.mutex);
  if (!incoming) {
    const char* destination = g_dbus_message_get_destination(message);
    // Of what the host sends, only method calls to others are logged. Calls to the bus daemon,
    // such as match rules and name requests, would clutter the log, and the watcher's own replies
    // and signals are not logged either.
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && member &&
        g_strcmp0(destination, kBusDaemon) != 0) {
      // A reply carries the serial of its call but no member name, so the name is kept here until
      // the reply comes.
      traffic.calls[g_dbus_message_get_serial(message)] = member;
      traffic.log.push_back(std::string("call:") + member);
    }
    return message;
  }
  // Skips the bus daemon's replies and signals. Errors that the daemon itself gives for an absent
  // item are skipped too, so such a call shows as "call:" with no "error:" after it.
  if (g_strcmp0(g_dbus_message_get_sender(message), kBusDaemon) == 0) return message;
  switch (type) {
    case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
    case G_DBUS_MESSAGE_TYPE_ERROR: {
      // An answer to a call that was not logged is ignored. A match is erased, since a call gets
      // one answer.
      const auto it = traffic.calls.find(g_dbus_message_get_reply_serial(message));
      if (it == traffic.calls.end()) break;
      traffic.log.push_back((type == G_DBUS_MESSAGE_TYPE_ERROR ? "error:" : "reply:") + it->second);
      traffic.calls.erase(it);
      break;
    }
    case G_DBUS_MESSAGE_TYPE_SIGNAL:
      if (member) traffic.log.push_back(std::string("signal:") + member);
      break;
    // Calls that others make on this host, such as "called:RegisterStatusNotifierItem".
    case G_DBUS_MESSAGE_TYPE_METHOD_CALL:
      if (member) traffic.log.push_back(std::string("called:") + member);
      break;
    default:
      break;
  }
  return message;
}

std::vector<LayoutUpdate> TestTrayHost::layoutUpdates() const { return layoutUpdates_; }

std::vector<PropertiesUpdate> TestTrayHost::propertyUpdates() const { return propertyUpdates_; }

std::vector<std::string> TestTrayHost::traffic() const {
  // The worker thread may be adding entries, so the copy is made under the lock. A reply that has
  // reached its caller has already been through the filter and is in the log.
  std::lock_guard lock(traffic_->mutex);
  return traffic_->log;
}

// Starts a new stretch of observation. Registrations and the item list stay, and so do the serials
// of calls under way, so a reply that arrives after the clearing is still logged with its name.
void TestTrayHost::clearRecords() {
  layoutUpdates_.clear();
  propertyUpdates_.clear();
  std::lock_guard lock(traffic_->mutex);
  traffic_->log.clear();
}

}  // namespace kesh::test
