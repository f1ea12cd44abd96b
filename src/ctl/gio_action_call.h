// The one D-Bus call kesh-volume-ctl makes: org.freedesktop.Application
// ActivateAction on the program's object, with the action's name, no
// parameter and when the command started as platform data. To a program
// that runs it goes asking for no reply; to one just started, the reply says
// that the program lived to take it.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>

#include "desktop/expected.h"
#include "desktop/gobject_ptr.h"

namespace kesh::ctl {

// Where GApplication exports the program's actions: its bus name and the
// object path made from it.
inline constexpr const char* kBusName = "com.quorbel.keshvolume";
inline constexpr const char* kObjectPath = "/com/quorbel/keshvolume";

// `startedAt` (g_get_monotonic_time() when this command started) goes in the
// platform data, so that the program can tell a key repeat's backlog from a
// press.
desktop::GObjectPtr<GDBusMessage> activateActionMessage(const std::string& action,
                                                        std::int64_t startedAt);

// Sends the message on `bus` and returns once it has been written out, or
// with the bus's error text.
Expected<void, std::string> sendActivateAction(GDBusConnection* bus, const std::string& action,
                                               std::int64_t startedAt);

// Makes the same call and waits up to `timeoutMs` for the program's reply
// (GApplication replies once the action has run); the error text when there
// is none: the program ended first, or did not answer in time.
Expected<void, std::string> callActivateAction(GDBusConnection* bus, const std::string& action,
                                               std::int64_t startedAt, int timeoutMs);

// Activates an action whose state holds its outcome, waiting for the call,
// then reads that state: nothing when it says "done", else its text.
Expected<void, std::string> runOutcomeAction(GDBusConnection* bus, const std::string& action);

}  // namespace kesh::ctl
