#include "app/platform_factory.h"

#include <system_error>

#include "app/gio_key_settings.h"
#include "app/gio_notifier.h"
#include "app/gtk_dialogs.h"
#include "desktop/glib_key_file_defaults.h"
#include "desktop/glib_main_loop.h"
#include "hud/gtk_hud_panel.h"
#include "hud/webkit_hud_view.h"
#include "login/glib_login_items_settings.h"
#include "login/xdg_autostart.h"
#include "tray/dbus_status_item.h"
#include "volume/pulse_output_device.h"
#include "volume/x11_key_grabber.h"
#include "welcome/gtk_welcome_window.h"

namespace kesh {

std::filesystem::path installationPrefix(const std::string& argv0) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe = std::filesystem::absolute(argv0, ec);
  return exe.parent_path().parent_path();
}

AppPlatform makePlatform(const std::string& argv0) {
  AppPlatform p;
  p.loop = std::make_unique<desktop::GLibMainLoop>();
  p.outputDevice = makePulseOutputDevice();
  p.makeKeyTap = [] { return makeX11KeyTap(); };
  // Asked without taking the keys: a grab of our own that is undone at once.
  p.keysAvailable = [] {
    auto tap = makeX11KeyTap();
    const bool taken = tap->install([](const AuxKeyEvent&) { return false; });
    tap->remove();
    return taken;
  };
  p.makePanel = [] { return std::make_unique<GtkHudPanel>(); };
  p.makeView = [](HudPanel& panel, HudViewDelegate& delegate) {
    return std::make_unique<WebKitHudView>(static_cast<GtkHudPanel&>(panel), delegate);
  };
  p.makeStatusItem = [](const StatusItemLook& look, StatusItemDelegate& delegate) {
    return makeDBusStatusItem(look, delegate);
  };
  p.picker = makeGtkScenePicker();
  p.alerts = makeGtkAlerts();
  p.notifier = makeGioNotifier();
  p.resourceDir = installationPrefix(argv0) / "share" / "kesh-volume";
  p.keySettings = makeGioKeySettings(p.resourceDir / "help" / "volume-keys.html");
  p.defaults = makeGLibKeyFileDefaults();
  p.autostart = makeXdgAutostart(installationPrefix(argv0));
  p.loginSettings = makeGLibLoginItemsSettings();
  p.makeWelcome = [](WelcomeCallbacks callbacks) {
    return makeGtkWelcomeWindow(std::move(callbacks));
  };
  p.sceneFolder = SceneLibrary::defaultDirectory();
  return p;
}

}  // namespace kesh
