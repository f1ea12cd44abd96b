#include "ctl/gio_session_bus.h"

#include <glib/gstdio.h>
#include <unistd.h>

#include <algorithm>

#include "ctl/bus_address.h"
#include "desktop/main_context.h"

namespace kesh::ctl {

namespace {

using desktop::GCharPtr;
using desktop::GErrorPtr;
using desktop::GObjectPtr;

// The connection's outcome, filled in by g_bus_get's callback.
struct PendingBus {
  GObjectPtr<GDBusConnection> bus;
  GErrorPtr error;
  bool done = false;
};

void onBus(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingBus*>(data);
  GError* raw = nullptr;
  pending->bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, &raw));
  pending->error.reset(raw);
  pending->done = true;
}

std::string errorText(const GErrorPtr& error, const char* otherwise) {
  return error ? error->message : otherwise;
}

}  // namespace

int millisecondsLeft(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, G_MAXINT));
}

Expected<std::string, std::string> sessionBusAddress() {
  if (const char* variable = g_getenv("DBUS_SESSION_BUS_ADDRESS"); variable && *variable)
    return connectableAddress(variable);
  // As GLib checks the user bus: ours, and a socket. Anything else there is
  // passed over as GLib passes it over, but here nothing comes after it.
  GCharPtr socket(g_build_filename(g_get_user_runtime_dir(), "bus", nullptr));
  GStatBuf st;
  if (g_stat(socket.get(), &st) == 0 && st.st_uid == geteuid() && S_ISSOCK(st.st_mode)) {
    GCharPtr escaped(g_dbus_address_escape_value(socket.get()));
    return std::string("unix:path=") + escaped.get();
  }
  return unexpected("DBUS_SESSION_BUS_ADDRESS is not set and " + std::string(socket.get()) +
                    " is not a socket of this user");
}

Expected<GObjectPtr<GDBusConnection>, std::string> connectSessionBus(const std::string& address,
                                                                     Deadline deadline) {
  // GIO's shared connection reads the variable; with it set, GIO never looks
  // further (for a bus to start).
  g_setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
  auto cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  PendingBus pending;
  g_bus_get(G_BUS_TYPE_SESSION, cancellable.get(), &onBus, &pending);
  // The connection is made on a GIO worker thread; its outcome comes back
  // here. At the deadline the cancel ends the worker's wait for the bus, and
  // the callback still comes (with the cancellation), so `pending` is not
  // left behind.
  bool late = false;
  const desktop::Source timer =
      desktop::addOnce(std::chrono::milliseconds(millisecondsLeft(deadline)), [&] {
        late = true;
        g_cancellable_cancel(cancellable.get());
      });
  while (!pending.done) g_main_context_iteration(nullptr, TRUE);
  if (late && !pending.bus)
    return unexpected("the session bus at " + address + " did not answer in time");
  if (!pending.bus)
    return unexpected("cannot connect to the session bus at " + address + ": " +
                      errorText(pending.error, "unknown error"));
  return std::move(pending.bus);
}

Expected<bool, std::string> nameHasOwner(GDBusConnection* bus, const char* name,
                                         Deadline deadline) {
  GError* raw = nullptr;
  desktop::GVariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      millisecondsLeft(deadline), nullptr, &raw));
  GErrorPtr error(raw);
  if (!reply)
    return unexpected("the session bus did not answer: " +
                      errorText(error, "no reply to NameHasOwner"));
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned != FALSE;
}

}  // namespace kesh::ctl
