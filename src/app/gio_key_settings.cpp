#include "app/gio_key_settings.h"

#include <gio/gio.h>

#include <string>
#include <utility>
#include <vector>

#include "app/key_settings_command.h"
#include "desktop/gobject_ptr.h"

namespace kesh {

namespace {

using desktop::GCharPtr;
using desktop::GErrorPtr;

bool installed(const std::string& program) {
  return GCharPtr(g_find_program_in_path(program.c_str())) != nullptr;
}

// Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an
// intermediate child that it reaps at once, so the program is never our
// child: nothing has to wait for it and it never becomes our zombie.
bool spawnDetached(const std::vector<std::string>& command) {
  std::vector<std::string> args = command;
  std::vector<gchar*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GError* raw = nullptr;
  const bool ok = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                nullptr, nullptr, &raw);
  GErrorPtr error(raw);
  if (!ok) g_warning("cannot start %s: %s", command.front().c_str(), error->message);
  return ok;
}

void launchFinished(GObject*, GAsyncResult* result, gpointer data) {
  GCharPtr uri(static_cast<gchar*>(data));
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(result, &raw)) {
    GErrorPtr error(raw);
    g_warning("cannot show %s: %s", uri.get(), error->message);
  }
}

void showPage(const std::filesystem::path& page) {
  GError* raw = nullptr;
  GCharPtr uri(g_filename_to_uri(page.c_str(), nullptr, &raw));
  if (!uri) {
    GErrorPtr error(raw);
    g_warning("no URI for %s: %s", page.c_str(), error->message);
    return;
  }
  // The callback takes the URI over (for its message); it touches no object
  // of ours, so it may run after this adapter is gone.
  g_app_info_launch_default_for_uri_async(uri.get(), nullptr, nullptr, launchFinished, uri.get());
  static_cast<void>(uri.release());
}

class GioKeySettings final : public KeySettings {
 public:
  explicit GioKeySettings(std::filesystem::path helpPage) : helpPage_(std::move(helpPage)) {}

  void open() override {
    const char* desktops = g_getenv("XDG_CURRENT_DESKTOP");
    const auto command = keySettingsCommand(desktops ? desktops : "", installed);
    if (command && spawnDetached(*command)) return;
    showPage(helpPage_);
  }

 private:
  std::filesystem::path helpPage_;
};

}  // namespace

std::unique_ptr<KeySettings> makeGioKeySettings(std::filesystem::path helpPage) {
  return std::make_unique<GioKeySettings>(std::move(helpPage));
}

}  // namespace kesh
