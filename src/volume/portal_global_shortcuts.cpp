#include "volume/portal_global_shortcuts.h"

#include "desktop/gobject_ptr.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <utility>

namespace kesh {
namespace {

using desktop::GCharPtr;
using desktop::GErrorPtr;
using desktop::GObjectPtr;
using desktop::GVariantPtr;

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kShortcutsInterface[] = "org.freedesktop.portal.GlobalShortcuts";
constexpr char kRequestInterface[] = "org.freedesktop.portal.Request";
constexpr char kSessionInterface[] = "org.freedesktop.portal.Session";
constexpr char kRegistryInterface[] = "org.freedesktop.host.portal.Registry";

// The shortcuts asked for. The ids are the application's action names, so a
// compositor that binds portal shortcuts by id (Hyprland's `global`) names
// the same thing as the command-line client.
struct ShortcutSpec {
  std::string_view id;
  VolumeKey key;
  bool fine;
  const char* description;
  const char* trigger;  // in the XDG shortcuts notation
};
constexpr std::array<ShortcutSpec, 5> kShortcuts = {{
    {"volume-up", VolumeKey::up, false, "调高音量", "XF86AudioRaiseVolume"},
    {"volume-down", VolumeKey::down, false, "调低音量", "XF86AudioLowerVolume"},
    {"mute", VolumeKey::mute, false, "静音或取消静音", "XF86AudioMute"},
    {"volume-up-fine", VolumeKey::up, true, "小幅调高音量", "SHIFT+ALT+XF86AudioRaiseVolume"},
    {"volume-down-fine", VolumeKey::down, true, "小幅调低音量", "SHIFT+ALT+XF86AudioLowerVolume"},
}};

const ShortcutSpec* findShortcut(std::string_view id) {
  auto it = std::find_if(kShortcuts.begin(), kShortcuts.end(),
                         [id](const ShortcutSpec& s) { return s.id == id; });
  return it == kShortcuts.end() ? nullptr : &*it;
}

// Errors that only say that the bus or the portal lacks what was asked for.
bool isMissing(const GError* e) {
  static constexpr std::array kCodes = {
      G_DBUS_ERROR_SERVICE_UNKNOWN,   G_DBUS_ERROR_NAME_HAS_NO_OWNER, G_DBUS_ERROR_UNKNOWN_METHOD,
      G_DBUS_ERROR_UNKNOWN_INTERFACE, G_DBUS_ERROR_UNKNOWN_OBJECT,    G_DBUS_ERROR_UNKNOWN_PROPERTY,
  };
  return std::any_of(kCodes.begin(), kCodes.end(),
                     [e](GDBusError code) { return g_error_matches(e, G_DBUS_ERROR, code); });
}

bool isCancelled(const GError* e) { return g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

// A signal subscription, undone when the owner lets it go.
class Subscription {
 public:
  Subscription() = default;
  Subscription(GDBusConnection* connection, guint id) : connection_(connection), id_(id) {}
  Subscription(Subscription&& o) noexcept
      : connection_(std::exchange(o.connection_, nullptr)), id_(std::exchange(o.id_, 0)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      connection_ = std::exchange(o.connection_, nullptr);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    // GDBus drops signals still queued for a subscription once it is undone.
    if (connection_ && id_) g_dbus_connection_signal_unsubscribe(connection_, id_);
    connection_ = nullptr;
    id_ = 0;
  }

 private:
  GDBusConnection* connection_ = nullptr;
  guint id_ = 0;
};

class PortalGlobalShortcuts final : public PortalKeyTap {
 public:
  explicit PortalGlobalShortcuts(std::string appId) : appId_(std::move(appId)) {}
  ~PortalGlobalShortcuts() override { endSession(); }
  PortalGlobalShortcuts(const PortalGlobalShortcuts&) = delete;
  PortalGlobalShortcuts& operator=(const PortalGlobalShortcuts&) = delete;

  bool install(Handler handler) override {
    if (!working() && !begin()) return false;
    handler_ = std::move(handler);
    return true;
  }

  void remove() override {
    handler_ = nullptr;
    down_.clear();
  }

  bool enabled() const override { return handler_ && stage_ == Stage::answered && !bound_.empty(); }

  std::vector<VolumeShortcut> unboundKeys() const override {
    std::vector<VolumeShortcut> keys;
    if (stage_ != Stage::answered && stage_ != Stage::closed) return keys;
    for (const ShortcutSpec& s : kShortcuts) {
      if (!bound_.contains(s.id)) keys.push_back({s.key, s.fine});
    }
    return keys;
  }

  ShortcutsPortal answer() const override {
    switch (stage_) {
      case Stage::idle:
      case Stage::starting:
      case Stage::binding:
        return ShortcutsPortal::pending;
      case Stage::answered:
        if (bound_.empty()) return ShortcutsPortal::unbound;
        return bound_.size() == kShortcuts.size() ? ShortcutsPortal::bound
                                                  : ShortcutsPortal::partlyBound;
      case Stage::closed:
        return ShortcutsPortal::closed;
      case Stage::absent:
        break;
    }
    return ShortcutsPortal::absent;
  }

 private:
  enum class Stage {
    idle,      // nothing sent yet
    starting,  // registering and creating the session
    binding,   // the session is open; the bind (or the list after it) is unanswered
    answered,  // the session is open and the portal has said what it bound
    closed,    // the portal ended the session
    absent,    // no working portal answered
  };
  enum class RequestKind { createSession, bindShortcuts, listShortcuts };

  // A session is open or on its way; a new install() joins it rather than
  // asking the user again (a session binds its shortcuts once).
  bool working() const {
    return stage_ == Stage::starting || stage_ == Stage::binding || stage_ == Stage::answered;
  }

  bool begin();
  void endSession();
  void fail(const GError* error);
  std::string nextToken() { return "kesh_volume_" + std::to_string(++tokens_); }
  void call(const char* interface, const char* method, GVariant* parameters,
            const GVariantType* replyType, GAsyncReadyCallback done);
  void startRequest(RequestKind kind, const char* method, GVariant* parameters,
                    const std::string& token);
  void subscribeResponse(const std::string& path);
  void sessionCreated(guint32 response, GVariant* results);
  void shortcutsBound(guint32 response, GVariant* results);
  void shortcutsListed(guint32 response, GVariant* results);
  void takeShortcuts(GVariant* shortcuts);
  void sessionClosed();
  void deliver(const AuxKeyEvent& event);

  static void onRegistered(GObject* source, GAsyncResult* result, gpointer self);
  static void onRequestStarted(GObject* source, GAsyncResult* result, gpointer self);
  static void onResponse(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                         const gchar*, GVariant* parameters, gpointer self);
  static void onShortcutSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* signal, GVariant* parameters, gpointer self);
  static void onSessionClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar*, GVariant*, gpointer self);

  std::string appId_;
  Handler handler_;
  Stage stage_ = Stage::idle;
  // The tap's own connection: the portal associates the application id with
  // the first call of a connection, and the shared one has been used by the
  // toolkit long before. Closing it also ends everything the portal holds
  // for the tap.
  GObjectPtr<GDBusConnection> connection_;
  // Cancelled when the session is dropped; callbacks of cancelled calls do
  // not touch the tap.
  GObjectPtr<GCancellable> cancellable_;
  std::string sender_;  // the connection's unique name as request paths spell it
  unsigned tokens_ = 0;

  RequestKind requestKind_ = RequestKind::createSession;
  std::string requestPath_;
  Subscription response_;

  std::string session_;
  Subscription activated_;
  Subscription deactivated_;
  Subscription changed_;
  Subscription closed_;

  std::set<std::string, std::less<>> bound_;
  std::set<std::string, std::less<>> down_;
};

bool PortalGlobalShortcuts::begin() {
  endSession();
  GError* raw = nullptr;
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (!address) {
    g_warning("GlobalShortcuts portal: no session bus: %s", error->message);
    return false;
  }
  // A local socket: connecting does not keep the main loop waiting.
  connection_ = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  error.reset(raw);
  if (!connection_) {
    g_warning("GlobalShortcuts portal: cannot connect to the session bus: %s", error->message);
    return false;
  }
  g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
  cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  std::string unique = g_dbus_connection_get_unique_name(connection_.get());
  sender_.clear();
  for (char c : unique.substr(unique.starts_with(':') ? 1 : 0)) sender_ += c == '.' ? '_' : c;
  stage_ = Stage::starting;

  // Portals from 1.19.4 want a host program's id before its first call;
  // older ones have no registry, which changes nothing.
  call(kRegistryInterface, "Register", g_variant_new("(sa{sv})", appId_.c_str(), nullptr), nullptr,
       &PortalGlobalShortcuts::onRegistered);
  return true;
}

void PortalGlobalShortcuts::endSession() {
  if (cancellable_) g_cancellable_cancel(cancellable_.get());
  response_.reset();
  activated_.reset();
  deactivated_.reset();
  changed_.reset();
  closed_.reset();
  if (connection_) {
    if (!session_.empty()) {
      // No reply wanted: closing the connection right after ends the session
      // at the portal anyway, this only says it first.
      g_dbus_connection_call(connection_.get(), kPortalName, session_.c_str(), kSessionInterface,
                             "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                             nullptr, nullptr);
    }
    // Closing takes precedence over queued messages: write them out first
    // (a local socket, so this does not wait on the portal).
    g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
    g_dbus_connection_close(connection_.get(), nullptr, nullptr, nullptr);
  }
  connection_.reset();
  cancellable_.reset();
  session_.clear();
  requestPath_.clear();
  bound_.clear();
  down_.clear();
  stage_ = Stage::idle;
}

void PortalGlobalShortcuts::fail(const GError* error) {
  if (!isMissing(error)) g_warning("GlobalShortcuts portal: %s", error->message);
  endSession();
  stage_ = Stage::absent;
}

void PortalGlobalShortcuts::call(const char* interface, const char* method, GVariant* parameters,
                                 const GVariantType* replyType, GAsyncReadyCallback done) {
  g_dbus_connection_call(connection_.get(), kPortalName, kPortalPath, interface, method, parameters,
                         replyType, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(), done, this);
}

void PortalGlobalShortcuts::onRegistered(GObject* source, GAsyncResult* result, gpointer data) {
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
  GErrorPtr error(raw);
  if (error && isCancelled(error.get())) return;
  auto* self = static_cast<PortalGlobalShortcuts*>(data);
  // A registry that refuses is no reason not to try: the portal then uses
  // whatever id it finds for the program by itself.
  if (error && !isMissing(error.get()))
    g_message("GlobalShortcuts portal: registering %s: %s", self->appId_.c_str(), error->message);

  const std::string token = self->nextToken();
  const std::string sessionToken = self->nextToken();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token",
                        g_variant_new_string(sessionToken.c_str()));
  self->startRequest(RequestKind::createSession, "CreateSession",
                     g_variant_new("(a{sv})", &options), token);
}

// The Request/Response pattern: the answer comes as a Response signal on the
// request's object, whose path is known before the call, so the subscription
// is made first and no answer can slip by.
void PortalGlobalShortcuts::startRequest(RequestKind kind, const char* method, GVariant* parameters,
                                         const std::string& token) {
  requestKind_ = kind;
  subscribeResponse(std::string(kPortalPath) + "/request/" + sender_ + "/" + token);
  call(kShortcutsInterface, method, parameters, G_VARIANT_TYPE("(o)"),
       &PortalGlobalShortcuts::onRequestStarted);
}

void PortalGlobalShortcuts::subscribeResponse(const std::string& path) {
  requestPath_ = path;
  response_ = Subscription(
      connection_.get(),
      g_dbus_connection_signal_subscribe(
          connection_.get(), kPortalName, kRequestInterface, "Response", path.c_str(), nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, &PortalGlobalShortcuts::onResponse, this, nullptr));
}

void PortalGlobalShortcuts::onRequestStarted(GObject* source, GAsyncResult* result, gpointer data) {
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
  GErrorPtr error(raw);
  if (error && isCancelled(error.get())) return;
  auto* self = static_cast<PortalGlobalShortcuts*>(data);
  if (error) {
    self->fail(error.get());
    return;
  }
  const gchar* handle = nullptr;
  g_variant_get(reply.get(), "(&o)", &handle);
  // Portals before 0.9 made up their own request path.
  if (self->requestPath_ != handle) self->subscribeResponse(handle);
}

void PortalGlobalShortcuts::onResponse(GDBusConnection*, const gchar*, const gchar* path,
                                       const gchar*, const gchar*, GVariant* parameters,
                                       gpointer data) {
  auto* self = static_cast<PortalGlobalShortcuts*>(data);
  if (self->requestPath_ != path || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
    return;
  guint32 response = 2;
  GVariant* raw = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response, &raw);
  GVariantPtr results(raw);
  self->requestPath_.clear();
  self->response_.reset();
  switch (self->requestKind_) {
    case RequestKind::createSession:
      self->sessionCreated(response, results.get());
      break;
    case RequestKind::bindShortcuts:
      self->shortcutsBound(response, results.get());
      break;
    case RequestKind::listShortcuts:
      self->shortcutsListed(response, results.get());
      break;
  }
}

void PortalGlobalShortcuts::sessionCreated(guint32 response, GVariant* results) {
  // The handle is documented as a string; an object path is taken as well.
  GVariantPtr handle(response == 0 ? g_variant_lookup_value(results, "session_handle", nullptr)
                                   : nullptr);
  const bool usable = handle &&
                      (g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
                       g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH)) &&
                      g_variant_is_object_path(g_variant_get_string(handle.get(), nullptr));
  if (!usable) {
    g_warning("GlobalShortcuts portal: no session (response %u)", response);
    endSession();
    stage_ = Stage::absent;
    return;
  }
  session_ = g_variant_get_string(handle.get(), nullptr);
  GDBusConnection* c = connection_.get();
  auto subscribe = [&](const char* interface, const char* member, const char* path,
                       GDBusSignalCallback callback) {
    return Subscription(
        c, g_dbus_connection_signal_subscribe(c, kPortalName, interface, member, path, nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr));
  };
  activated_ = subscribe(kShortcutsInterface, "Activated", kPortalPath, &onShortcutSignal);
  deactivated_ = subscribe(kShortcutsInterface, "Deactivated", kPortalPath, &onShortcutSignal);
  changed_ = subscribe(kShortcutsInterface, "ShortcutsChanged", kPortalPath, &onShortcutSignal);
  closed_ = subscribe(kSessionInterface, "Closed", session_.c_str(), &onSessionClosed);
  stage_ = Stage::binding;

  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  for (const ShortcutSpec& s : kShortcuts) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(s.description));
    g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(s.trigger));
    g_variant_builder_add(&shortcuts, "(sa{sv})", std::string(s.id).c_str(), &props);
  }
  const std::string token = nextToken();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // No parent window: the program may have none shown, and the portal then
  // places its dialog by itself.
  startRequest(RequestKind::bindShortcuts, "BindShortcuts",
               g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &shortcuts, "", &options),
               token);
}

void PortalGlobalShortcuts::shortcutsBound(guint32 response, GVariant* results) {
  if (response == 0) {
    GVariantPtr shortcuts(
        g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
    if (shortcuts) {
      takeShortcuts(shortcuts.get());
      stage_ = Stage::answered;
      return;
    }
    // Plasma answers a confirmed dialog without the list: ask for it.
    const std::string token = nextToken();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    startRequest(RequestKind::listShortcuts, "ListShortcuts",
                 g_variant_new("(oa{sv})", session_.c_str(), &options), token);
    return;
  }
  // Declined: the session stays, so keys the user assigns later in the
  // desktop's shortcut settings still arrive (ShortcutsChanged).
  bound_.clear();
  stage_ = Stage::answered;
}

void PortalGlobalShortcuts::shortcutsListed(guint32 response, GVariant* results) {
  GVariantPtr shortcuts(
      response == 0 ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))
                    : nullptr);
  if (shortcuts) {
    takeShortcuts(shortcuts.get());
  } else {
    bound_.clear();
  }
  stage_ = Stage::answered;
}

// A shortcut counts as bound when the portal lists it with a trigger, or
// lists it without saying (the list is "the shortcuts which were bound").
// An empty trigger is a shortcut the user has yet to give a key, as Plasma
// and Hyprland report it.
void PortalGlobalShortcuts::takeShortcuts(GVariant* shortcuts) {
  bound_.clear();
  GVariantIter iter;
  g_variant_iter_init(&iter, shortcuts);
  const gchar* id = nullptr;
  GVariant* rawProps = nullptr;
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &rawProps)) {
    GVariantPtr props(rawProps);
    const gchar* trigger = nullptr;
    const bool hasTrigger = g_variant_lookup(props.get(), "trigger_description", "&s", &trigger);
    if (findShortcut(id) && (!hasTrigger || *trigger)) bound_.emplace(id);
  }
}

void PortalGlobalShortcuts::onShortcutSignal(GDBusConnection*, const gchar*, const gchar*,
                                             const gchar*, const gchar* signal,
                                             GVariant* parameters, gpointer data) {
  auto* self = static_cast<PortalGlobalShortcuts*>(data);
  const std::string_view name = signal;
  if (name == "ShortcutsChanged") {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
    const gchar* session = nullptr;
    GVariant* raw = nullptr;
    g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &raw);
    GVariantPtr shortcuts(raw);
    if (self->session_ == session) self->takeShortcuts(shortcuts.get());
    return;
  }
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
  const gchar* session = nullptr;
  const gchar* id = nullptr;
  guint64 timestamp = 0;
  g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, &timestamp, nullptr);
  const ShortcutSpec* spec = findShortcut(id);
  if (self->session_ != session || !spec) return;
  const std::uint64_t modifiers = spec->fine ? aux_key::kShift | aux_key::kOption : 0;
  if (name == "Activated") {
    // A second activation without a release in between is the key repeating.
    const bool repeat = !self->down_.emplace(id).second;
    self->deliver(aux_key::make(rawValue(spec->key), aux_key::kDown, repeat, modifiers));
  } else {
    if (auto it = self->down_.find(std::string_view(id)); it != self->down_.end())
      self->down_.erase(it);
    self->deliver(aux_key::make(rawValue(spec->key), aux_key::kUp, false, modifiers));
  }
}

void PortalGlobalShortcuts::onSessionClosed(GDBusConnection*, const gchar*, const gchar*,
                                            const gchar*, const gchar*, GVariant*, gpointer data) {
  static_cast<PortalGlobalShortcuts*>(data)->sessionClosed();
}

void PortalGlobalShortcuts::sessionClosed() {
  // The portal has forgotten the session: there is nothing to close.
  session_.clear();
  endSession();
  stage_ = Stage::closed;
}

void PortalGlobalShortcuts::deliver(const AuxKeyEvent& event) {
  if (!handler_) return;
  // A copy: the handler may remove the tap while it runs.
  Handler handler = handler_;
  (void)handler(event);
}

}  // namespace

std::unique_ptr<PortalKeyTap> makePortalGlobalShortcutsTap(std::string appId) {
  return std::make_unique<PortalGlobalShortcuts>(std::move(appId));
}

std::optional<bool> globalShortcutsPortalPresent(std::chrono::milliseconds timeout) {
  GError* raw = nullptr;
  auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (!bus) return false;
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr, &raw));
  error.reset(raw);
  if (reply) return true;
  // GDBus answers a property of an interface that is not exported with
  // InvalidArgs; newer versions say UnknownInterface.
  if (isMissing(error.get()) ||
      g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS))
    return false;
  return std::nullopt;
}

}  // namespace kesh
