#include "login/login_settings_command.h"

#include <array>

#include "desktop/desktop_tools.h"

namespace kesh {

namespace {

// Per desktop in order of preference. GNOME dropped its own startup dialog
// (Ubuntu still ships it as gnome-session-properties); GNOME Tweaks has the
// page elsewhere but cannot be sent to it. Plasma 6 ships systemsettings,
// Plasma 5 systemsettings5, and kcmshell opens the module where System
// Settings itself is missing. Sessions that list GNOME after their own name
// (Unity, Budgie, GNOME Flashback) fall back on GNOME's tools.
constexpr std::array kTools = {
    DesktopTool{"gnome", "gnome-session-properties", ""},
    DesktopTool{"gnome", "gnome-tweaks", ""},
    DesktopTool{"unity", "gnome-session-properties", ""},
    DesktopTool{"budgie", "budgie-desktop-settings", ""},
    DesktopTool{"kde", "systemsettings", "kcm_autostart"},
    DesktopTool{"kde", "systemsettings5", "kcm_autostart"},
    DesktopTool{"kde", "kcmshell6", "kcm_autostart"},
    DesktopTool{"kde", "kcmshell5", "kcm_autostart"},
    DesktopTool{"xfce", "xfce4-session-settings", ""},
    DesktopTool{"x-cinnamon", "cinnamon-settings", "startup"},
    DesktopTool{"cinnamon", "cinnamon-settings", "startup"},
    DesktopTool{"mate", "mate-session-properties", ""},
    DesktopTool{"lxqt", "lxqt-config-session", ""},
    DesktopTool{"lxde", "lxsession-edit", ""},
};

}  // namespace

std::optional<std::vector<std::string>> loginSettingsCommand(
    std::string_view currentDesktops, const std::function<bool(const std::string&)>& installed) {
  return firstDesktopTool(kTools, currentDesktops, installed);
}

}  // namespace kesh
