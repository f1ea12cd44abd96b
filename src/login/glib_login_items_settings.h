// LoginItemsSettings on GLib: starts the desktop's startup-applications
// settings as a detached process. Where the desktop is unknown or its tool is
// not installed, nothing opens.
#pragma once

#include <memory>

#include "login/login_startup.h"

namespace kesh {

std::unique_ptr<LoginItemsSettings> makeGLibLoginItemsSettings();

}  // namespace kesh
