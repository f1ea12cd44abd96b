// Which process owns a name on a bus, for tests that start the real program
// and must tell it from an earlier one.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <optional>

#include "desktop/gobject_ptr.h"

namespace kesh::test {

// The owner's process id; none when nobody owns `name` or the bus does not answer.
inline std::optional<pid_t> busNameOwner(GDBusConnection* bus, const char* name) {
  desktop::GVariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply.get(), "(u)", &pid);
  return static_cast<pid_t>(pid);
}

}  // namespace kesh::test
