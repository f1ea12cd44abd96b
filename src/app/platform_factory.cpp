#include "app/platform_factory.h"

#include <glib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <system_error>

#include "app/gio_key_settings.h"
#include "app/gio_notifier.h"
#include "app/gnome_volume_keys.h"
#include "app/gsettings_key_store.h"
#include "app/gtk_application.h"
#include "app/gtk_dialogs.h"
#include "desktop/glib_key_file_defaults.h"
#include "desktop/glib_main_loop.h"
#include "desktop/gobject_ptr.h"
#include "desktop/session_choice.h"
#include "hud/gio_hud_link.h"
#include "hud/helper_hud.h"
#include "login/glib_login_items_settings.h"
#include "login/xdg_autostart.h"
#include "tray/dbus_status_item.h"
#include "update/gtk_update_window.h"
#include "update/update_check.h"
#include "volume/portal_global_shortcuts.h"
#include "volume/pulse_output_device.h"
#include "volume/x11_key_grabber.h"
#include "welcome/gtk_welcome_window.h"

namespace kesh {

namespace {

bool hasValue(const char* variable) {
  const char* value = g_getenv(variable);
  return value && *value;
}

// How the volume keys reach the program in this session. Asked once, on first
// use: the portal's presence is a round trip on the bus. A portal that gives
// no answer in time is tried all the same; the tap then finds out.
KeyPath sessionKeyPath() {
  SessionFacts facts;
  facts.waylandDisplay = hasValue("WAYLAND_DISPLAY");
  facts.xDisplay = hasValue("DISPLAY");
  if (facts.waylandDisplay) {
    const bool present = globalShortcutsPortalPresent(std::chrono::seconds(1)).value_or(true);
    facts.portal = present ? ShortcutsPortal::pending : ShortcutsPortal::absent;
  }
  return chooseSession(facts).keys;
}

// GNOME and the sessions built on it (they list GNOME after their own name)
// run gsd-media-keys, which holds the volume keys.
bool gnomeSession() {
  const char* desktops = g_getenv("XDG_CURRENT_DESKTOP");
  if (!desktops) return false;
  desktop::GStrvPtr names(g_strsplit(desktops, ":", -1));
  for (gchar** name = names.get(); *name; ++name) {
    if (g_ascii_strcasecmp(*name, "GNOME") == 0) return true;
  }
  return false;
}

// The command gsd runs for a binding: this installation's kesh-volume-ctl by
// its absolute path (gsd's own PATH may not lead to it), quoted for the
// shell-like parser gsd splits commands with.
std::string ctlCommand(const std::filesystem::path& prefix, std::string_view arguments) {
  desktop::GCharPtr quoted(g_shell_quote((prefix / "bin" / "kesh-volume-ctl").c_str()));
  return std::string(quoted.get()) + " " + std::string(arguments);
}

}  // namespace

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
  auto keyPath = [known = std::make_shared<std::optional<KeyPath>>()] {
    if (!*known) *known = sessionKeyPath();
    return **known;
  };
  p.makeKeyTap = [keyPath]() -> std::unique_ptr<KeyTap> {
    switch (keyPath()) {
      case KeyPath::x11Grab:
        return makeX11KeyTap();
      case KeyPath::portal:
        return makePortalGlobalShortcutsTap(kApplicationId);
      case KeyPath::compositorBinding:
        break;
    }
    // The compositor hands the keys to kesh-volume-ctl, not to a tap.
    return nullptr;
  };
  p.keysBoundByCompositor = [keyPath] { return keyPath() == KeyPath::compositorBinding; };
  p.keysAvailable = [keyPath] {
    switch (keyPath()) {
      case KeyPath::x11Grab: {
        // Asked without taking the keys: a grab of our own that is undone at once.
        auto tap = makeX11KeyTap();
        const bool taken = tap->install([](const AuxKeyEvent&) { return false; });
        tap->remove();
        return taken;
      }
      case KeyPath::portal:
        // The portal asks the user itself when the keys are first taken.
        return true;
      case KeyPath::compositorBinding:
        break;
    }
    return false;
  };
  // The HUD runs in a process of its own, found beside the program. It is
  // started now, before the toolkit and the bus, so that it loads its
  // libraries while the program starts up; the page's first load takes it.
  p.makePanel = [links = prestartedHudLinkFactory(
                     makeGioHudLinkFactory(hudHelperPath(installationPrefix(argv0))))] {
    return std::make_unique<HelperHudPanel>(links);
  };
  p.makeView = [](HudPanel& panel, HudViewDelegate& delegate) {
    return static_cast<HelperHudPanel&>(panel).makeView(delegate);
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
  if (gnomeSession()) {
    p.desktopKeys = std::make_unique<GnomeVolumeKeys>(
        makeGSettingsKeyStore(), makeGLibKeyFileDefaults(),
        [prefix = installationPrefix(argv0)](std::string_view arguments) {
          return ctlCommand(prefix, arguments);
        },
        [keyPath] { return keyPath() == KeyPath::compositorBinding; });
  }
  p.autostart = makeXdgAutostart(installationPrefix(argv0));
  p.loginSettings = makeGLibLoginItemsSettings();
  p.makeWelcome = [](WelcomeCallbacks callbacks) {
    return makeGtkWelcomeWindow(std::move(callbacks));
  };
  p.sceneFolder = SceneLibrary::defaultDirectory();
  p.updaterParts = [](MainLoop& loop) {
    AppUpdaterParts parts;
    parts.check = makeClientUpdateCheck(builtInUpdateSettings(), loop);
    parts.wallClock = [] { return static_cast<double>(g_get_real_time()) / 1e6; };
    parts.makeWindow = [] { return makeGtkUpdateWindow(); };
    // Nothing to bring forward for a check: the program has no window of its
    // own that the check needs, and the update window presents itself.
    parts.checksEnabled = KESH_UPDATE_CHECKS;
    return parts;
  };
  return p;
}

}  // namespace kesh
