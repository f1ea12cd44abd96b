#include "launcher/gio_launch.h"

#include <gio/gio.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "desktop/gobject_ptr.h"
#include "desktop/main_context.h"
#include "launcher/bundle.h"
#include "launcher/launch_sequence.h"

namespace kesh::launcher {

namespace {

struct LoopDeleter {
  void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};
struct StrvDeleter {
  void operator()(gchar** v) const { g_strfreev(v); }
};

// A name watch, undone with its owner.
class NameWatch {
 public:
  NameWatch() = default;
  explicit NameWatch(guint id) : id_(id) {}
  NameWatch(const NameWatch&) = delete;
  NameWatch& operator=(const NameWatch&) = delete;
  ~NameWatch() {
    if (id_) g_bus_unwatch_name(id_);
  }

 private:
  guint id_ = 0;
};

// Runs in the child between fork and exec: a session of its own, so the
// program is nobody's job and outlives the launcher untouched.
void detach(gpointer) { setsid(); }

class Launch final : public ProgramStarter {
 public:
  Launch(std::filesystem::path program, desktop::GObjectPtr<GDBusConnection> bus,
         std::chrono::milliseconds timeout)
      : program_(std::move(program)),
        bus_(std::move(bus)),
        answerWithin_(timeout),
        loop_(g_main_loop_new(nullptr, FALSE)) {}

  int run() {
    // Counted from here, so the launcher ends in time whatever stalls.
    timeout_ = desktop::addOnce(answerWithin_, [this] {
      sequence_.timedOut();
      settle();
    });
    // GIO answers at once with the name's current state, then follows it.
    watch_ = std::make_unique<NameWatch>(
        g_bus_watch_name_on_connection(bus_.get(), kApplicationId, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &Launch::onAppeared, &Launch::onVanished, this, nullptr));
    if (!sequence_.status()) g_main_loop_run(loop_.get());
    return sequence_.status().value_or(1);
  }

  bool start() override {
    gchar* argv[] = {const_cast<gchar*>(program_.c_str()), const_cast<gchar*>("--login"), nullptr};
    // A startup notification or activation token meant for the launcher would
    // make the program take focus; the autostart id is the launcher's own
    // registration with the session manager, not the program's.
    gchar** env = g_get_environ();
    for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN", "DESKTOP_AUTOSTART_ID"})
      env = g_environ_unsetenv(env, name);
    std::unique_ptr<gchar*, StrvDeleter> envOwned(env);

    GPid pid = 0;
    if (!g_spawn_async(
            nullptr, argv, env,
            static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDIN_FROM_DEV_NULL),
            &detach, nullptr, &pid, nullptr))
      return false;
    GSource* raw = g_child_watch_source_new(pid);
    g_source_set_callback(raw, G_SOURCE_FUNC(&Launch::onEnded), this, nullptr);
    g_source_attach(raw, nullptr);
    childWatch_ = desktop::Source(raw);
    return true;
  }

 private:
  static void onAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Launch*>(data);
    self->sequence_.nameOwned();
    self->settle();
  }
  static void onEnded(GPid, gint, gpointer data) {
    auto* self = static_cast<Launch*>(data);
    self->sequence_.programEnded();
    self->settle();
  }
  static void onVanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Launch*>(data);
    self->sequence_.nameNotOwned();
    self->settle();
  }

  void settle() {
    if (sequence_.status()) g_main_loop_quit(loop_.get());
  }

  std::filesystem::path program_;
  desktop::GObjectPtr<GDBusConnection> bus_;
  std::chrono::milliseconds answerWithin_;
  std::unique_ptr<GMainLoop, LoopDeleter> loop_;
  LaunchSequence sequence_{*this};
  // Declared last, so they are undone first and no callback reaches a
  // half-destroyed Launch.
  desktop::Source timeout_;
  desktop::Source childWatch_;
  std::unique_ptr<NameWatch> watch_;
};

}  // namespace

int runLaunch(const std::filesystem::path& program, std::chrono::milliseconds timeout) {
  auto bus = desktop::GObjectPtr<GDBusConnection>::adopt(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return 1;
  Launch launch(program, std::move(bus), timeout);
  return launch.run();
}

}  // namespace kesh::launcher
