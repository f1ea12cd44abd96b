// Stands in for bin/kesh-volume in a copied installation, so the launcher's
// tests control what "the program" does. KESH_STANDIN_MODE says what:
//   own    take the application id's bus name and stay until SIGTERM
//   never  stay until SIGTERM without ever taking the name
//   exit   end at once with status 3
// First it records, atomically, to KESH_STANDIN_RECORD what the launcher gave
// it: one "key value" line each for its pid, its session, its standard input,
// every argument (argv[0] included) and the startup variables it received.
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

struct LoopDeleter {
  void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};

std::string record(int argc, char** argv) {
  std::string text =
      "pid " + std::to_string(getpid()) + "\nsid " + std::to_string(getsid(0)) + "\n";
  if (gchar* in = g_file_read_link("/proc/self/fd/0", nullptr)) {
    text += "stdin " + std::string(in) + "\n";
    g_free(in);
  }
  for (int i = 0; i < argc; ++i) text += "arg " + std::string(argv[i]) + "\n";
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN", "DESKTOP_AUTOSTART_ID"})
    if (const char* value = std::getenv(name))
      text += "env " + std::string(name) + "=" + value + "\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = std::getenv("KESH_STANDIN_MODE");
  const char* path = std::getenv("KESH_STANDIN_RECORD");
  if (!mode || !path) return 2;
  const std::string text = record(argc, argv);
  if (!g_file_set_contents(path, text.c_str(), static_cast<gssize>(text.size()), nullptr)) return 2;
  if (std::string_view(mode) == "exit") return 3;

  std::unique_ptr<GMainLoop, LoopDeleter> loop(g_main_loop_new(nullptr, FALSE));
  g_unix_signal_add(
      SIGTERM,
      [](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop.get());
  guint owner = 0;
  if (std::string_view(mode) == "own")
    owner =
        g_bus_own_name(G_BUS_TYPE_SESSION, "com.quorbel.keshvolume", G_BUS_NAME_OWNER_FLAGS_NONE,
                       nullptr, nullptr, nullptr, nullptr, nullptr);
  g_main_loop_run(loop.get());
  if (owner) g_bus_unown_name(owner);
  return 0;
}
