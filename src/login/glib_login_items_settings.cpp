/*
 * Picks the settings command for the current desktop from its environment and starts it detached,
 * doing nothing when no command fits.
 */
#include "login/glib_login_items_settings.h"

#include <glib.h>

#include <string>
#include <vector>

#include "desktop/spawn.h"
#include "login/login_settings_command.h"

namespace kesh {

namespace {

class GLibLoginItemsSettings final : public LoginItemsSettings {
 public:
  void open() override {
    const char* desktops = g_getenv("XDG_CURRENT_DESKTOP");
    // g_getenv gives null for an unset variable, which must become an empty string before it is
    // taken as text.
    auto command = loginSettingsCommand(desktops ? desktops : "", desktop::programInstalled);
    if (command) desktop::spawnDetached(*command);
  }
};

}  // namespace

std::unique_ptr<LoginItemsSettings> makeGLibLoginItemsSettings() {
  return std::make_unique<GLibLoginItemsSettings>();
}

}  // namespace kesh
