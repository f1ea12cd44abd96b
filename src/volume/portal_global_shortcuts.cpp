#include "volume/portal_global_shortcuts.h"

#include "desktop/gobject_ptr.h"
#include "desktop/main_context.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <map>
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
constexpr char kKGlobalAccelName[] = "org.kde.kglobalaccel";
constexpr char kKGlobalAccelComponent[] = "org.kde.kglobalaccel.Component";

// The session's handle token. Plasma's portal up to 6.2 names the shortcuts'
// component after it (behind the application id, where the portal knows one)
// and shows that name in its shortcut settings, so it reads as the product's
// name. Each session has a connection of its own, which keeps it unique.
constexpr char kSessionToken[] = "KeshVolume";

// A second Activated of a shortcut this soon after the first, with no
// Deactivated in between, is the key repeating. Plasma's first repeat comes
// after 600 ms; kglobalaccel's invokeShortcut sends Activated alone, so two
// invocations further apart are two presses.
constexpr auto kRepeatWindow = std::chrono::milliseconds(700);

// How long a portal that left the bus has to come back before it is asked
// anyway (the call starts it again where the bus can).
constexpr auto kPortalReturn = std::chrono::seconds(3);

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

// Errors that say that nobody answers for the name at all.
bool isNoService(const GError* e) {
  return g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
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

// The shortcuts as the portal takes them, a(sa{sv}) with a description and a
// preferred trigger each.
GVariant* shortcutList() {
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  for (const ShortcutSpec& s : kShortcuts) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(s.description));
    g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(s.trigger));
    g_variant_builder_add(&shortcuts, "(sa{sv})", std::string(s.id).c_str(), &props);
  }
  return g_variant_builder_end(&shortcuts);
}

// kglobalaccel's object path element for a component: every character
// outside [A-Za-z0-9_] becomes '_'.
std::string componentPathElement(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool plain =
        c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    out += plain ? c : '_';
  }
  return out;
}

class PortalGlobalShortcuts final : public PortalKeyTap {
 public:
  explicit PortalGlobalShortcuts(std::string appId) : appId_(std::move(appId)) {}
  ~PortalGlobalShortcuts() override {
    notice_.cancel();
    comeBack_.cancel();
    dropSession();
    dropConnection();
  }
  PortalGlobalShortcuts(const PortalGlobalShortcuts&) = delete;
  PortalGlobalShortcuts& operator=(const PortalGlobalShortcuts&) = delete;

  // Starts the exchange only the first time: after an answer, a new session
  // comes from askAgain() or from a restarted portal, never from the
  // reinstalling that each look at the keys does.
  bool install(Handler handler) override {
    if (stage_ == Stage::idle) begin();
    if (answer() == ShortcutsPortal::absent) return false;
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
    const bool none = stage_ == Stage::over && over_ != ShortcutsPortal::absent;
    if (stage_ != Stage::answered && !none) return keys;
    for (const ShortcutSpec& s : kShortcuts) {
      if (none || !bound_.contains(s.id) || held_.contains(s.id)) keys.push_back({s.key, s.fine});
    }
    return keys;
  }

  ShortcutsPortal answer() const override {
    switch (stage_) {
      case Stage::idle:
      case Stage::asking:
        return ShortcutsPortal::pending;
      case Stage::over:
        return over_;
      case Stage::answered:
        break;
    }
    if (bound_.empty()) return declined_ ? ShortcutsPortal::cancelled : ShortcutsPortal::unbound;
    const bool all = bound_.size() == kShortcuts.size();
    // A key that came through proves its own binding, not the others': keys
    // the desktop still holds are said until each of them comes too.
    if (!held_.empty()) return ShortcutsPortal::heldByDesktop;
    if (keyCame_) return all ? ShortcutsPortal::bound : ShortcutsPortal::partlyBound;
    return all ? ShortcutsPortal::granted : ShortcutsPortal::partlyBound;
  }

  void observeAnswer(std::function<void()> changed) override {
    observer_ = std::move(changed);
    reported_ = answer();
    notice_.cancel();
  }

  bool askAgain() override {
    switch (answer()) {
      case ShortcutsPortal::pending:
      case ShortcutsPortal::granted:
      case ShortcutsPortal::bound:
        return false;
      default:
        break;
    }
    if (noService_) return false;
    // Asked for by the user: what the desktop lists without a key is asked
    // for again too.
    forceBind_ = true;
    return begin();
  }

 private:
  enum class Stage {
    idle,      // nothing sent yet
    asking,    // a request is unanswered, or the portal is coming back
    answered,  // the session is open and the portal has said what it bound
    over,      // no session: the answer is over_
  };
  enum class RequestKind { createSession, listShortcuts, bindShortcuts, listAfterBind };

  bool begin();
  void dropSession();
  void dropConnection();
  void finish(ShortcutsPortal outcome);
  void fail(const GError* error);
  void warn(const std::string& text);
  void notify();
  void answered();
  bool needsBind() const;
  std::string nextToken() { return "kesh_volume_" + std::to_string(++tokens_); }
  void call(const char* interface, const char* method, GVariant* parameters,
            const GVariantType* replyType, GAsyncReadyCallback done);
  void startRequest(RequestKind kind, const char* method, GVariant* parameters,
                    const std::string& token);
  void subscribeResponse(const std::string& path);
  void createSession();
  void listShortcuts(RequestKind kind);
  void bindShortcuts();
  void sessionCreated(guint32 response, GVariant* results);
  void shortcutsBound(guint32 response, GVariant* results);
  void shortcutsListed(guint32 response, GVariant* results, bool afterBind);
  void takeShortcuts(GVariant* shortcuts);
  void sessionClosed();
  void portalOwnerChanged(std::string_view oldOwner, std::string_view newOwner);
  void askDesktop();
  void askComponent();
  void desktopAnswered(GVariant* infos);
  void deliver(const AuxKeyEvent& event);

  static void onRegistered(GObject* source, GAsyncResult* result, gpointer self);
  static void onRequestStarted(GObject* source, GAsyncResult* result, gpointer self);
  static void onComponent(GObject* source, GAsyncResult* result, gpointer self);
  static void onResponse(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                         const gchar*, GVariant* parameters, gpointer self);
  static void onShortcutSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* signal, GVariant* parameters, gpointer self);
  static void onSessionClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar*, GVariant*, gpointer self);
  static void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant* parameters, gpointer self);

  std::string appId_;
  Handler handler_;
  Stage stage_ = Stage::idle;
  ShortcutsPortal over_ = ShortcutsPortal::absent;
  // Nobody answers for the portal's name: there is nothing to ask again
  // until it appears.
  bool noService_ = false;
  // What has been said to the user about the current answer.
  bool warned_ = false;
  // Bind even what the desktop already lists without a key (asked again).
  bool forceBind_ = false;
  // The user declined the bind.
  bool declined_ = false;
  // A key has come through this session.
  bool keyCame_ = false;
  // The portal left the bus while we had asked or been answered.
  bool lost_ = false;

  std::function<void()> observer_;
  ShortcutsPortal reported_ = ShortcutsPortal::pending;
  desktop::Source notice_;
  desktop::Source comeBack_;

  // The tap's own connection, one per session: the portal associates the
  // application id with the first call of a connection, and the shared one
  // has been used by the toolkit long before. Closing it also ends
  // everything the portal holds for the tap. It is kept after an answer, to
  // see the portal come back.
  GObjectPtr<GDBusConnection> connection_;
  // Cancelled when the session is dropped; callbacks of cancelled calls do
  // not touch the tap.
  GObjectPtr<GCancellable> cancellable_;
  std::string sender_;  // the connection's unique name as request paths spell it
  unsigned tokens_ = 0;
  Subscription owner_;

  RequestKind requestKind_ = RequestKind::createSession;
  std::string requestPath_;
  Subscription response_;

  std::string session_;
  Subscription activated_;
  Subscription deactivated_;
  Subscription changed_;
  Subscription closed_;

  std::set<std::string, std::less<>> listed_;  // ours the portal lists, with a key or not
  std::set<std::string, std::less<>> bound_;   // ours the portal lists with a key
  std::set<std::string, std::less<>> held_;    // bound, but the desktop gave the key to another
  std::set<std::string, std::less<>> proven_;  // ours that have come through this session
  std::size_t component_ = 0;                  // the kglobalaccel component name being tried
  std::set<std::string, std::less<>> down_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> lastPress_;
};

bool PortalGlobalShortcuts::begin() {
  dropSession();
  dropConnection();
  comeBack_.cancel();
  stage_ = Stage::asking;
  warned_ = false;
  declined_ = false;
  lost_ = false;
  noService_ = false;
  notify();

  GError* raw = nullptr;
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (address) {
    // A local socket: connecting does not keep the main loop waiting.
    connection_ = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    error.reset(raw);
  }
  if (!connection_) {
    warn(std::string("cannot reach the session bus: ") + error->message);
    noService_ = true;
    finish(ShortcutsPortal::absent);
    return false;
  }
  g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
  cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  std::string unique = g_dbus_connection_get_unique_name(connection_.get());
  sender_.clear();
  for (char c : unique.substr(unique.starts_with(':') ? 1 : 0)) sender_ += c == '.' ? '_' : c;

  owner_ = Subscription(connection_.get(),
                        g_dbus_connection_signal_subscribe(
                            connection_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus",
                            "NameOwnerChanged", "/org/freedesktop/DBus", kPortalName,
                            G_DBUS_SIGNAL_FLAGS_NONE, &onOwnerChanged, this, nullptr));

  // Portals from 1.19.4 want a host program's id before its first call;
  // older ones have no registry, which changes nothing.
  call(kRegistryInterface, "Register", g_variant_new("(sa{sv})", appId_.c_str(), nullptr), nullptr,
       &PortalGlobalShortcuts::onRegistered);
  return true;
}

// Forgets the portal's session (telling the portal, where it is still open)
// and everything it said; the connection stays.
void PortalGlobalShortcuts::dropSession() {
  if (cancellable_) {
    g_cancellable_cancel(cancellable_.get());
    cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  }
  response_.reset();
  requestPath_.clear();
  activated_.reset();
  deactivated_.reset();
  changed_.reset();
  closed_.reset();
  if (connection_ && !session_.empty()) {
    // No reply wanted: closing the connection later ends the session at the
    // portal anyway, this only says it first.
    g_dbus_connection_call(connection_.get(), kPortalName, session_.c_str(), kSessionInterface,
                           "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                           nullptr, nullptr);
  }
  session_.clear();
  listed_.clear();
  bound_.clear();
  held_.clear();
  proven_.clear();
  down_.clear();
  lastPress_.clear();
  keyCame_ = false;
}

void PortalGlobalShortcuts::dropConnection() {
  owner_.reset();
  if (cancellable_) g_cancellable_cancel(cancellable_.get());
  cancellable_.reset();
  if (connection_) {
    // Closing takes precedence over queued messages: write them out first
    // (a local socket, so this does not wait on the portal).
    g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
    g_dbus_connection_close(connection_.get(), nullptr, nullptr, nullptr);
  }
  connection_.reset();
}

void PortalGlobalShortcuts::finish(ShortcutsPortal outcome) {
  dropSession();
  stage_ = Stage::over;
  over_ = outcome;
  forceBind_ = false;
  notify();
}

void PortalGlobalShortcuts::fail(const GError* error) {
  if (!isMissing(error)) warn(error->message);
  noService_ = isNoService(error);
  finish(ShortcutsPortal::absent);
}

void PortalGlobalShortcuts::warn(const std::string& text) {
  if (!std::exchange(warned_, true)) g_warning("GlobalShortcuts portal: %s", text.c_str());
}

// The observer hears of a change at the next turn of the main loop, once,
// whatever the calls that made it.
void PortalGlobalShortcuts::notify() {
  if (!observer_ || notice_.active() || answer() == reported_) return;
  notice_ = desktop::addIdle([this] {
    notice_.cancel();
    const ShortcutsPortal now = answer();
    if (now == reported_ || !observer_) return;
    reported_ = now;
    // A copy: the observer may replace itself.
    std::function<void()> observer = observer_;
    observer();
  });
}

void PortalGlobalShortcuts::answered() {
  stage_ = Stage::answered;
  forceBind_ = false;
  notify();
  askDesktop();
}

// A bind is what makes Plasma 5.27 open its shortcut settings, and Plasma 6
// and GNOME ask the user: only for shortcuts the desktop does not know yet,
// or when the user asked again.
bool PortalGlobalShortcuts::needsBind() const {
  return forceBind_ ? bound_.size() < kShortcuts.size() : listed_.size() < kShortcuts.size();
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
  self->createSession();
}

// The shortcuts go with the session already: Plasma's portal up to 6.0.1
// binds only those, and ignores the list of BindShortcuts.
void PortalGlobalShortcuts::createSession() {
  const std::string token = nextToken();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token",
                        g_variant_new_string(kSessionToken));
  g_variant_builder_add(&options, "{sv}", "shortcuts", shortcutList());
  startRequest(RequestKind::createSession, "CreateSession", g_variant_new("(a{sv})", &options),
               token);
}

void PortalGlobalShortcuts::listShortcuts(RequestKind kind) {
  const std::string token = nextToken();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  startRequest(kind, "ListShortcuts", g_variant_new("(oa{sv})", session_.c_str(), &options), token);
}

// Every shortcut, also those already bound: Plasma 6 forgets the ones a bind
// leaves out.
void PortalGlobalShortcuts::bindShortcuts() {
  const std::string token = nextToken();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // No parent window: the program may have none shown, and the portal then
  // places its dialog by itself.
  startRequest(RequestKind::bindShortcuts, "BindShortcuts",
               g_variant_new("(o@a(sa{sv})sa{sv})", session_.c_str(), shortcutList(), "", &options),
               token);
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
    case RequestKind::listShortcuts:
      self->shortcutsListed(response, results.get(), false);
      break;
    case RequestKind::bindShortcuts:
      self->shortcutsBound(response, results.get());
      break;
    case RequestKind::listAfterBind:
      self->shortcutsListed(response, results.get(), true);
      break;
  }
}

void PortalGlobalShortcuts::sessionCreated(guint32 response, GVariant* results) {
  if (response == 1) {
    finish(ShortcutsPortal::cancelled);
    return;
  }
  // The handle is documented as a string; an object path is taken as well.
  GVariantPtr handle(response == 0 ? g_variant_lookup_value(results, "session_handle", nullptr)
                                   : nullptr);
  const bool usable = handle &&
                      (g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
                       g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH)) &&
                      g_variant_is_object_path(g_variant_get_string(handle.get(), nullptr));
  if (!usable) {
    warn("no session (response " + std::to_string(response) + ")");
    finish(ShortcutsPortal::absent);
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

  // Plasma 5.27 answers with what it bound from the session's options.
  GVariantPtr shortcuts(g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
  if (shortcuts) takeShortcuts(shortcuts.get());
  if (bound_.size() == kShortcuts.size()) {
    answered();
    return;
  }
  listShortcuts(RequestKind::listShortcuts);
}

void PortalGlobalShortcuts::shortcutsListed(guint32 response, GVariant* results, bool afterBind) {
  GVariantPtr shortcuts(
      response == 0 ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))
                    : nullptr);
  if (shortcuts) takeShortcuts(shortcuts.get());
  if (!afterBind && needsBind()) {
    bindShortcuts();
    return;
  }
  answered();
}

void PortalGlobalShortcuts::shortcutsBound(guint32 response, GVariant* results) {
  if (response == 0) {
    GVariantPtr shortcuts(
        g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
    if (!shortcuts) {
      // Plasma answers a confirmed dialog without the list: ask for it.
      listShortcuts(RequestKind::listAfterBind);
      return;
    }
    takeShortcuts(shortcuts.get());
    answered();
    return;
  }
  if (response == 1) {
    // Declined: the session stays, so keys the user assigns later in the
    // desktop's shortcut settings still arrive (ShortcutsChanged).
    declined_ = true;
    answered();
    return;
  }
  warn("the shortcuts were not bound (response " + std::to_string(response) + ")");
  finish(ShortcutsPortal::absent);
}

// A shortcut counts as bound when the portal lists it with a trigger, or
// lists it without saying (the list is "the shortcuts which were bound").
// An empty trigger is a shortcut the user has yet to give a key, as Plasma
// and Hyprland report it.
void PortalGlobalShortcuts::takeShortcuts(GVariant* shortcuts) {
  listed_.clear();
  bound_.clear();
  GVariantIter iter;
  g_variant_iter_init(&iter, shortcuts);
  const gchar* id = nullptr;
  GVariant* rawProps = nullptr;
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &rawProps)) {
    GVariantPtr props(rawProps);
    if (!findShortcut(id)) continue;
    listed_.emplace(id);
    const gchar* trigger = nullptr;
    const bool hasTrigger = g_variant_lookup(props.get(), "trigger_description", "&s", &trigger);
    if (!hasTrigger || *trigger) bound_.emplace(id);
  }
  std::erase_if(held_, [this](const std::string& id) { return !bound_.contains(id); });
}

// Plasma 5.27's portal reports the trigger it asked kglobalaccel for, also
// when kglobalaccel kept the key for another component (Plasma's own volume
// handling). Where kglobalaccel is on the bus, its component says which keys
// are really ours. The portal names the component after the application id
// it found and the session token, in a way that depends on its version.
void PortalGlobalShortcuts::askDesktop() {
  if (bound_.empty() || keyCame_ || !connection_) return;
  component_ = 0;
  askComponent();
}

void PortalGlobalShortcuts::askComponent() {
  // 5.27 to 6.2 without and with an application id, then 6.3 on.
  std::vector<std::string> names = {kSessionToken};
  if (!appId_.empty()) names.insert(names.end(), {appId_ + kSessionToken, appId_});
  names.push_back(std::string("token_") + kSessionToken);
  if (component_ >= names.size()) return;
  const std::string path = "/component/" + componentPathElement(names[component_]);
  // Not started for the question: a desktop without it has nothing to say.
  g_dbus_connection_call(connection_.get(), kKGlobalAccelName, path.c_str(), kKGlobalAccelComponent,
                         "allShortcutInfos", nullptr, G_VARIANT_TYPE("(a(ssssssaiai))"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, cancellable_.get(),
                         &PortalGlobalShortcuts::onComponent, this);
}

void PortalGlobalShortcuts::onComponent(GObject* source, GAsyncResult* result, gpointer data) {
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
  GErrorPtr error(raw);
  if (error && isCancelled(error.get())) return;
  auto* self = static_cast<PortalGlobalShortcuts*>(data);
  if (error) {
    // No such component: try the next name. Anything else (no kglobalaccel)
    // leaves the portal's word standing.
    if (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
        g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
      ++self->component_;
      self->askComponent();
    }
    return;
  }
  GVariantPtr infos(g_variant_get_child_value(reply.get(), 0));
  self->desktopAnswered(infos.get());
}

// a(ssssssaiai): action id, its name, the component's id and name, the
// context's id and name, the active keys, the default keys. A key that
// kglobalaccel refused is an empty active list, or a 0 in it.
void PortalGlobalShortcuts::desktopAnswered(GVariant* infos) {
  std::set<std::string, std::less<>> held;
  bool ours = false;
  GVariantIter iter;
  g_variant_iter_init(&iter, infos);
  GVariant* rawInfo = nullptr;
  while ((rawInfo = g_variant_iter_next_value(&iter))) {
    GVariantPtr info(rawInfo);
    GVariantPtr idValue(g_variant_get_child_value(info.get(), 0));
    const std::string id = g_variant_get_string(idValue.get(), nullptr);
    if (!findShortcut(id)) continue;
    ours = true;
    GVariantPtr keys(g_variant_get_child_value(info.get(), 6));
    gsize count = 0;
    const auto* codes =
        static_cast<const gint32*>(g_variant_get_fixed_array(keys.get(), &count, sizeof(gint32)));
    const bool active = std::any_of(codes, codes + count, [](gint32 k) { return k != 0; });
    if (!active && bound_.contains(id)) held.insert(id);
  }
  if (!ours) {
    // A component of another name, or one left from an older session.
    ++component_;
    askComponent();
    return;
  }
  // A key that came through meanwhile proves its own binding.
  std::erase_if(held, [this](const std::string& id) { return proven_.contains(id); });
  held_ = std::move(held);
  notify();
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
    if (self->session_ != session) return;
    self->takeShortcuts(shortcuts.get());
    self->notify();
    // Keys freed in the desktop's settings come to us now.
    if (self->stage_ == Stage::answered) self->askDesktop();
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
    // Every Activated is a press, unless it follows one of the same key
    // closely with no release between: the key repeating.
    const auto now = std::chrono::steady_clock::now();
    const auto last = self->lastPress_.find(std::string_view(id));
    const bool repeat = self->down_.contains(std::string_view(id)) &&
                        last != self->lastPress_.end() && now - last->second < kRepeatWindow;
    self->lastPress_.insert_or_assign(std::string(id), now);
    self->down_.emplace(id);
    self->proven_.emplace(id);
    const auto heldIt = self->held_.find(std::string_view(id));
    const bool wasHeld = heldIt != self->held_.end();
    if (wasHeld) self->held_.erase(heldIt);
    if (!std::exchange(self->keyCame_, true) || wasHeld) self->notify();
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
  finish(ShortcutsPortal::closed);
}

void PortalGlobalShortcuts::onOwnerChanged(GDBusConnection*, const gchar*, const gchar*,
                                           const gchar*, const gchar*, GVariant* parameters,
                                           gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const gchar* name = nullptr;
  const gchar* oldOwner = nullptr;
  const gchar* newOwner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
  if (std::string_view(name) != kPortalName) return;
  static_cast<PortalGlobalShortcuts*>(data)->portalOwnerChanged(oldOwner, newOwner);
}

// A portal that restarts has forgotten the session. The new one gets a new
// session, bound without a bind where the desktop still has the shortcuts,
// so no settings window opens.
void PortalGlobalShortcuts::portalOwnerChanged(std::string_view oldOwner,
                                               std::string_view newOwner) {
  if (newOwner.empty()) {
    if (stage_ == Stage::over) return;  // the answer stands until a portal is back
    dropSession();
    stage_ = Stage::asking;
    lost_ = true;
    comeBack_ = desktop::addOnce(kPortalReturn, [this] {
      forceBind_ = false;
      begin();
    });
    notify();
    return;
  }
  // The first call started the portal: that is the portal being asked.
  if (stage_ == Stage::asking && !lost_ && oldOwner.empty()) return;
  forceBind_ = false;
  begin();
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
