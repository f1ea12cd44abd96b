// Where the running program is installed and what kind of installation that
// is: an unpacked archive (a prefix of its own, outside the system's), a
// system package, or a build tree. The desktop files of an archive and the
// updater both go by it. Platform-free; thisInstallation() reads the running
// process (glib_installation.h).
#pragma once

#include <filesystem>
#include <vector>

namespace kesh {

struct Installation {
  enum class Kind { archive, system, buildTree };
  // Holds bin/kesh-volume; absolute.
  std::filesystem::path prefix;
  Kind kind = Kind::archive;
};

// The kind of the installation at `prefix`. A build tree holds CMake's cache
// at its top (`hasBuildCache`), since it is laid out as a prefix itself. A
// system installation lies at or under the prefix of one of the system data
// folders (the parent of /usr/share is /usr); a data folder right under the
// root names no such prefix, as every path would lie under it. Anything else
// is an archive.
Installation::Kind installationKind(const std::filesystem::path& prefix,
                                    const std::vector<std::filesystem::path>& systemDataDirs,
                                    bool hasBuildCache);

}  // namespace kesh
