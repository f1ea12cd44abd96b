// The one D-Bus message kesh-volume-ctl sends: org.freedesktop.Application
// ActivateAction on the program's object, with the action's name, no
// parameter and no platform data, asking for no reply.
#pragma once

#include <gio/gio.h>

#include <string>

#include "desktop/expected.h"
#include "desktop/gobject_ptr.h"

namespace kesh::ctl {

// Where GApplication exports the program's actions: its bus name and the
// object path made from it.
inline constexpr const char* kBusName = "com.quorbel.keshvolume";
inline constexpr const char* kObjectPath = "/com/quorbel/keshvolume";

desktop::GObjectPtr<GDBusMessage> activateActionMessage(const std::string& action);

// Sends the message on `bus` and returns once it has been written out, or
// with the bus's error text.
Expected<void, std::string> sendActivateAction(GDBusConnection* bus, const std::string& action);

}  // namespace kesh::ctl
