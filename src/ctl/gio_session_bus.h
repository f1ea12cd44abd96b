// The session bus as kesh-volume-ctl reaches it: found where GLib looks for
// it, but never started (GLib's last resort, dbus-launch, is left out), and
// connected to within a deadline, so that a bus that never answers cannot
// keep a key binding's command waiting.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <string>

#include "desktop/expected.h"
#include "desktop/gobject_ptr.h"

namespace kesh::ctl {

using Deadline = std::chrono::steady_clock::time_point;

// Milliseconds left until `deadline`, at least 1 (GDBus reads 0 and less as
// "its own default").
int millisecondsLeft(Deadline deadline);

// DBUS_SESSION_BUS_ADDRESS when it is set and not empty, else the user bus
// socket $XDG_RUNTIME_DIR/bus when it is a socket of this user (systemd's
// user bus: GLib finds it the same way without the variable), else why there
// is none. An address that would start a bus is refused.
Expected<std::string, std::string> sessionBusAddress();

// GIO's shared session bus connection on `address` (which becomes
// DBUS_SESSION_BUS_ADDRESS, so that the rest of this process and a program it
// starts use the same bus), authenticated and registered by `deadline`, or
// the reason it is not.
Expected<desktop::GObjectPtr<GDBusConnection>, std::string> connectSessionBus(
    const std::string& address, Deadline deadline);

// Whether the program's bus name has an owner now, asked by `deadline`.
Expected<bool, std::string> nameHasOwner(GDBusConnection* bus, const char* name, Deadline deadline);

}  // namespace kesh::ctl
