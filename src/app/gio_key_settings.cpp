/*
 * Opens the desktop's keyboard-shortcut settings, with a help page to fall back on. Each open()
 * reads the environment anew, looks up a command and starts it; with no command, or a failed
 * start, the page goes to GIO's asynchronous launcher. Failures there end as logged warnings and
 * do not reach the caller.
 */
#include "app/gio_key_settings.h"

#include <gio/gio.h>

#include <string>
#include <utility>
#include <vector>

#include "app/key_settings_command.h"
#include "desktop/gobject_ptr.h"
#include "desktop/spawn.h"

namespace kesh {

namespace {

using desktop::GCharPtr;
using desktop::GErrorPtr;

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
  // GLib makes a URI only from an absolute path; a relative one gives null and sets the error.
  GCharPtr uri(g_filename_to_uri(page.c_str(), nullptr, &raw));
  if (!uri) {
    GErrorPtr error(raw);
    g_warning("no URI for %s: %s", page.c_str(), error->message);
    return;
  }
  // The callback takes the URI over (for its message); it touches no object
  // of ours, so it may run after this adapter is gone.
  g_app_info_launch_default_for_uri_async(uri.get(), nullptr, nullptr, launchFinished, uri.get());
  // Released after the call, not in its argument list: arguments have no fixed evaluation order,
  // so uri.get() could yield null there.
  static_cast<void>(uri.release());
}

class GioKeySettings final : public KeySettings {
 public:
  explicit GioKeySettings(std::filesystem::path helpPage) : helpPage_(std::move(helpPage)) {}

  void open() override {
    const char* desktops = g_getenv("XDG_CURRENT_DESKTOP");
    const auto command = keySettingsCommand(desktops ? desktops : "", desktop::programInstalled);
    if (command && desktop::spawnDetached(*command)) return;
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
