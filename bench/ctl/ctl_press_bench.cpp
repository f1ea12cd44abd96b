// A bound volume key on a Wayland compositor, end to end: from spawning
// `kesh-volume-ctl up` (as the compositor does on the key) to the sink's
// change event at a separate libpulse client, and to the HUD on the output:
// the first frame the compositor renders with damage over the HUD's box
// (mapped) and the first whose pixels there changed (drawn), both seen
// through wlroots' screencopy. Run it inside the headless sway session:
//
//   tests/harness/wayland-session --tree build -- build/bench/ctl/kesh_bench_ctl_press [presses]
//
// The first press starts the program (not counted); then each press waits
// until the HUD has gone and the screen is still, so every press maps the HUD
// anew (about 3 s a press). Presses alternate up and down. Prints median,
// 95th percentile and maximum in milliseconds.
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sink_watch.h"
#include "common/stats.h"
#include "screen_watch.h"

extern char** environ;

namespace {

using kesh::bench::Clock;
using kesh::bench::SinkWatch;
using kesh::test::ScreenBox;
using kesh::test::ScreenFrame;
using kesh::test::ScreenWatch;
using namespace std::chrono_literals;

// Where the compositor puts the HUD on the harness's 1280x800 output.
constexpr ScreenBox kHudBox{(1280 - 348) / 2, 800 - 14 - 148, 348, 148};

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Frames and sink events as they arrive, stamped on their own threads.
class Observed {
 public:
  void sinkChanged(Clock::time_point at) {
    std::lock_guard lock(mutex_);
    sinkEvents_.push_back(at);
  }
  void frame(const ScreenFrame& f) {
    std::lock_guard lock(mutex_);
    const bool inHud = f.damage.intersects(kHudBox);
    bool drawn = false;
    if (baseline_ && inHud) {
      const ScreenBox changed = kesh::test::changedBox(*baseline_, f);
      drawn = changed.intersects(kHudBox);
    }
    frames_.push_back({f.at, inHud, drawn});
    latest_ = f;
  }
  // The latest frame becomes the reference for "drawn"; earlier events go.
  void rebase() {
    std::lock_guard lock(mutex_);
    baseline_ = latest_;
    frames_.clear();
    sinkEvents_.clear();
  }
  std::optional<Clock::time_point> lastFrame() const {
    std::lock_guard lock(mutex_);
    if (frames_.empty()) return std::nullopt;
    return frames_.back().at;
  }
  bool anyFrame() const {
    std::lock_guard lock(mutex_);
    return latest_.has_value();
  }

  struct Times {
    std::optional<Clock::time_point> sink, mapped, drawn;
  };
  Times after(Clock::time_point t) const {
    std::lock_guard lock(mutex_);
    Times out;
    for (auto at : sinkEvents_)
      if (at >= t && !out.sink) out.sink = at;
    for (const auto& f : frames_) {
      if (f.at < t) continue;
      if (f.inHud && !out.mapped) out.mapped = f.at;
      if (f.drawn && !out.drawn) out.drawn = f.at;
    }
    return out;
  }

 private:
  struct Seen {
    Clock::time_point at;
    bool inHud, drawn;
  };
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> sinkEvents_;
  std::vector<Seen> frames_;
  std::optional<ScreenFrame> latest_, baseline_;
};

// Spawns the command as a compositor would (no shell) and waits for its end.
bool press(const std::string& ctl, const char* direction, Clock::time_point* exited) {
  const char* argv[] = {ctl.c_str(), direction, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, ctl.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return false;
  int status = 0;
  waitpid(pid, &status, 0);
  *exited = Clock::now();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits until no frame has come for `quiet`, at most `limit`.
bool still(const Observed& o, Clock::duration quiet, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    const auto last = o.lastFrame();
    if (o.anyFrame() && (!last || Clock::now() - *last > quiet)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Ends the program that the first press started, before the session goes.
void endProgram() {
  using kesh::bench::Release;
  std::unique_ptr<GDBusConnection, Release<g_object_unref>> bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return;
  std::unique_ptr<GVariant, Release<g_variant_unref>> reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "com.quorbel.keshvolume"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
  if (!reply) return;
  guint32 pid = 0;
  g_variant_get(reply.get(), "(u)", &pid);
  if (pid) kill(static_cast<pid_t>(pid), SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
  const int presses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const char* tree = std::getenv("KESH_TEST_TREE");
  const std::string ctl =
      (std::filesystem::path(tree && *tree ? tree : KESH_BUILD_DIR) / "bin" / "kesh-volume-ctl")
          .string();

  // A null sink starts at 100 %, where "up" changes nothing.
  if (std::system("pactl set-sink-volume @DEFAULT_SINK@ 50%") != 0) {
    std::fprintf(stderr, "pactl failed\n");
    return 1;
  }
  Observed observed;
  SinkWatch sink([&](Clock::time_point at) { observed.sinkChanged(at); });
  if (auto why = sink.start()) {
    std::fprintf(stderr, "sound server: %s\n", why->c_str());
    return 1;
  }
  ScreenWatch screen([&](const ScreenFrame& f) { observed.frame(f); }, true);
  if (auto why = screen.start()) {
    std::fprintf(stderr, "compositor: %s\n", why->c_str());
    return 1;
  }

  // The program's own start, and its first HUD, are not measured.
  Clock::time_point exited;
  if (!press(ctl, "up", &exited)) {
    std::fprintf(stderr, "%s up failed\n", ctl.c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);

  std::vector<double> exit, toSink, toMapped, toDrawn;
  int missing = 0;
  for (int i = 0; i < presses; ++i) {
    // The HUD of the previous press hides 2.5 s after it, then the screen is still.
    if (!still(observed, 400ms, 10s)) {
      std::fprintf(stderr, "the screen never came to rest\n");
      return 1;
    }
    observed.rebase();
    const auto spawned = Clock::now();
    if (!press(ctl, i % 2 ? "down" : "up", &exited)) {
      std::fprintf(stderr, "press %d failed\n", i);
      return 1;
    }
    // Wait for all three, a second at most.
    Observed::Times t;
    for (int w = 0; w < 100; ++w) {
      t = observed.after(spawned);
      if (t.sink && t.mapped && t.drawn) break;
      std::this_thread::sleep_for(10ms);
    }
    if (auto failed = screen.failure()) {
      std::fprintf(stderr, "compositor: %s\n", failed->c_str());
      return 1;
    }
    exit.push_back(millis(exited - spawned));
    if (t.sink) toSink.push_back(millis(*t.sink - spawned));
    if (t.mapped) toMapped.push_back(millis(*t.mapped - spawned));
    if (t.drawn) toDrawn.push_back(millis(*t.drawn - spawned));
    missing += !(t.sink && t.mapped && t.drawn);
    std::this_thread::sleep_for(2500ms);
  }

  std::printf("kesh-volume-ctl on headless sway, %d presses (%d with a part missing)\n", presses,
              missing);
  kesh::bench::printQuantiles("spawn -> command exited", exit, "ms");
  kesh::bench::printQuantiles("spawn -> sink changed", toSink, "ms");
  kesh::bench::printQuantiles("spawn -> HUD mapped", toMapped, "ms");
  kesh::bench::printQuantiles("spawn -> HUD drawn", toDrawn, "ms");
  endProgram();
  return 0;
}
