#include "login/login_settings_command.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace kesh {

namespace {

struct Tool {
  std::string_view desktop;  // lower case
  std::string_view program;
  std::string_view argument;  // empty when the program takes none
};

// Per desktop in order of preference. GNOME dropped its own startup dialog
// (Ubuntu still ships it as gnome-session-properties); GNOME Tweaks has the
// page elsewhere but cannot be sent to it. Plasma 6 ships systemsettings,
// Plasma 5 systemsettings5, and kcmshell opens the module where System
// Settings itself is missing. Sessions that list GNOME after their own name
// (Unity, Budgie, GNOME Flashback) fall back on GNOME's tools.
constexpr std::array kTools = {
    Tool{"gnome", "gnome-session-properties", ""},
    Tool{"gnome", "gnome-tweaks", ""},
    Tool{"unity", "gnome-session-properties", ""},
    Tool{"budgie", "budgie-desktop-settings", ""},
    Tool{"kde", "systemsettings", "kcm_autostart"},
    Tool{"kde", "systemsettings5", "kcm_autostart"},
    Tool{"kde", "kcmshell6", "kcm_autostart"},
    Tool{"kde", "kcmshell5", "kcm_autostart"},
    Tool{"xfce", "xfce4-session-settings", ""},
    Tool{"x-cinnamon", "cinnamon-settings", "startup"},
    Tool{"cinnamon", "cinnamon-settings", "startup"},
    Tool{"mate", "mate-session-properties", ""},
    Tool{"lxqt", "lxqt-config-session", ""},
    Tool{"lxde", "lxsession-edit", ""},
};

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> loginSettingsCommand(
    std::string_view currentDesktops, const std::function<bool(const std::string&)>& installed) {
  while (!currentDesktops.empty()) {
    const auto colon = currentDesktops.find(':');
    const std::string desktop = lowerAscii(currentDesktops.substr(0, colon));
    currentDesktops.remove_prefix(colon == std::string_view::npos ? currentDesktops.size()
                                                                  : colon + 1);
    for (const Tool& tool : kTools) {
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
