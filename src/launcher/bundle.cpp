#include "launcher/bundle.h"

#include <unistd.h>

#include <string>
#include <system_error>

namespace kesh::launcher {

namespace fs = std::filesystem;

std::optional<fs::path> prefixOf(const fs::path& launcher) {
  if (!launcher.is_absolute()) return std::nullopt;
  fs::path path = launcher.lexically_normal();
  // A trailing separator would count as one more, empty, component.
  if (!path.has_filename()) path = path.parent_path();
  for (int i = 0; i < 4; ++i) {
    if (path == path.root_path()) return std::nullopt;
    path = path.parent_path();
  }
  return path;
}

Expected<fs::path, BundleFault> findProgram(const fs::path& prefix,
                                            const DesktopEntryReader& entries) {
  std::error_code ec;
  const fs::path entry =
      prefix / "share" / "applications" / (std::string(kApplicationId) + ".desktop");
  if (!fs::is_regular_file(entry, ec)) return unexpected(BundleFault::noEntry);
  if (!entries.isApplicationEntry(entry)) return unexpected(BundleFault::invalidEntry);

  fs::path program = prefix / "bin" / "kesh-volume";
  if (!fs::is_regular_file(program, ec)) return unexpected(BundleFault::noProgram);
  // Executable for this user, as exec will judge it (root too needs an x bit).
  if (access(program.c_str(), X_OK) != 0) return unexpected(BundleFault::programNotExecutable);
  return program;
}

}  // namespace kesh::launcher
