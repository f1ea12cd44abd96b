#include "app/key_settings_command.h"

#include <array>

#include "desktop/desktop_tools.h"

namespace kesh {

namespace {

// Per desktop in order of preference. Plasma 6 ships systemsettings; Plasma 5
// installs systemsettings5, and kcmshell opens the page where System Settings
// itself is missing. The Unity, Budgie and GNOME Flashback sessions list
// GNOME after their own name, so GNOME's tool serves them when theirs is
// absent.
constexpr std::array kTools = {
    DesktopTool{"gnome", "gnome-control-center", "keyboard"},
    DesktopTool{"unity", "unity-control-center", "keyboard"},
    DesktopTool{"unity", "gnome-control-center", "keyboard"},
    DesktopTool{"budgie", "budgie-control-center", "keyboard"},
    DesktopTool{"kde", "systemsettings", "kcm_keys"},
    DesktopTool{"kde", "systemsettings5", "kcm_keys"},
    DesktopTool{"kde", "kcmshell6", "kcm_keys"},
    DesktopTool{"kde", "kcmshell5", "kcm_keys"},
    DesktopTool{"xfce", "xfce4-keyboard-settings", ""},
    DesktopTool{"x-cinnamon", "cinnamon-settings", "keyboard"},
    DesktopTool{"cinnamon", "cinnamon-settings", "keyboard"},
    DesktopTool{"mate", "mate-keybinding-properties", ""},
    DesktopTool{"lxqt", "lxqt-config-globalkeyshortcuts", ""},
};

}  // namespace

std::optional<std::vector<std::string>> keySettingsCommand(
    std::string_view currentDesktops, const std::function<bool(const std::string&)>& installed) {
  return firstDesktopTool(kTools, currentDesktops, installed);
}

}  // namespace kesh
