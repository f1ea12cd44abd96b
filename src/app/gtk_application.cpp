#include "app/gtk_application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/gtk_dialogs.h"
#include "app/platform_factory.h"
#include "app/volume_app.h"
#include "desktop/action_data.h"
#include "desktop/gobject_ptr.h"

namespace kesh {

namespace {

struct Shell;

// The volume steps that a binding outside the program asks for: a
// compositor's key binding through kesh-volume-ctl, or `gapplication action`.
// GApplication exports them on the bus (org.freedesktop.Application
// ActivateAction, org.gtk.Actions); none takes a parameter.
struct VolumeActionSpec {
  const char* name;
  VolumeKey key;
  bool fine;
};
constexpr VolumeActionSpec kVolumeActions[] = {
    {"volume-up", VolumeKey::up, false},     {"volume-down", VolumeKey::down, false},
    {"volume-up-fine", VolumeKey::up, true}, {"volume-down-fine", VolumeKey::down, true},
    {"mute", VolumeKey::mute, false},
};

// One exported action and its connection; the connection goes first.
struct VolumeActionHook {
  Shell* shell;
  const VolumeActionSpec* spec;
  desktop::GObjectPtr<GSimpleAction> action;
  desktop::SignalConnection activated;
};

// Taking GNOME's volume keys over and giving them back, for kesh-volume-ctl
// keys take|give-back. An action call has no reply of its own, so each
// action's state holds its last outcome: "" before the first call, "done",
// or the reason it failed; the caller reads it after its call returns.
struct KeysActionSpec {
  const char* name;
  bool take;
};
constexpr KeysActionSpec kKeysActions[] = {{"take-volume-keys", true},
                                           {"give-back-volume-keys", false}};

struct KeysActionHook {
  Shell* shell;
  const KeysActionSpec* spec;
  desktop::GObjectPtr<GSimpleAction> action;
  desktop::SignalConnection activated;
};

struct Shell {
  std::vector<std::string> args;
  // The application and the controller: the two values that live for the
  // whole process.
  desktop::GObjectPtr<GtkApplication> app;
  std::shared_ptr<VolumeApp> delegate;
  bool started = false;
  bool stopped = false;
  // The primary instance's own launch activates it once; every later
  // activation is another launch of the program reaching this one.
  bool activatedOnce = false;
  // When the command behind the action call being run started, as its
  // platform data says (seconds of the monotonic clock).
  std::optional<double> actionStartedAt;
  // Declared last: disconnected before the controller goes.
  std::vector<std::unique_ptr<VolumeActionHook>> volumeActions;
  std::vector<std::unique_ptr<KeysActionHook>> keysActions;
};

// GtkApplication, with each remote call's platform data read for the action
// it carries: only the class's before_emit and after_emit see it.
struct KeshApplication {
  GtkApplication parent;
};
struct KeshApplicationClass {
  GtkApplicationClass parent;
};
constexpr const char* kShellKey = "kesh-shell";

void keshBeforeEmit(GApplication* application, GVariant* platformData) {
  G_APPLICATION_CLASS(g_type_class_peek(GTK_TYPE_APPLICATION))
      ->before_emit(application, platformData);
  auto* shell = static_cast<Shell*>(g_object_get_data(G_OBJECT(application), kShellKey));
  if (!shell) return;
  gint64 startedAt = 0;
  if (g_variant_lookup(platformData, kActionStartedAtKey, "x", &startedAt) && startedAt > 0) {
    shell->actionStartedAt = static_cast<double>(startedAt) / 1e6;
  } else {
    shell->actionStartedAt.reset();
  }
}

void keshAfterEmit(GApplication* application, GVariant* platformData) {
  if (auto* shell = static_cast<Shell*>(g_object_get_data(G_OBJECT(application), kShellKey)))
    shell->actionStartedAt.reset();
  G_APPLICATION_CLASS(g_type_class_peek(GTK_TYPE_APPLICATION))
      ->after_emit(application, platformData);
}

void keshApplicationClassInit(gpointer klass, gpointer) {
  auto* application = G_APPLICATION_CLASS(klass);
  application->before_emit = keshBeforeEmit;
  application->after_emit = keshAfterEmit;
}

// Registered once per process, as G_DEFINE_TYPE would.
GType keshApplicationType() {
  static const GType type = g_type_register_static_simple(
      GTK_TYPE_APPLICATION, "KeshApplication", sizeof(KeshApplicationClass),
      keshApplicationClassInit, sizeof(KeshApplication), nullptr, GTypeFlags(0));
  return type;
}

void onStartup(GApplication* application, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // GTK has just started (GtkApplication's own startup ran first) and made
  // the X11 class from the program name, capitalised: WM_CLASS carries the
  // application id in both its parts only when set again now.
  gdk_set_program_class(kApplicationId);
  // Runs with no window until it is told to quit.
  g_application_hold(application);
  shell->started = true;
  shell->delegate->startUp();
}

void onActivate(GApplication*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (!std::exchange(shell->activatedOnce, true)) return;
  shell->delegate->reopen();
}

void onShutdown(GApplication*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (!shell->started || shell->stopped) return;
  shell->stopped = true;
  shell->delegate->shutDown();
}

void onVolumeAction(GSimpleAction*, GVariant*, gpointer data) {
  auto* hook = static_cast<VolumeActionHook*>(data);
  // A call that arrives after the shutdown steps finds no controller to run.
  if (!hook->shell->started || hook->shell->stopped) return;
  hook->shell->delegate->volumeAction(hook->spec->key, hook->spec->fine,
                                      hook->shell->actionStartedAt);
}

void addVolumeActions(Shell& shell) {
  for (const auto& spec : kVolumeActions) {
    auto hook = std::make_unique<VolumeActionHook>();
    hook->shell = &shell;
    hook->spec = &spec;
    hook->action =
        desktop::GObjectPtr<GSimpleAction>::adopt(g_simple_action_new(spec.name, nullptr));
    hook->activated = desktop::SignalConnection(
        hook->action.get(),
        g_signal_connect(hook->action.get(), "activate", G_CALLBACK(onVolumeAction), hook.get()));
    g_action_map_add_action(G_ACTION_MAP(shell.app.get()), G_ACTION(hook->action.get()));
    shell.volumeActions.push_back(std::move(hook));
  }
}

void onKeysAction(GSimpleAction* action, GVariant*, gpointer data) {
  auto* hook = static_cast<KeysActionHook*>(data);
  std::string outcome = "the program is not running";
  if (hook->shell->started && !hook->shell->stopped) {
    VolumeApp& app = *hook->shell->delegate;
    auto result = hook->spec->take ? app.takeDesktopKeys() : app.giveBackDesktopKeys();
    outcome = result ? "done" : result.error();
  }
  g_simple_action_set_state(action, g_variant_new_string(outcome.c_str()));
}

void addKeysActions(Shell& shell) {
  for (const auto& spec : kKeysActions) {
    auto hook = std::make_unique<KeysActionHook>();
    hook->shell = &shell;
    hook->spec = &spec;
    hook->action = desktop::GObjectPtr<GSimpleAction>::adopt(
        g_simple_action_new_stateful(spec.name, nullptr, g_variant_new_string("")));
    hook->activated = desktop::SignalConnection(
        hook->action.get(),
        g_signal_connect(hook->action.get(), "activate", G_CALLBACK(onKeysAction), hook.get()));
    g_action_map_add_action(G_ACTION_MAP(shell.app.get()), G_ACTION(hook->action.get()));
    shell.keysActions.push_back(std::move(hook));
  }
}

gboolean onTerminateSignal(gpointer data) {
  auto* application = G_APPLICATION(static_cast<Shell*>(data)->app.get());
  // A modal dialog runs a main loop of its own, and the application's can
  // only return once that one has: the dialogs close first.
  endDialogs(application);
  g_application_quit(application);
  return G_SOURCE_CONTINUE;
}

// Whether the program already runs in this session: its id owns its name.
bool runningElsewhere() {
  desktop::GObjectPtr<GDBusConnection> bus = desktop::GObjectPtr<GDBusConnection>::adopt(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  desktop::GVariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", kApplicationId), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

}  // namespace

int runApplication(std::vector<std::string> args) {
  // Neither process draws with GL (the HUD's web view draws in software):
  // without this, GDK's X11 backend loads the GL driver (Mesa and its LLVM,
  // some 30 MB) when it opens the display, and keeps it for the whole run.
  // The HUD process inherits it. A value from the environment wins.
  g_setenv("GDK_GL", "disable", FALSE);
  // The windows' WM_CLASS and Wayland app_id come from the program name:
  // the desktop entry's id, so the desktop shows its name and icon for them.
  g_set_prgname(kApplicationId);

  // Session managers tell an autostarted program by this variable, and GTK
  // clears it when it starts: keep its value first.
  std::optional<std::string> autostartId;
  if (const char* id = g_getenv("DESKTOP_AUTOSTART_ID"); id && *id) autostartId = id;

  Shell shell;
  shell.args = std::move(args);
  shell.app = desktop::GObjectPtr<GtkApplication>::adopt(
      GTK_APPLICATION(g_object_new(keshApplicationType(), "application-id", kApplicationId, "flags",
                                   G_APPLICATION_DEFAULT_FLAGS, nullptr)));
  auto* gapp = G_APPLICATION(shell.app.get());
  // The shell holds the application, so the application never outlives it.
  g_object_set_data(G_OBJECT(gapp), kShellKey, &shell);
  AppPlatform platform = makePlatform(shell.args.front());
  // The application outlives the controller (declared first in Shell).
  platform.quit = [gapp] { g_application_quit(gapp); };
  platform.desktopAutostartId = autostartId;
  shell.delegate = VolumeApp::create(std::move(platform), shell.args);

  desktop::SignalConnection startup(
      gapp, g_signal_connect(gapp, "startup", G_CALLBACK(onStartup), &shell));
  desktop::SignalConnection activate(
      gapp, g_signal_connect(gapp, "activate", G_CALLBACK(onActivate), &shell));
  desktop::SignalConnection shutdown(
      gapp, g_signal_connect(gapp, "shutdown", G_CALLBACK(onShutdown), &shell));
  const guint term = g_unix_signal_add(SIGTERM, onTerminateSignal, &shell);
  const guint intr = g_unix_signal_add(SIGINT, onTerminateSignal, &shell);
  addVolumeActions(shell);
  addKeysActions(shell);
  gtk_window_set_default_icon_name(kApplicationId);

  // A second launch at login changes nothing in the running program: it ends
  // without activating it. Any other second launch activates it (reopen).
  // Of two quiet starts that race past the first check (a bound key pressed
  // twice before the program ran), registering, which asks for the bus name
  // once, lets one become the program and ends the other here, without a
  // reopen (GLib then warns that it did not unregister; it ends anyway).
  const bool atLogin =
      std::find(shell.args.begin() + 1, shell.args.end(), "--login") != shell.args.end();
  if (atLogin && (runningElsewhere() || (g_application_register(gapp, nullptr, nullptr) &&
                                         g_application_get_is_remote(gapp)))) {
    g_source_remove(term);
    g_source_remove(intr);
    return 0;
  }

  // GApplication is given no arguments: the program reads its own ("--login",
  // "--preview"), which GApplication's option parser would otherwise reject.
  const int status = g_application_run(gapp, 0, nullptr);

  g_source_remove(term);
  g_source_remove(intr);
  return status;
}

}  // namespace kesh
