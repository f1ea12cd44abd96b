// The XDG base-directory rules for configuration folders, from the values of
// the environment variables as given (null when unset). Platform-free.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace kesh::xdg {

// $XDG_CONFIG_HOME, or <home>/.config when it is unset, empty or relative
// (the rules say a relative path is to be ignored).
inline std::filesystem::path configHome(const char* xdgConfigHome,
                                        const std::filesystem::path& home) {
  if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/') return xdgConfigHome;
  return home / ".config";
}

// The system-wide configuration folders in order of preference: the absolute
// entries of $XDG_CONFIG_DIRS, or /etc/xdg when it names none.
inline std::vector<std::filesystem::path> configDirs(const char* xdgConfigDirs) {
  std::vector<std::filesystem::path> dirs;
  std::string_view rest = xdgConfigDirs != nullptr ? xdgConfigDirs : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view item = rest.substr(0, colon);
    if (!item.empty() && item.front() == '/') dirs.emplace_back(item);
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
  }
  if (dirs.empty()) dirs.emplace_back("/etc/xdg");
  return dirs;
}

}  // namespace kesh::xdg
