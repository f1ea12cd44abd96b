// Which program opens a desktop's keyboard-shortcut settings, from the desktop
// names the session announces. Platform-free: the caller says which programs
// exist.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesh {

// The command line (program first) of the keyboard-shortcut settings of the
// first desktop in `currentDesktops` (XDG_CURRENT_DESKTOP: names separated by
// ':', compared without regard to ASCII case) that has one of its tools
// installed; a desktop's tools are tried newest first. Nothing when no listed
// desktop is known or none of their tools is installed.
std::optional<std::vector<std::string>> keySettingsCommand(
    std::string_view currentDesktops, const std::function<bool(const std::string&)>& installed);

}  // namespace kesh
