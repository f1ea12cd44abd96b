#include "desktop/installation.h"

#include <algorithm>

namespace kesh {

namespace fs = std::filesystem;

namespace {

// The path without "." or ".." and without a trailing separator, so that
// "/usr/share/" (as GLib gives data folders) and "/usr/share" compare equal.
fs::path plain(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

// Whether `path` is `base` or lies under it, component by component.
bool within(const fs::path& path, const fs::path& base) {
  return std::mismatch(base.begin(), base.end(), path.begin(), path.end()).first == base.end();
}

}  // namespace

Installation::Kind installationKind(const fs::path& prefix,
                                    const std::vector<fs::path>& systemDataDirs,
                                    bool hasBuildCache) {
  if (hasBuildCache) return Installation::Kind::buildTree;
  const fs::path own = plain(prefix);
  for (const fs::path& dir : systemDataDirs) {
    const fs::path data = plain(dir);
    if (!data.is_absolute() || data == data.root_path()) continue;
    const fs::path systemPrefix = data.parent_path();
    if (systemPrefix == systemPrefix.root_path()) continue;
    if (within(own, systemPrefix)) return Installation::Kind::system;
  }
  return Installation::Kind::archive;
}

}  // namespace kesh
