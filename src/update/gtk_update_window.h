// The update window on GTK 3: a toplevel titled "柯什音量 <version> 更新" that
// shows a found release (its version, the running version, its notes and
// size), downloads its archive into the Downloads folder through
// ReleaseDownload, whose thread never holds up the main loop, and installs it
// through the installer it is given. Titled "柯什音量 更新", it says that the
// program is up to date or why a check failed. Closing the
// window hides it and cancels a download in flight (nothing else would show
// its progress or its end). Needs GTK initialised on the calling (main) thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "update/update_client.h"
#include "update/update_installer.h"
#include "update/update_window.h"

namespace kesh {

// The user's Downloads folder as the XDG user folders name it, else the home
// folder. GLib reads the user folders once per process.
std::filesystem::path userDownloadFolder();

struct GtkUpdateWindowSetup {
  // The running version, shown next to the found one.
  std::string currentVersion{UpdateClient::currentVersion};
  // Where the archive lands; asked when each download starts.
  std::function<std::filesystem::path()> downloadFolder = userDownloadFolder;
  // An archive takes longer than a manifest: the whole transfer may take as
  // long as a slow line needs, but not stall for long.
  TransferLimits limits{std::chrono::seconds(30), std::chrono::hours(1)};
  // What installs a finished download; none: the window offers only to show
  // the file.
  std::shared_ptr<UpdateInstaller> installer;
};

// When there is a GtkApplication, the window is added to it.
std::unique_ptr<UpdateWindow> makeGtkUpdateWindow(GtkUpdateWindowSetup setup = {});

}  // namespace kesh
