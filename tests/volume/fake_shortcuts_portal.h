// A stand-in for the desktop portal's GlobalShortcuts interface and its host
// registry on the session bus: it owns org.freedesktop.portal.Desktop through a
// connection of its own, answers CreateSession, BindShortcuts and
// ListShortcuts through Request objects and Response signals as the portal
// does, records what it was asked, and sends Activated, Deactivated,
// ShortcutsChanged and Session.Closed on demand. It can leave the bus and come
// back on a new connection, as a restarted portal does; the shortcuts bound
// stay, as the desktop keeps them. It runs on the thread-default main context
// of the thread that made it; the tests iterate that context.
#pragma once

#include "desktop/gobject_ptr.h"

#include <gio/gio.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kesh::test {

class FakeShortcutsPortal {
 public:
  // A shortcut as the client asked for it.
  struct Asked {
    std::string id;
    std::string description;
    std::string preferredTrigger;
  };

  struct Behaviour {
    // Whether org.freedesktop.host.portal.Registry is there.
    bool registry = true;
    // CreateSession's response code: 0 done, 1 cancelled, 2 no backend.
    guint32 createResponse = 0;
    // Like Plasma's portal up to 6.0.1: the shortcuts come from
    // CreateSession's options only, and BindShortcuts ignores its list.
    bool readsCreateSession = false;
    // CreateSession's results list the bound shortcuts (Plasma 5.27 through
    // xdg-desktop-portal 1.16).
    bool listsInCreateSession = false;
    // The ids bound, each with the trigger text it is reported with ("" for a
    // shortcut that has no key yet). Absent: what the desktop keeps, with
    // the trigger it keeps.
    std::optional<std::map<std::string, std::string>> binds;
    // The bind's response code: 0 done, 1 cancelled by the user, 2 other.
    guint32 bindResponse = 0;
    // Answer the bind without the list, which then comes from ListShortcuts
    // (as Plasma does after its dialog).
    bool listAfterBind = false;
    // Keep the bind unanswered until answerBind(), like an open dialog.
    bool holdBind = false;

    Behaviour& creating(guint32 response) {
      createResponse = response;
      return *this;
    }
    Behaviour& likePlasma527() {
      readsCreateSession = true;
      listsInCreateSession = true;
      return *this;
    }
    Behaviour& readingCreateSessionOnly() {
      readsCreateSession = true;
      return *this;
    }
    Behaviour& withoutRegistry() {
      registry = false;
      return *this;
    }
    Behaviour& binding(std::map<std::string, std::string> ids) {
      binds = std::move(ids);
      return *this;
    }
    Behaviour& answering(guint32 response) {
      bindResponse = response;
      return *this;
    }
    Behaviour& listingAfterTheBind() {
      listAfterBind = true;
      return *this;
    }
    Behaviour& holdingTheBind() {
      holdBind = true;
      return *this;
    }
  };

  explicit FakeShortcutsPortal(Behaviour behaviour);
  ~FakeShortcutsPortal();
  FakeShortcutsPortal(const FakeShortcutsPortal&) = delete;
  FakeShortcutsPortal& operator=(const FakeShortcutsPortal&) = delete;

  // Method calls in the order they came: "Register", "CreateSession",
  // "BindShortcuts", "ListShortcuts", "Session.Close".
  const std::vector<std::string>& calls() const { return calls_; }
  const std::string& registeredId() const { return registeredId_; }
  // The shortcuts asked for (in CreateSession's options where the portal
  // reads them there, else in BindShortcuts), each once, in the order first
  // asked.
  const std::vector<Asked>& asked() const { return asked_; }
  int count(const std::string& call) const;
  // The open session's path, empty when none.
  const std::string& session() const { return session_; }
  // The last session's path, also after it ended.
  const std::string& lastSession() const { return lastSession_; }
  int sessionsCreated() const { return sessionsCreated_; }

  // Sends the held bind's response.
  void answerBind();
  // Activation of `id` in `session` (default: the last session made).
  void activate(const std::string& id, const std::string& session = {});
  void deactivate(const std::string& id);
  // The desktop's shortcut settings changed the bindings.
  void changeShortcuts(const std::map<std::string, std::string>& binds);
  // The portal ends the session by itself.
  void closeSession();
  // The portal leaves the bus (its sessions die with it), and comes back on a
  // new connection.
  void vanish();
  void appear();

 private:
  static void onMethodCall(GDBusConnection*, const gchar* sender, const gchar* path,
                           const gchar* interface, const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* property, GError** error, gpointer self);
  void respond(const std::string& requestPath, guint32 response, GVariant* results);
  std::string requestPath(const std::string& sender, GVariant* options) const;
  GVariant* boundList() const;
  void endSessionObject();
  void connectToBus();
  void remember(GVariant* shortcuts);

  Behaviour behaviour_;
  desktop::GObjectPtr<GDBusConnection> bus_;
  struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* n) const { g_dbus_node_info_unref(n); }
  };
  std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> nodeInfo_;
  guint portalObject_ = 0;
  guint registryObject_ = 0;
  guint sessionObject_ = 0;
  std::string client_;
  std::string session_;
  std::string lastSession_;  // signals name it even after it closed
  std::string heldRequest_;
  int sessionsCreated_ = 0;
  std::set<std::string> callers_;
  std::vector<std::string> calls_;
  std::string registeredId_;
  std::vector<Asked> asked_;
  // The trigger the desktop holds for each shortcut it keeps ("" for none).
  std::map<std::string, std::string> kept_;
};

}  // namespace kesh::test
