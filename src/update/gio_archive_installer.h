// The installer of an archive installation on GIO: unpacks the verified
// archive with tar beside the installation, checks the tree and that its
// program names the announced version, swaps it in (archive_install), leaves
// the relaunch flag, and starts this program's binary as the guard of the
// relaunch (runUpdateGuard) before it asks the application to quit. Every
// failure before the swap leaves the installation as it was. Needs the GLib
// main loop of the calling (main) thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "desktop/defaults.h"
#include "update/update_installer.h"

namespace kesh {

// `prefix` is the installation to replace; `defaults` outlives the installer;
// `quit` ends the program once the guard runs.
std::unique_ptr<UpdateInstaller> makeGioArchiveInstaller(std::filesystem::path prefix,
                                                         std::unique_ptr<Defaults> defaults,
                                                         std::function<void()> quit);

// The guard of a relaunch, run as `kesh-volume --finish-update PID PREFIX OLDTREE
// VERSION` by the program being replaced: waits for PID to end, starts the new
// program, and when it does not own the application's bus name within 12 s,
// swaps OLDTREE back, starts the old program quietly and leaves word of what
// happened in `defaults`. Exit status 0 when the new program took over.
int runUpdateGuard(int argc, char** argv);

}  // namespace kesh
