/*
 * Resolves a bus connection to a process name and shares each pending query among those who ask
 * for the same one. lookUp answers from known_, joins a list in waiting_ or starts a call;
 * onProcessId reads the reply, and answer empties the list. attach must come first for the bus to
 * be asked.
 */
#include "tray/dbus_caller_process.h"

#include "desktop/gobject_ptr.h"
#include "tray/gdbus_handles.h"

namespace kesh::tray {

namespace {
constexpr char kBusDaemon[] = "org.freedesktop.DBus";
constexpr char kBusDaemonPath[] = "/org/freedesktop/DBus";
}  // namespace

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

struct CallerProcesses::Query {
  // The raw pointer below may be used only while this has not expired.
  std::weak_ptr<char> alive;
  CallerProcesses* names;
  std::string unique;
};

void CallerProcesses::attach(GDBusConnection* bus, GCancellable* cancellable) {
  bus_ = bus;
  cancellable_ = cancellable;
}

void CallerProcesses::lookUp(const std::string& unique, Done done) {
  for (const auto& [known, name] : known_)
    if (known == unique) return done(name);
  if (!bus_ || !g_dbus_is_unique_name(unique.c_str())) return done("");
  if (const auto it = waiting_.find(unique); it != waiting_.end()) {
    // The 65th caller for one name gets "" while the other 64 keep waiting.
    if (it->second.size() >= kMostWaiting) return done("");
    it->second.push_back(std::move(done));
    return;
  }
  if (waiting_.size() >= kMostAsked) return done("");
  waiting_[unique].push_back(std::move(done));
  // Ownership of the Query passes to onProcessId, which has to free it on every path.
  g_dbus_connection_call(bus_, kBusDaemon, kBusDaemonPath, kBusDaemon, "GetConnectionUnixProcessID",
                         g_variant_new("(s)", unique.c_str()), G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, cancellable_, onProcessId,
                         std::make_unique<Query>(alive_, this, unique).release());
}

void CallerProcesses::onProcessId(GObject* bus, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Query> query(static_cast<Query*>(data));
  GError* error = nullptr;
  desktop::GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error));
  const desktop::GErrorPtr failure(error);
  if (cancelled(error) || query->alive.expired()) return;
  guint32 pid = 0;
  if (reply) g_variant_get(reply.get(), "(u)", &pid);
  // A failed or timed-out call answers "" to the whole list.
  query->names->answer(query->unique, reply ? processName(pid) : "");
}

void CallerProcesses::answer(const std::string& unique, const std::string& name) {
  const auto it = waiting_.find(unique);
  if (it == waiting_.end()) return;
  // Taken out and erased before the callbacks run, since one may call lookUp and change waiting_.
  const std::vector<Done> waiting = std::move(it->second);
  waiting_.erase(it);
  // A caller that has gone is not remembered: it may be asked about again.
  if (!name.empty()) {
    known_.emplace_back(unique, name);
    // The 33rd name pushes out the oldest.
    if (known_.size() > kKept) known_.pop_front();
  }
  for (const Done& done : waiting) done(name);
}

}  // namespace kesh::tray
