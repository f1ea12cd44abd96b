#include "desktop/glib_installation.h"

#include <glib.h>

#include <system_error>
#include <vector>

namespace kesh {

namespace fs = std::filesystem;

Expected<Installation, std::string> thisInstallation() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return unexpected("/proc/self/exe: " + ec.message());
  Installation installation;
  installation.prefix = exe.parent_path().parent_path();

  // Where the session lists no /usr or /usr/local, a package there is still
  // the system's: the XDG defaults always count. Symbolic links are resolved
  // on both sides, as the executable's path is.
  std::vector<fs::path> dataDirs;
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir; ++dir) dataDirs.emplace_back(*dir);
  dataDirs.emplace_back("/usr/local/share");
  dataDirs.emplace_back("/usr/share");
  for (fs::path& dir : dataDirs) {
    const fs::path resolved = fs::weakly_canonical(dir, ec);
    if (!ec) dir = resolved;
  }
  const bool buildCache = fs::is_regular_file(installation.prefix / "CMakeCache.txt", ec);
  installation.kind = installationKind(installation.prefix, dataDirs, buildCache);
  return installation;
}

}  // namespace kesh
