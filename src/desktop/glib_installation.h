// The running program's own installation: the prefix two levels above its
// executable (/proc/self/exe), judged against GLib's system data folders.
#pragma once

#include <string>

#include "desktop/expected.h"
#include "desktop/installation.h"

namespace kesh {

// An error (the system's words) only where the executable cannot be named.
Expected<Installation, std::string> thisInstallation();

}  // namespace kesh
