// UpdateInstaller: turns a verified release download into the installed
// program. Which kind applies follows from where the running program lives:
// an unpacked archive that the user can write is replaced in place, a system
// package is handed to the desktop's package installer. Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "desktop/expected.h"
#include "update/update_types.h"

namespace kesh {

enum class InstallKind {
  archive,  // the program runs from an unpacked archive the user can write
  package,  // a system package: the desktop's package installer takes the file
  none,     // nothing this program can install (a build tree, say)
};

struct InstallError {
  std::string message;     // what failed, for the update window
  bool cancelled = false;  // the user stopped it in the package installer: no fault
};

class UpdateInstaller {
 public:
  // Called once on the main thread. Success means: for an archive, the new
  // program is about to take over and this one will end; for a package, the
  // package installer has the file.
  using Done = std::function<void(Expected<void, InstallError>)>;

  virtual ~UpdateInstaller() = default;
  virtual InstallKind kind() const = 0;
  // Installs `file`, the verified download of `release`. At most one install
  // runs at a time; a second call while one runs is ignored.
  virtual void install(const std::filesystem::path& file, const UpdateRelease& release,
                       Done done) = 0;
};

}  // namespace kesh
