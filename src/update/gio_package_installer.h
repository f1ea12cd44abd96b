// The installer of a system package on GIO: hands the verified package file to
// the desktop's package installer, PackageKit's session interface (Modify2 on
// the session bus, which a software centre provides), and opens the file with
// its default handler where nobody provides that interface. The result comes
// when the package installer answers, that is once the user is done with it.
// Needs the GLib main loop of the calling (main) thread.
#pragma once

#include <memory>

#include "update/update_installer.h"

namespace kesh {

std::unique_ptr<UpdateInstaller> makeGioPackageInstaller();

}  // namespace kesh
