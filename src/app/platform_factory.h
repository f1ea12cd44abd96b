// Picks the real adapters for the controller: PulseAudio for the output, X11
// grabs or the GlobalShortcuts portal for the volume keys (by the session;
// none where the compositor binds them, and the compositor's bindings from
// the moment the portal turns the keys down), GTK and WebKitGTK for the HUD,
// GDBus for the tray item, GTK for the dialogs, GIO for the settings
// hand-off, GLib for the main loop.
#pragma once

#include <filesystem>
#include <string>

#include "app/volume_app.h"

namespace kesh {

// The installation prefix that holds the running program: two levels above
// bin/kesh-volume, so the build tree and a copied installation both work.
std::filesystem::path installationPrefix(const std::string& argv0);

AppPlatform makePlatform(const std::string& argv0);

}  // namespace kesh
