// Stands in for bin/kesh-volume beside a copy of kesh-volume-ctl, so that the
// command's tests decide what "the program" does. KESH_CTL_STANDIN_MODE:
//   answer      run as the application (its id, its volume and mute actions,
//               each activation recorded) until SIGTERM
//   never       stay until SIGTERM without ever taking the application's name
//   exit        end at once with status 3
//   own-exit    take the name, leave every call to it unanswered, and end
//               300 ms later, as a program that dies in its start-up does
// It first records its pid, then one "action NAME" line per activation, to
// KESH_CTL_STANDIN_RECORD (each write replaces the file whole).
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/gobject_ptr.h"

namespace {

using kesh::desktop::GObjectPtr;

constexpr const char* kAppId = "com.quorbel.keshvolume";

struct LoopDeleter {
  void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};

struct Recorder {
  std::string path;
  std::string text;
  void add(const std::string& line) {
    text += line + "\n";
    g_file_set_contents(path.c_str(), text.c_str(), static_cast<gssize>(text.size()), nullptr);
  }
};

void onAction(GSimpleAction* action, GVariant*, gpointer data) {
  static_cast<Recorder*>(data)->add("action " + std::string(g_action_get_name(G_ACTION(action))));
}

gboolean onTerm(gpointer data) {
  g_application_quit(G_APPLICATION(data));
  return G_SOURCE_REMOVE;
}

int answer(Recorder& recorder) {
  auto app =
      GObjectPtr<GApplication>::adopt(g_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS));
  for (const char* name :
       {"volume-up", "volume-down", "volume-up-fine", "volume-down-fine", "mute"}) {
    auto action = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new(name, nullptr));
    g_signal_connect(action.get(), "activate", G_CALLBACK(onAction), &recorder);
    g_action_map_add_action(G_ACTION_MAP(app.get()), G_ACTION(action.get()));
  }
  // Started with no window to show: activation changes nothing.
  g_signal_connect(app.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer) {}), nullptr);
  g_application_hold(app.get());
  g_unix_signal_add(SIGTERM, onTerm, app.get());
  // Given no arguments: GApplication would refuse the "--login" it was started with.
  return g_application_run(app.get(), 0, nullptr);
}

// Every method call to this process goes unanswered (GDBus would otherwise
// answer for objects nobody exported).
GDBusMessage* dropCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

int ownThenExit() {
  auto bus =
      GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return 2;
  g_dbus_connection_add_filter(bus.get(), dropCalls, nullptr, nullptr);
  kesh::desktop::GVariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kAppId, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  if (!reply) return 2;
  g_usleep(300 * 1000);
  _exit(0);
}

}  // namespace

int main() {
  const char* mode = std::getenv("KESH_CTL_STANDIN_MODE");
  const char* path = std::getenv("KESH_CTL_STANDIN_RECORD");
  if (!mode || !path) return 2;
  Recorder recorder{path, {}};
  recorder.add("pid " + std::to_string(getpid()));
  const std::string_view m = mode;
  if (m == "exit") return 3;
  if (m == "own-exit") return ownThenExit();
  if (m == "answer") return answer(recorder);
  std::unique_ptr<GMainLoop, LoopDeleter> loop(g_main_loop_new(nullptr, FALSE));
  g_unix_signal_add(
      SIGTERM,
      [](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop.get());
  g_main_loop_run(loop.get());
  return 0;
}
