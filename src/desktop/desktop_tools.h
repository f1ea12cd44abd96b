// Picking a desktop's own tool for a job (its keyboard-shortcut settings, its
// startup-applications settings) from the desktop names the session announces
// in XDG_CURRENT_DESKTOP. Platform-free: the caller says which programs exist.
#pragma once

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kesh {

struct DesktopTool {
  std::string_view desktop;  // lower case
  std::string_view program;
  std::string_view argument;  // empty when the program takes none
};

// The command line (program first) of the first tool, in table order, of the
// first desktop in `currentDesktops` (names separated by ':', compared without
// regard to ASCII case) whose program is installed. Nothing when no listed
// desktop is in the table or none of its programs is installed.
inline std::optional<std::vector<std::string>> firstDesktopTool(
    std::span<const DesktopTool> tools, std::string_view currentDesktops,
    const std::function<bool(const std::string&)>& installed) {
  while (!currentDesktops.empty()) {
    const auto colon = currentDesktops.find(':');
    std::string desktop(currentDesktops.substr(0, colon));
    std::transform(desktop.begin(), desktop.end(), desktop.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    currentDesktops.remove_prefix(colon == std::string_view::npos ? currentDesktops.size()
                                                                  : colon + 1);
    for (const DesktopTool& tool : tools) {
      if (tool.desktop != desktop) continue;
      std::string program(tool.program);
      if (!installed(program)) continue;
      std::vector<std::string> argv{std::move(program)};
      if (!tool.argument.empty()) argv.emplace_back(tool.argument);
      return argv;
    }
  }
  return std::nullopt;
}

}  // namespace kesh
