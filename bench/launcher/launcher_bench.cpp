// What the login launcher adds to the program's own start. Run inside the
// private headless session:
//
//   tests/harness/headless-session --compositor --wm -- build/bench/launcher/kesh_bench_launcher
//   [runs]
//
// Alternating, `runs` times each (default 10) after one uncounted round:
//   program   spawn build/bin/kesh-volume --login -> its application id owned
//             on the session bus
//   launcher  spawn build/libexec/.../kesh-volume-launcher -> it exits with 0,
//             the program started (and, for the record, when the name was
//             owned in between); then once more with the program running:
//             spawn -> exit 0 with nothing started, the launcher's own cost
//             (process start, bundle check, bus connection, one question)
// The name's owner changes are seen on a bus connection of the benchmark's own,
// in a thread of its own. After each run the program is stopped with SIGTERM
// and the benchmark waits until it and every process below it are gone (it
// makes itself their subreaper, so everything the launcher starts is its to
// reap) and the name is free again. The program's output goes to /dev/null;
// its settings and scenes go to a scratch folder.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/stats.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kAppId = "com.quorbel.keshvolume";
const std::string kProgram = KESH_BUILD_DIR "/bin/kesh-volume";
const std::string kLauncher = KESH_BUILD_DIR "/libexec/kesh-volume/LoginItems/kesh-volume-launcher";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <auto release>
struct Release {
  void operator()(auto* handle) const { release(handle); }
};
using ContextPtr = std::unique_ptr<GMainContext, Release<g_main_context_unref>>;
using LoopPtr = std::unique_ptr<GMainLoop, Release<g_main_loop_unref>>;
using VariantPtr = std::unique_ptr<GVariant, Release<g_variant_unref>>;
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using BusPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

// Stamps every change of the application id's owner, on a bus connection and
// a main loop of its own.
class OwnerWatch {
 public:
  OwnerWatch()
      : context_(g_main_context_new()),
        loop_(g_main_loop_new(context_.get(), FALSE)),
        bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
  ~OwnerWatch() {
    if (!thread_.joinable()) return;
    // Queued on the loop's context, so it also stops a loop not yet running.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_.get(), nullptr);
    g_source_attach(quit, context_.get());
    g_source_unref(quit);
    thread_.join();
  }

  bool start() {
    if (!bus_) return false;
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_; });
    return subscribed_;
  }

  // Forgets what was seen so far; the next owner counts.
  void reset() {
    std::lock_guard lock(mutex_);
    ownedAt_.reset();
  }
  std::optional<Clock::time_point> waitOwned(Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return ownedAt_.has_value(); });
    return ownedAt_;
  }
  bool waitFree(Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !owned_; });
  }
  // The owner's pid, if the name has one.
  std::optional<pid_t> ownerPid() {
    VariantPtr reply(g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", kAppId), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    return static_cast<pid_t>(pid);
  }

 private:
  void run() {
    // Signals are delivered to the context that is the thread default when
    // subscribing: this thread's.
    g_main_context_push_thread_default(context_.get());
    const guint id = g_dbus_connection_signal_subscribe(
        bus_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kAppId, G_DBUS_SIGNAL_FLAGS_NONE, &OwnerWatch::onChanged, this,
        nullptr);
    {
      std::lock_guard lock(mutex_);
      started_ = true;
      subscribed_ = id != 0;
    }
    changed_.notify_all();
    if (id) {
      g_main_loop_run(loop_.get());
      g_dbus_connection_signal_unsubscribe(bus_.get(), id);
    }
    g_main_context_pop_thread_default(context_.get());
  }

  static void onChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
    const auto at = Clock::now();
    auto* self = static_cast<OwnerWatch*>(data);
    const gchar* newOwner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
    {
      std::lock_guard lock(self->mutex_);
      self->owned_ = newOwner && *newOwner;
      if (self->owned_ && !self->ownedAt_) self->ownedAt_ = at;
    }
    self->changed_.notify_all();
  }

  ContextPtr context_;
  LoopPtr loop_;
  BusPtr bus_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false, subscribed_ = false, owned_ = false;
  std::optional<Clock::time_point> ownedAt_;
  std::thread thread_;  // last: it stops before the rest goes
};

// Spawns `exe` with `args`, its output to /dev/null.
pid_t spawn(const std::string& exe, std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed ? 0 : pid;
}

// Stops the program and waits until it, its descendants and its name are gone.
bool stopProgram(pid_t pid, OwnerWatch& watch) {
  if (pid > 0) kill(pid, SIGTERM);
  const auto end = Clock::now() + 15s;
  // Everything below the benchmark ends up as its child; reap until none is left.
  while (Clock::now() < end) {
    const pid_t reaped = waitpid(-1, nullptr, WNOHANG);
    if (reaped < 0) break;  // no children left
    if (reaped == 0) std::this_thread::sleep_for(5ms);
  }
  return watch.waitFree(std::max(Clock::duration(0s), end - Clock::now())) &&
         waitpid(-1, nullptr, WNOHANG) < 0;
}

int fail(const char* what) {
  std::fprintf(stderr, "kesh_bench_launcher: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    return fail("run me inside tests/harness/headless-session");
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return fail("cannot become a subreaper");

  char scratchTemplate[] = "/tmp/kesh-bench-launcher.XXXXXX";
  const char* scratch = mkdtemp(scratchTemplate);
  if (!scratch) return fail("no scratch folder");
  setenv("XDG_CONFIG_HOME", (fs::path(scratch) / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (fs::path(scratch) / "data").c_str(), 1);

  OwnerWatch watch;
  if (!watch.start()) return fail("no session bus");
  if (watch.ownerPid()) return fail("the application id is already owned");

  std::vector<double> programStart, launcherExit, launcherOwned, ownedToExit, launcherAlone;
  for (int round = 0; round <= runs; ++round) {
    const bool counted = round > 0;

    // The program on its own.
    watch.reset();
    auto t0 = Clock::now();
    pid_t pid = spawn(kProgram, {"--login"});
    if (!pid) return fail("cannot start the program");
    const auto owned = watch.waitOwned(20s);
    if (!owned) return fail("the program never owned its name");
    if (counted) programStart.push_back(ms(*owned - t0));
    if (!stopProgram(pid, watch)) return fail("the program did not stop");

    // Through the launcher.
    watch.reset();
    t0 = Clock::now();
    const pid_t launcher = spawn(kLauncher, {});
    if (!launcher) return fail("cannot start the launcher");
    int status = 0;
    waitpid(launcher, &status, 0);
    const auto exited = Clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return fail("the launcher did not end with 0");
    const auto launchedOwned = watch.waitOwned(5s);
    const auto program = watch.ownerPid();
    if (!launchedOwned || !program) return fail("the launcher's program does not own its name");
    if (counted) {
      launcherExit.push_back(ms(exited - t0));
      launcherOwned.push_back(ms(*launchedOwned - t0));
      ownedToExit.push_back(ms(exited - *launchedOwned));
    }

    // Again with the program running: the launcher's own fixed cost.
    t0 = Clock::now();
    const pid_t again = spawn(kLauncher, {});
    if (!again) return fail("cannot start the launcher");
    waitpid(again, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || watch.ownerPid() != program)
      return fail("the launcher did not end with 0 alone with the program running");
    if (counted) launcherAlone.push_back(ms(Clock::now() - t0));

    if (!stopProgram(*program, watch)) return fail("the launched program did not stop");
  }
  fs::remove_all(scratch);

  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2 - (v.size() % 2 == 0 ? 1 : 0)] / 2 + v[v.size() / 2] / 2;
  };
  std::printf("login launcher, %d runs each after one uncounted round\n", runs);
  kesh::bench::printQuantiles("program: spawn -> name", programStart, "ms");
  kesh::bench::printQuantiles("launcher: spawn -> exit 0", launcherExit, "ms");
  kesh::bench::printQuantiles("launcher: spawn -> name", launcherOwned, "ms");
  kesh::bench::printQuantiles("launcher: name -> exit", ownedToExit, "ms");
  kesh::bench::printQuantiles("launcher, program running", launcherAlone, "ms");
  const double added = median(launcherExit) - median(programStart);
  std::printf("%-28s %+.1f ms (medians; target at most 30 ms)  %s\n", "launcher adds", added,
              added <= 30 ? "met" : "MISSED");
  return 0;
}
