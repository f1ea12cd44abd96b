#include "app/platform_factory.h"

#include <gio/gio.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include "app/gio_key_settings.h"
#include "app/gio_notifier.h"
#include "app/gnome_volume_keys.h"
#include "app/gsettings_key_store.h"
#include "app/gtk_application.h"
#include "app/gtk_dialogs.h"
#include "desktop/glib_installation.h"
#include "desktop/glib_key_file_defaults.h"
#include "desktop/glib_main_loop.h"
#include "desktop/gobject_ptr.h"
#include "desktop/session_choice.h"
#include "hud/gio_hud_link.h"
#include "hud/helper_hud.h"
#include "login/glib_desktop_files.h"
#include "login/glib_login_items_settings.h"
#include "login/xdg_autostart.h"
#include "tray/tray_switch_session.h"
#include "update/gio_archive_installer.h"
#include "update/gio_package_installer.h"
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

// How the volume keys reach the program as the session starts. Asked once, on
// first use: the portal's presence is a round trip on the bus. A portal that
// gives no answer in time is tried all the same; the tap then finds out.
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

// XDG_CURRENT_DESKTOP lists `desktop`.
bool sessionOf(const char* desktop) {
  const char* desktops = g_getenv("XDG_CURRENT_DESKTOP");
  if (!desktops) return false;
  desktop::GStrvPtr names(g_strsplit(desktops, ":", -1));
  for (gchar** name = names.get(); *name; ++name) {
    if (g_ascii_strcasecmp(*name, desktop) == 0) return true;
  }
  return false;
}

// GNOME and the sessions built on it (they list GNOME after their own name)
// run gsd-media-keys, which holds the volume keys.
bool gnomeSession() { return sessionOf("GNOME"); }

// This installation's kesh-volume-ctl: a compositor's binding names it by
// this absolute path, since the compositor's own PATH may not lead to it.
std::filesystem::path ctlPath(const std::filesystem::path& prefix) {
  return prefix / "bin" / "kesh-volume-ctl";
}

// The command gsd runs for a binding: the absolute path, quoted for the
// shell-like parser gsd splits commands with.
std::string ctlCommand(const std::filesystem::path& prefix, std::string_view arguments) {
  desktop::GCharPtr quoted(g_shell_quote(ctlPath(prefix).c_str()));
  return std::string(quoted.get()) + " " + std::string(arguments);
}

// The key path as it stands: the session's, and where that is the portal's,
// the portal's answer decides it from then on.
struct LiveKeyPath {
  std::optional<KeyPath> session;
  // The portal's tap while the controller keeps it.
  const KeyTap* portalTap = nullptr;

  KeyPath sessionPath() {
    if (!session) session = sessionKeyPath();
    return *session;
  }
  KeyPath now() {
    const KeyPath path = sessionPath();
    if (path != KeyPath::portal || !portalTap) return path;
    return waylandKeyPath(portalTap->desktopAnswer().value_or(ShortcutsPortal::pending));
  }
};

// The portal's tap, lent to the live key path for as long as it exists.
class SeenKeyTap final : public KeyTap {
 public:
  SeenKeyTap(std::unique_ptr<KeyTap> tap, std::shared_ptr<LiveKeyPath> path)
      : tap_(std::move(tap)), path_(std::move(path)) {
    path_->portalTap = tap_.get();
  }
  ~SeenKeyTap() override { path_->portalTap = nullptr; }
  SeenKeyTap(const SeenKeyTap&) = delete;
  SeenKeyTap& operator=(const SeenKeyTap&) = delete;

  bool install(Handler handler) override { return tap_->install(std::move(handler)); }
  void remove() override { tap_->remove(); }
  bool enabled() const override { return tap_->enabled(); }
  std::vector<VolumeShortcut> unboundKeys() const override { return tap_->unboundKeys(); }
  std::optional<ShortcutsPortal> desktopAnswer() const override { return tap_->desktopAnswer(); }
  void observeAnswer(std::function<void()> changed) override {
    tap_->observeAnswer(std::move(changed));
  }
  bool askAgain() override { return tap_->askAgain(); }

 private:
  std::unique_ptr<KeyTap> tap_;
  std::shared_ptr<LiveKeyPath> path_;
};

// How this installation takes an update: an unpacked archive is replaced in
// place where the user can write beside it, a system package goes to the
// package installer, and a build tree takes none.
InstallKind installKind() {
  auto here = thisInstallation();
  if (!here) return InstallKind::none;
  switch (here->kind) {
    case Installation::Kind::archive:
      return access(here->prefix.parent_path().c_str(), W_OK) == 0 ? InstallKind::archive
                                                                   : InstallKind::none;
    case Installation::Kind::system:
      return InstallKind::package;
    case Installation::Kind::buildTree:
      break;
  }
  return InstallKind::none;
}

std::shared_ptr<UpdateInstaller> makeInstaller(InstallKind kind,
                                               const std::filesystem::path& prefix) {
  switch (kind) {
    case InstallKind::archive:
      return makeGioArchiveInstaller(prefix, makeGLibKeyFileDefaults(), [] {
        if (GApplication* app = g_application_get_default()) g_application_quit(app);
      });
    case InstallKind::package:
      return makeGioPackageInstaller();
    case InstallKind::none:
      break;
  }
  return nullptr;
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
  auto path = std::make_shared<LiveKeyPath>();
  auto keyPath = [path] { return path->now(); };
  p.makeKeyTap = [path]() -> std::unique_ptr<KeyTap> {
    // By the session's path: a portal that has not granted the keys keeps
    // its tap, which can ask it again.
    switch (path->sessionPath()) {
      case KeyPath::x11Grab:
        return makeX11KeyTap();
      case KeyPath::portal:
        return std::make_unique<SeenKeyTap>(makePortalGlobalShortcutsTap(kApplicationId), path);
      case KeyPath::compositorBinding:
        break;
    }
    // The compositor hands the keys to kesh-volume-ctl, not to a tap.
    return nullptr;
  };
  p.keysBoundByCompositor = [keyPath] { return keyPath() == KeyPath::compositorBinding; };
  p.ctlPath = ctlPath(installationPrefix(argv0));
  p.desktopShortcuts = gnomeSession()     ? DesktopShortcuts::gnome
                       : sessionOf("KDE") ? DesktopShortcuts::kde
                                          : DesktopShortcuts::other;
  p.report = [](const std::string& line) {
    std::fprintf(stderr, "kesh-volume: %s\n", line.c_str());
  };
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
    return makeSessionTrayItem(look, delegate);
  };
  p.picker = makeGtkScenePicker();
  p.alerts = makeGtkAlerts();
  p.notifier = makeGioNotifier();
  p.resourceDir = installationPrefix(argv0) / "share" / "kesh-volume";
  p.keySettings = makeGioKeySettings(p.resourceDir / "help" / "volume-keys.html");
  p.defaults = makeGLibKeyFileDefaults();
  if (gnomeSession()) {
    // Taking GNOME's keys binds them to kesh-volume-ctl wherever only the
    // compositor delivers them, a portal that did not grant them included.
    p.desktopKeys = std::make_unique<GnomeVolumeKeys>(
        makeGSettingsKeyStore(), makeGLibKeyFileDefaults(),
        [prefix = installationPrefix(argv0)](std::string_view arguments) {
          return ctlCommand(prefix, arguments);
        },
        [keyPath] { return keyPath() == KeyPath::compositorBinding; });
  }
  p.autostart = makeXdgAutostart(installationPrefix(argv0));
  p.loginSettings = makeGLibLoginItemsSettings();
  p.updateDesktopFiles = [report = p.report] { updateDesktopFiles(report); };
  p.makeWelcome = [](WelcomeCallbacks callbacks) {
    return makeGtkWelcomeWindow(std::move(callbacks));
  };
  p.sceneFolder = SceneLibrary::defaultDirectory();
  p.updaterParts = [prefix = installationPrefix(argv0)](MainLoop& loop) {
    AppUpdaterParts parts;
    parts.check = makeClientUpdateCheck(builtInUpdateSettings(), loop);
    parts.wallClock = [] { return static_cast<double>(g_get_real_time()) / 1e6; };
    const InstallKind kind = installKind();
    if (kind == InstallKind::archive) parts.archivePrefix = prefix;
    parts.makeWindow = [prefix, kind] {
      GtkUpdateWindowSetup setup;
      setup.installer = makeInstaller(kind, prefix);
      return makeGtkUpdateWindow(std::move(setup));
    };
    // Nothing to bring forward for a check: the program has no window of its
    // own that the check needs, and the update window presents itself.
    parts.checksEnabled = KESH_UPDATE_CHECKS;
    return parts;
  };
  return p;
}

}  // namespace kesh
