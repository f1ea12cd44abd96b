// The texts start at login hands to the desktop: the quoted Exec argument of
// an autostart entry and the command that opens the startup-applications
// settings.
#include <gtest/gtest.h>

#include <set>

#include "login/desktop_exec.h"
#include "login/login_settings_command.h"

namespace kesh {
namespace {

// Checks two functions that turn text into something the desktop runs, each driven by a table of
// rows in one loop. The first test compares quoteExecArgument's output with the exact quoted text
// expected. The second gives loginSettingsCommand a colon-separated desktop list and a lookup that
// answers from the row's own set of programs, so the results don't depend on what the test machine
// has installed.
TEST(QuoteExecArgument, EscapesWhatTheDesktopEntryRulesReserve) {
  struct Case {
    std::string_view argument;
    std::string_view quoted;
  };
  // The outer quotes belong to the expected value, even for an empty argument. In the row holding
  // a backslash and then a quote, each gets its own backslash, so two characters become four. The
  // last ASCII row needs the x delimiter because its text contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  const Case cases[] = {
      {"/usr/bin/kesh-volume", R"("/usr/bin/kesh-volume")"},
      {"", R"("")"},
      {"/opt/Kesh Volume/bin/kesh-volume", R"("/opt/Kesh Volume/bin/kesh-volume")"},
      {"/opt/a\tb", "\"/opt/a\tb\""},
      {R"(/opt/say "hi")", R"("/opt/say \"hi\"")"},
      {R"(/opt/back\slash)", R"("/opt/back\\slash")"},
      {R"(/opt/\")", R"("/opt/\\\"")"},
      {"/opt/$HOME", R"("/opt/\$HOME")"},
      {"/opt/`id`", R"("/opt/\`id\`")"},
      // '%' is doubled everywhere, inside quotes too, so "%f" is no field code.
      {"/opt/100%", R"("/opt/100%%")"},
      {"/opt/%f%%u", R"("/opt/%%f%%%%u")"},
      // Inside double quotes these are plain characters.
      {"/opt/it's;a|b&c<d>e~f*g?h#i(j)", R"x("/opt/it's;a|b&c<d>e~f*g?h#i(j)")x"},
      {"/opt/柯什音量", R"("/opt/柯什音量")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteExecArgument(c.argument), c.quoted) << c.argument;
  }
}

TEST(LoginSettingsCommand, PicksTheFirstKnownDesktopWithAnInstalledTool) {
  struct Case {
    std::string_view desktops;
    std::set<std::string> installed;
    std::optional<std::vector<std::string>> command;
  };
  using Argv = std::vector<std::string>;
  // Holds several tools for GNOME and for KDE, so a row using it shows which one is preferred,
  // while rows with a smaller set show the fallbacks.
  const std::set<std::string> everything = {
      "gnome-session-properties", "gnome-tweaks",      "budgie-desktop-settings",
      "systemsettings",           "systemsettings5",   "kcmshell5",
      "xfce4-session-settings",   "cinnamon-settings", "mate-session-properties",
      "lxqt-config-session",      "lxsession-edit"};
  // "Budgie:GNOME" with only gnome-tweaks installed passes over Budgie, whose tool is missing, and
  // settles on GNOME's second choice. Names match whatever their case ("kde"), and unknown or
  // empty parts, as in "ubuntu:GNOME" and "::XFCE:", are skipped.
  const Case cases[] = {
      {"GNOME", everything, Argv{"gnome-session-properties"}},
      {"GNOME", {"gnome-tweaks"}, Argv{"gnome-tweaks"}},
      {"ubuntu:GNOME", everything, Argv{"gnome-session-properties"}},
      {"Budgie:GNOME", {"gnome-tweaks"}, Argv{"gnome-tweaks"}},
      {"Budgie:GNOME", everything, Argv{"budgie-desktop-settings"}},
      {"KDE", everything, Argv{"systemsettings", "kcm_autostart"}},
      {"kde", {"systemsettings5", "kcmshell5"}, Argv{"systemsettings5", "kcm_autostart"}},
      {"KDE", {"kcmshell5"}, Argv{"kcmshell5", "kcm_autostart"}},
      {"XFCE", everything, Argv{"xfce4-session-settings"}},
      {"X-Cinnamon", everything, Argv{"cinnamon-settings", "startup"}},
      {"MATE", everything, Argv{"mate-session-properties"}},
      {"LXQt", everything, Argv{"lxqt-config-session"}},
      {"LXDE", everything, Argv{"lxsession-edit"}},
      {"::XFCE:", everything, Argv{"xfce4-session-settings"}},
      {"KDE", {"gnome-tweaks"}, std::nullopt},
      {"GNOME", {}, std::nullopt},
      {"sway", everything, std::nullopt},
      {"", everything, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto installed = [&](const std::string& program) {
      return c.installed.count(program) > 0;
    };
    EXPECT_EQ(loginSettingsCommand(c.desktops, installed), c.command) << c.desktops;
  }
}

}  // namespace
}  // namespace kesh
