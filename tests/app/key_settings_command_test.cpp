// Which keyboard-shortcut settings the desktop names lead to, given which
// programs are installed.
#include "app/key_settings_command.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kesh {
namespace {

using Argv = std::vector<std::string>;

std::optional<Argv> commandFor(const std::string& desktops, const std::set<std::string>& programs) {
  return keySettingsCommand(
      desktops, [&](const std::string& program) { return programs.count(program) > 0; });
}

// Every tool of every desktop is installed.
std::set<std::string> allTools() {
  return {"gnome-control-center",
          "unity-control-center",
          "budgie-control-center",
          "systemsettings",
          "systemsettings5",
          "kcmshell6",
          "kcmshell5",
          "xfce4-keyboard-settings",
          "cinnamon-settings",
          "mate-keybinding-properties",
          "lxqt-config-globalkeyshortcuts"};
}

TEST(KeySettingsCommand, EachDesktopOpensItsOwnShortcutSettings) {
  struct Case {
    std::string desktops;
    Argv argv;
  };
  const Case cases[] = {
      {"GNOME", {"gnome-control-center", "keyboard"}},
      {"ubuntu:GNOME", {"gnome-control-center", "keyboard"}},
      {"GNOME-Flashback:GNOME", {"gnome-control-center", "keyboard"}},
      {"Unity", {"unity-control-center", "keyboard"}},
      {"Budgie:GNOME", {"budgie-control-center", "keyboard"}},
      {"KDE", {"systemsettings", "kcm_keys"}},
      {"XFCE", {"xfce4-keyboard-settings"}},
      {"X-Cinnamon", {"cinnamon-settings", "keyboard"}},
      {"Cinnamon", {"cinnamon-settings", "keyboard"}},
      {"MATE", {"mate-keybinding-properties"}},
      {"LXQt", {"lxqt-config-globalkeyshortcuts"}},
      // Case does not matter, and the first known name wins.
      {"kde", {"systemsettings", "kcm_keys"}},
      {"xfce", {"xfce4-keyboard-settings"}},
      {"Lxqt", {"lxqt-config-globalkeyshortcuts"}},
      {"MATE:GNOME", {"mate-keybinding-properties"}},
      {"Pantheon:KDE:GNOME", {"systemsettings", "kcm_keys"}},
      // Empty names from stray separators are skipped.
      {"::GNOME:", {"gnome-control-center", "keyboard"}},
  };
  for (const auto& c : cases) EXPECT_EQ(commandFor(c.desktops, allTools()), c.argv) << c.desktops;
}

TEST(KeySettingsCommand, AMissingToolFallsBackWithinTheDesktopThenToTheNextName) {
  struct Case {
    std::string desktops;
    std::set<std::string> programs;
    Argv argv;
  };
  const Case cases[] = {
      // Plasma 5 names its settings differently; kcmshell stands in for a
      // missing System Settings.
      {"KDE", {"systemsettings5", "kcmshell5"}, {"systemsettings5", "kcm_keys"}},
      {"KDE", {"kcmshell6", "kcmshell5"}, {"kcmshell6", "kcm_keys"}},
      {"KDE", {"kcmshell5"}, {"kcmshell5", "kcm_keys"}},
      // Unity's own centre first, GNOME's where it is gone.
      {"Unity", {"gnome-control-center"}, {"gnome-control-center", "keyboard"}},
      // A session that names GNOME after itself gets GNOME's tool.
      {"Budgie:GNOME", {"gnome-control-center"}, {"gnome-control-center", "keyboard"}},
      {"XFCE:GNOME", {"gnome-control-center"}, {"gnome-control-center", "keyboard"}},
  };
  for (const auto& c : cases) EXPECT_EQ(commandFor(c.desktops, c.programs), c.argv) << c.desktops;
}

TEST(KeySettingsCommand, UnknownDesktopsOrMissingToolsLeaveNothing) {
  struct Case {
    std::string desktops;
    std::set<std::string> programs;
  };
  const Case cases[] = {
      {"", allTools()},
      {":", allTools()},
      {"Hyprland", allTools()},
      {"LXDE", allTools()},
      {"i3", allTools()},
      // Near misses are not matches.
      {"GNOMEish", allTools()},
      {"KDE5", allTools()},
      {" GNOME", allTools()},
      // Known desktops whose tools are all missing.
      {"GNOME", {"systemsettings", "xfce4-keyboard-settings"}},
      {"KDE", {"gnome-control-center"}},
      {"Budgie", {"gnome-control-center"}},
      {"X-Cinnamon:MATE", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(commandFor(c.desktops, c.programs), std::nullopt) << "'" << c.desktops << "'";
}

TEST(KeySettingsCommand, AsksOnlyAboutTheToolsOfTheListedDesktops) {
  std::vector<std::string> asked;
  const auto argv = keySettingsCommand("Unknown:KDE", [&](const std::string& program) {
    asked.push_back(program);
    return program == "kcmshell6";
  });
  EXPECT_EQ(argv, (Argv{"kcmshell6", "kcm_keys"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"systemsettings", "systemsettings5", "kcmshell6"}));
}

}  // namespace
}  // namespace kesh
