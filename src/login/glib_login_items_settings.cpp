#include "login/glib_login_items_settings.h"

#include <glib.h>

#include <string>
#include <vector>

#include "desktop/gobject_ptr.h"
#include "login/login_settings_command.h"

namespace kesh {

namespace {

using desktop::GCharPtr;
using desktop::GErrorPtr;

bool installed(const std::string& program) {
  return GCharPtr(g_find_program_in_path(program.c_str())) != nullptr;
}

class GLibLoginItemsSettings final : public LoginItemsSettings {
 public:
  void open() override {
    const char* desktops = g_getenv("XDG_CURRENT_DESKTOP");
    auto command = loginSettingsCommand(desktops ? desktops : "", installed);
    if (!command) return;
    std::vector<gchar*> argv;
    for (auto& a : *command) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an
    // intermediate child that it reaps at once, so the settings program is
    // never ours to wait for.
    GError* raw = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                       nullptr, &raw)) {
      GErrorPtr error(raw);
      g_warning("cannot start %s: %s", command->front().c_str(), error->message);
    }
  }
};

}  // namespace

std::unique_ptr<LoginItemsSettings> makeGLibLoginItemsSettings() {
  return std::make_unique<GLibLoginItemsSettings>();
}

}  // namespace kesh
