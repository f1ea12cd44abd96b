#include "app/key_settings_command.h"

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

// Per desktop in order of preference. Plasma 6 ships systemsettings; Plasma 5
// installs systemsettings5, and kcmshell opens the page where System Settings
// itself is missing. The Unity, Budgie and GNOME Flashback sessions list
// GNOME after their own name, so GNOME's tool serves them when theirs is
// absent.
constexpr std::array kTools = {
    Tool{"gnome", "gnome-control-center", "keyboard"},
    Tool{"unity", "unity-control-center", "keyboard"},
    Tool{"unity", "gnome-control-center", "keyboard"},
    Tool{"budgie", "budgie-control-center", "keyboard"},
    Tool{"kde", "systemsettings", "kcm_keys"},
    Tool{"kde", "systemsettings5", "kcm_keys"},
    Tool{"kde", "kcmshell6", "kcm_keys"},
    Tool{"kde", "kcmshell5", "kcm_keys"},
    Tool{"xfce", "xfce4-keyboard-settings", ""},
    Tool{"x-cinnamon", "cinnamon-settings", "keyboard"},
    Tool{"cinnamon", "cinnamon-settings", "keyboard"},
    Tool{"mate", "mate-keybinding-properties", ""},
    Tool{"lxqt", "lxqt-config-globalkeyshortcuts", ""},
};

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> keySettingsCommand(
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
