// Notifier on GIO: a GNotification sent through the running GApplication, so
// the desktop's notification service shows it under the program's name (the
// portal inside a sandbox, org.freedesktop.Notifications elsewhere). Without a
// registered application nothing is sent.
#pragma once

#include <memory>

#include "app/shell_ports.h"

namespace kesh {

std::unique_ptr<Notifier> makeGioNotifier();

}  // namespace kesh
