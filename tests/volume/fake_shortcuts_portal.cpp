/*
 * Plays the desktop's side of the global shortcuts portal on the session bus, with answers
 * scripted through behaviour_. connectToBus() exports the objects and claims the name;
 * onMethodCall() then logs a call, replies with a request handle and sends the outcome in a
 * Response signal. asked_ holds what the client requested and kept_ what the desktop retained, and
 * boundList() combines them into the list the client sees. Signals go to client_, the latest
 * caller, so a client must have made a call before a test can signal it. vanish() and appear()
 * imitate a portal restart, which asked_ and kept_ survive.
 */
#include "volume/fake_shortcuts_portal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace kesh::test {

namespace {

using desktop::GErrorPtr;
using desktop::GObjectPtr;
using desktop::GVariantPtr;

constexpr char kName[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";

// The order of the interfaces matters: the code registers them by index, 0 for GlobalShortcuts, 1
// for Registry and 2 for Session. GDBus checks incoming arguments against these signatures before
// calling the handler, which is why onMethodCall() can pick parameters by position.
constexpr char kXml[] = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="ShortcutsChanged">
      <arg type="o" name="session_handle"/>
      <arg type="a(sa{sv})" name="shortcuts"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed">
      <arg type="a{sv}" name="details"/>
    </signal>
  </interface>
</node>)xml";

// The sender's unique name as the portal spells it in object paths.
std::string pathElement(const std::string& sender) {
  // Drops the leading colon and turns dots into underscores, so ":1.42" becomes "1_42".
  std::string out;
  for (char c : sender.substr(sender.starts_with(':') ? 1 : 0)) out += c == '.' ? '_' : c;
  return out;
}

std::string token(GVariant* options, const char* key) {
  // The "&s" format borrows the text from options, and the returned std::string copies it. A
  // missing key, or one of another type, gives an empty token.
  const gchar* value = nullptr;
  return g_variant_lookup(options, key, "&s", &value) ? value : "";
}

}  // namespace

FakeShortcutsPortal::FakeShortcutsPortal(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
  // Must come before connectToBus(), which takes the interfaces from it. It is parsed once and
  // serves every later appear().
  nodeInfo_.reset(g_dbus_node_info_new_for_xml(kXml, nullptr));
  connectToBus();
}

void FakeShortcutsPortal::connectToBus() {
  // GLib wants a null error pointer on entry. Reusing raw keeps to that, because each failure
  // before the next call has already returned.
  GError* raw = nullptr;
  desktop::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (!address) {
    ADD_FAILURE() << "no session bus: " << error->message;
    return;
  }
  // g_bus_get_sync() would return a connection shared by the whole process. A separate one gives
  // the portal its own unique name and lets vanish() close it without cutting off a client in the
  // same process.
  bus_ = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  error.reset(raw);
  if (!bus_) {
    ADD_FAILURE() << "cannot connect: " << error->message;
    return;
  }
  // With exit-on-close set, GDBus would raise SIGTERM in the test process when the bus drops the
  // connection.
  g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);

  static const GDBusInterfaceVTable vtable = {
      &FakeShortcutsPortal::onMethodCall, &FakeShortcutsPortal::onGetProperty, nullptr, {}};
  // GDBus calls the handlers in the main context that is the thread's default at this point, so
  // that context must be iterated for the client to get answers.
  portalObject_ = g_dbus_connection_register_object(bus_.get(), kPath, nodeInfo_->interfaces[0],
                                                    &vtable, this, nullptr, nullptr);
  // Without this object GDBus itself answers Register with an error, and the call never reaches
  // calls_.
  if (behaviour_.registry) {
    registryObject_ = g_dbus_connection_register_object(bus_.get(), kPath, nodeInfo_->interfaces[1],
                                                        &vtable, this, nullptr, nullptr);
  }
  // The name is claimed after the objects are exported, so a client that reacts to the name
  // appearing finds the methods in place. Reply 1 means this connection now owns the name; result
  // stays 0 if the call itself fails.
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
  error.reset(raw);
  guint32 result = 0;
  if (reply) g_variant_get(reply.get(), "(u)", &result);
  if (result != 1) ADD_FAILURE() << "the portal's name is taken";
}

FakeShortcutsPortal::~FakeShortcutsPortal() { vanish(); }

// The destructor calls this too, so a second call must do nothing, which the null bus_ ensures.
// Objects are unregistered while the connection still exists. The client gets no Closed signal and
// can only notice that the name is gone.
void FakeShortcutsPortal::vanish() {
  if (!bus_) return;
  endSessionObject();
  if (registryObject_) g_dbus_connection_unregister_object(bus_.get(), registryObject_);
  if (portalObject_) g_dbus_connection_unregister_object(bus_.get(), portalObject_);
  registryObject_ = portalObject_ = 0;
  // Closing the connection gives the name back.
  g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
  bus_.reset();
  // A new portal process knows no caller and no request.
  callers_.clear();
  heldRequest_.clear();
}

// Expects vanish() to have run, since connectToBus() overwrites the object ids without
// unregistering the old ones. With callers_ emptied, the client may and should register again.
void FakeShortcutsPortal::appear() { connectToBus(); }

// Matches the logged name exactly; closing a session is logged as "Session.Close". Calls that were
// refused count as well.
int FakeShortcutsPortal::count(const std::string& call) const {
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
}

// The desktop keeps one entry per id; a new description or trigger replaces
// the old one.
void FakeShortcutsPortal::remember(GVariant* shortcuts) {
  // Shortcuts missing from the new list stay in asked_, and a replaced one keeps its place in the
  // order.
  GVariantIter iter;
  g_variant_iter_init(&iter, shortcuts);
  const gchar* id = nullptr;
  GVariant* rawProps = nullptr;
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &rawProps)) {
    // Each step of the iterator hands over a new reference to the properties, released here at the
    // end of the round. The description and trigger point into them, so Asked must take its copies
    // before that. A failed lookup leaves the empty default.
    GVariantPtr props(rawProps);
    const gchar* description = "";
    const gchar* trigger = "";
    g_variant_lookup(props.get(), "description", "&s", &description);
    g_variant_lookup(props.get(), "preferred_trigger", "&s", &trigger);
    Asked asked{id, description, trigger};
    auto it = std::find_if(asked_.begin(), asked_.end(),
                           [&](const Asked& a) { return a.id == asked.id; });
    if (it == asked_.end()) {
      asked_.push_back(std::move(asked));
    } else {
      *it = std::move(asked);
    }
  }
}

// The client can work out this path before calling and subscribe early. Sender ":1.42" with token
// "t1" gives "/org/freedesktop/portal/desktop/request/1_42/t1".
std::string FakeShortcutsPortal::requestPath(const std::string& sender, GVariant* options) const {
  return std::string(kPath) + "/request/" + pathElement(sender) + "/" +
         token(options, "handle_token");
}

// Takes over the floating reference of results, so callers pass a fresh variant and do not release
// it.
void FakeShortcutsPortal::respond(const std::string& requestPath, guint32 response,
                                  GVariant* results) {
  // Sent after the method's reply, on the same connection: the client sees
  // the request's handle first, as from the real portal.
  g_dbus_connection_emit_signal(bus_.get(), client_.c_str(), requestPath.c_str(),
                                "org.freedesktop.portal.Request", "Response",
                                g_variant_new("(u@a{sv})", response, results), nullptr);
}

GVariant* FakeShortcutsPortal::boundList() const {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  // An entry is listed only if it was asked for, was kept and, once binds is set, appears there
  // too. With "up" and "down" both kept and binds holding only "up", the list has just "up", with
  // the trigger from binds instead of the kept one.
  for (const Asked& a : asked_) {
    auto kept = kept_.find(a.id);
    if (kept == kept_.end()) continue;
    std::string trigger = kept->second;
    if (behaviour_.binds) {
      auto it = behaviour_.binds->find(a.id);
      if (it == behaviour_.binds->end()) continue;
      trigger = it->second;
    }
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "description",
                          g_variant_new_string(a.description.c_str()));
    g_variant_builder_add(&props, "{sv}", "trigger_description",
                          g_variant_new_string(trigger.c_str()));
    // For an a{sv} in the format GLib takes the builder's address and ends it itself, so props
    // needs no g_variant_builder_end().
    g_variant_builder_add(&list, "(sa{sv})", a.id.c_str(), &props);
  }
  return g_variant_builder_end(&list);
}

void FakeShortcutsPortal::onMethodCall(GDBusConnection*, const gchar* sender, const gchar* path,
                                       const gchar* interface, const gchar* method,
                                       GVariant* parameters, GDBusMethodInvocation* invocation,
                                       gpointer data) {
  auto* self = static_cast<FakeShortcutsPortal*>(data);
  const std::string name = method;
  // Reading the version property does not pass through here, so a client may do that and still
  // count as new when it calls Register.
  self->client_ = sender;
  // Like the real registry: a connection registers before any other call.
  const bool firstCall = self->callers_.insert(sender).second;

  if (name == "Register") {
    self->calls_.push_back(name);
    if (!firstCall) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed",
                                                 "already associated");
      return;
    }
    const gchar* id = nullptr;
    g_variant_get(parameters, "(&s@a{sv})", &id, nullptr);
    self->registeredId_ = id;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (std::string(interface) == "org.freedesktop.portal.Session") {
    self->calls_.push_back("Session.Close");
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The reply goes out first, and no Closed signal follows; that signal belongs to
    // closeSession(), where the desktop ends the session.
    if (self->session_ == path) self->endSessionObject();
    return;
  }

  self->calls_.push_back(name);
  if (name == "CreateSession") {
    GVariantPtr options(g_variant_get_child_value(parameters, 0));
    const std::string request = self->requestPath(sender, options.get());
    // A refusal still returns a handle and arrives as a Response with empty results. An earlier
    // session stays as it was.
    if (self->behaviour_.createResponse != 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
      self->respond(request, self->behaviour_.createResponse,
                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
      return;
    }
    // In this mode the shortcuts come with the session and are kept at once, with their preferred
    // triggers. A later BindShortcuts then changes neither asked_ nor kept_.
    if (self->behaviour_.readsCreateSession) {
      GVariantPtr shortcuts(
          g_variant_lookup_value(options.get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
      if (shortcuts) self->remember(shortcuts.get());
      for (const Asked& a : self->asked_) self->kept_[a.id] = a.preferredTrigger;
    }
    // Only one session exists at a time. The old object has to go before its id and path are
    // overwritten, or it could no longer be unregistered.
    self->endSessionObject();
    self->session_ = std::string(kPath) + "/session/" + pathElement(sender) + "/" +
                     token(options.get(), "session_handle_token");
    self->lastSession_ = self->session_;
    ++self->sessionsCreated_;
    static const GDBusInterfaceVTable sessionTable = {
        &FakeShortcutsPortal::onMethodCall, nullptr, nullptr, {}};
    // Exported before the handle is sent, so that a Close from the client finds its object.
    self->sessionObject_ = g_dbus_connection_register_object(
        self->bus_.get(), self->session_.c_str(), self->nodeInfo_->interfaces[2], &sessionTable,
        self, nullptr, nullptr);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "session_handle",
                          g_variant_new_string(self->session_.c_str()));
    if (self->behaviour_.listsInCreateSession)
      g_variant_builder_add(&results, "{sv}", "shortcuts", self->boundList());
    self->respond(request, 0, g_variant_builder_end(&results));
    return;
  }

  const gchar* session = nullptr;
  g_variant_get_child(parameters, 0, "&o", &session);
  // The options are the fourth argument of BindShortcuts but the second of ListShortcuts.
  GVariantPtr options(g_variant_get_child_value(parameters, name == "BindShortcuts" ? 3 : 1));
  const std::string request = self->requestPath(sender, options.get());
  // Once a session has ended session_ is empty, which no object path can equal, so late calls are
  // refused here. The refusal is a D-Bus error, with no Response after it.
  if (self->session_ != session) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.AccessDenied", "Invalid session");
    return;
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));

  if (name == "BindShortcuts") {
    GVariantPtr shortcuts(g_variant_get_child_value(parameters, 1));
    if (!self->behaviour_.readsCreateSession) self->remember(shortcuts.get());
    // Stored even when the answer follows at once, because answerBind() takes the path from here.
    // With holdBind the test calls answerBind() itself, and only the latest bind can be answered.
    self->heldRequest_ = request;
    if (!self->behaviour_.holdBind) self->answerBind();
    return;
  }
  // ListShortcuts
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&results, "{sv}", "shortcuts", self->boundList());
  self->respond(request, 0, g_variant_builder_end(&results));
}

GVariant* FakeShortcutsPortal::onGetProperty(GDBusConnection*, const gchar*, const gchar*,
                                             const gchar*, const gchar*, GError**, gpointer) {
  // The XML declares no property but version, so both interfaces report version 1.
  return g_variant_new_uint32(1);
}

void FakeShortcutsPortal::answerBind() {
  // Emptying the held path means one bind gets one answer; another call without a new bind fails
  // the test.
  const std::string request = std::exchange(heldRequest_, {});
  if (request.empty()) {
    ADD_FAILURE() << "no bind to answer";
    return;
  }
  // What the desktop keeps: the shortcuts with their keys when confirmed,
  // new ones without a key when declined (as Plasma 6 does, so that it does
  // not ask at the next start), nothing when it failed.
  if (!behaviour_.readsCreateSession && behaviour_.bindResponse < 2) {
    for (const Asked& a : asked_) {
      if (behaviour_.bindResponse == 0) {
        kept_[a.id] = a.preferredTrigger;
      } else {
        // Adds an empty trigger only for ids not yet kept. If "up" already has a key and "down" is
        // new, declining leaves the key of "up" and stores "down" without one.
        kept_.try_emplace(a.id);
      }
    }
  }
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  // With listAfterBind the successful answer carries no shortcuts, so the client has to call
  // ListShortcuts to learn them.
  if (behaviour_.bindResponse == 0 && !behaviour_.listAfterBind)
    g_variant_builder_add(&results, "{sv}", "shortcuts", boundList());
  respond(request, behaviour_.bindResponse, g_variant_builder_end(&results));
}

// Without a session argument the latest one is used, even if it has since closed, so a test can
// send a stale activation. A session must have been created at some point, because an empty string
// is not a valid object path. Nothing checks that the id is bound.
void FakeShortcutsPortal::activate(const std::string& id, const std::string& session) {
  g_dbus_connection_emit_signal(
      bus_.get(), client_.c_str(), kPath, "org.freedesktop.portal.GlobalShortcuts", "Activated",
      g_variant_new("(ost@a{sv})", (session.empty() ? lastSession_ : session).c_str(), id.c_str(),
                    guint64{1000}, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
      nullptr);
}

void FakeShortcutsPortal::deactivate(const std::string& id) {
  // The fixed timestamp 1100 places the release after the 1000 that activate() sends.
  g_dbus_connection_emit_signal(
      bus_.get(), client_.c_str(), kPath, "org.freedesktop.portal.GlobalShortcuts", "Deactivated",
      g_variant_new("(ost@a{sv})", lastSession_.c_str(), id.c_str(), guint64{1100},
                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
      nullptr);
}

void FakeShortcutsPortal::changeShortcuts(const std::map<std::string, std::string>& binds) {
  // Set before boundList() runs, so the signal carries the new triggers. It replaces the whole map
  // and stays in force for later lists; ids left out are no longer listed. The signal needs an
  // open session for its path.
  behaviour_.binds = binds;
  g_dbus_connection_emit_signal(
      bus_.get(), client_.c_str(), kPath, "org.freedesktop.portal.GlobalShortcuts",
      "ShortcutsChanged", g_variant_new("(o@a(sa{sv}))", session_.c_str(), boundList()), nullptr);
}

void FakeShortcutsPortal::closeSession() {
  // The signal is sent from the session's own path, so it must go out before endSessionObject()
  // clears session_.
  g_dbus_connection_emit_signal(
      bus_.get(), client_.c_str(), session_.c_str(), "org.freedesktop.portal.Session", "Closed",
      g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr);
  endSessionObject();
}

void FakeShortcutsPortal::endSessionObject() {
  // Zeroing the id lets this run again without effect. lastSession_ is left alone for activate()
  // and deactivate().
  if (sessionObject_) g_dbus_connection_unregister_object(bus_.get(), sessionObject_);
  sessionObject_ = 0;
  session_.clear();
}

}  // namespace kesh::test
