// KeySettings on GLib and GIO: starts the desktop's keyboard-shortcut settings
// as a detached process, or shows the help page with the default handler for
// its file:// URI when the desktop is unknown or its tool is not installed.
#pragma once

#include <filesystem>
#include <memory>

#include "app/shell_ports.h"

namespace kesh {

std::unique_ptr<KeySettings> makeGioKeySettings(std::filesystem::path helpPage);

}  // namespace kesh
