// A held volume key on GNOME Shell 43 once the program has taken GNOME's
// volume keys: how long the sink keeps moving after the key is released.
// GNOME repeats a held key (after 500 ms, every 30 ms by default), and
// gsd-media-keys starts the binding's kesh-volume-ctl once per repeat; on a
// busy machine those commands pile up and can land after the release. Run it
// in the GNOME session of the test harness:
//
//   tests/harness/wayland-session --compositor gnome --tree build
//       --xwayland-shim build/tests-bin/kesh_test_xwayland_display.so
//       -- build/bench/app/kesh_bench_gnome_held_key [rounds]
//
// (one command line).
//
// Each round (5 by default) holds the fine step (Shift+Alt+XF86AudioRaiseVolume,
// 1/64: 2 s of GNOME's default repeats stay below the 64 steps that fill the
// sink) for 2 s from a silent sink, with GNOME's own repeat settings. Prints
// per round the activations (the Shell's AcceleratorActivated signals to
// gsd-media-keys), the steps taken and the lag from the release to the sink's
// last change event; then median, 95th percentile and maximum of the lag.
#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/bus_name_owner.h"
#include "support/command_run.h"
#include "support/default_sink.h"
#include "support/gnome_shell.h"
#include "support/mutter_remote_desktop.h"
#include "support/spawned_process.h"
// Last: it brings Xlib's macros.
#include "common/sink_watch.h"
#include "common/stats.h"

namespace {

namespace fs = std::filesystem;
using kesh::bench::Clock;
using kesh::test::GnomeShell;
using kesh::test::RemoteDesktopSession;
using kesh::test::SpawnedProcess;
using namespace std::chrono_literals;
namespace keysym = kesh::test::keysym;
namespace keycode = kesh::test::keycode;

constexpr long kFine = 65536 / 64;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int fail(const std::string& why) {
  std::fprintf(stderr, "kesh_bench_gnome_held_key: %s\n", why.c_str());
  return 1;
}

using kesh::test::sinkVolume;

bool waitUntil(const std::function<bool()>& done, Clock::duration timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Sink change events as they arrive, stamped on libpulse's thread.
class SinkChanges {
 public:
  void add(Clock::time_point at) {
    std::lock_guard lock(mutex_);
    seen_.push_back(at);
  }
  std::vector<Clock::time_point> since(Clock::time_point from) const {
    std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> out;
    for (const auto t : seen_)
      if (t >= from) out.push_back(t);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> seen_;
};

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const char* session = std::getenv("KESH_TEST_SESSION_DIR");
  const fs::path tree = kesh::test::sessionTree();
  if (rounds < 1 || !session || tree.empty() || !std::getenv("KESH_GNOME_MEDIA_KEYS"))
    return fail(
        "run inside tests/harness/wayland-session --compositor gnome --tree, "
        "with a positive number of rounds");
  const std::string ctl = (tree / "bin" / "kesh-volume-ctl").string();

  GnomeShell shell;
  RemoteDesktopSession input;
  if (!input.open()) return fail(input.error());
  auto bus = kesh::desktop::GObjectPtr<GDBusConnection>::adopt(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return fail("no session bus");

  SpawnedProcess program;
  if (auto failed = program.start({(tree / "bin" / "kesh-volume").string(), "--login"},
                                  fs::path(session) / "bench-program.log"))
    return fail(*failed);
  if (!waitUntil(
          [&] {
            return kesh::test::busNameOwner(bus.get(), "com.quorbel.keshvolume") == program.pid();
          },
          20s))
    return fail("the program never came on the bus: " + program.howItEnded());

  // Taken once gsd-media-keys has grabbed the fine step's binding.
  constexpr unsigned kShiftAlt = keycode::kShiftMask | keycode::kAltMask;
  const auto fineAction = [&] {
    const auto a = kesh::test::keyBindingAction(shell, keycode::kRaiseVolume, kShiftAlt);
    return a ? *a : -1;
  };
  const long untaken = fineAction();
  if (const auto r = kesh::test::runCommand(ctl + " keys take 2>&1"); r.status != 0)
    return fail("kesh-volume-ctl keys take: " + r.out);
  if (!waitUntil([&] { return fineAction() > 0 && fineAction() != untaken; }, 10s))
    return fail("gsd-media-keys never grabbed the fine step's binding");

  SinkChanges changes;
  kesh::bench::SinkWatch watch([&](Clock::time_point at) { changes.add(at); });
  if (auto failed = watch.start()) return fail("sink watch: " + *failed);
  SpawnedProcess monitor;
  if (auto failed = monitor.start({"/usr/bin/dbus-monitor", "--session",
                                   "type='signal',interface='org.gnome.Shell',"
                                   "member='AcceleratorActivated'"},
                                  fs::path(session) / "bench-activations.log"))
    return fail(*failed);
  if (!waitUntil([&] { return monitor.output().find("NameLost") != std::string::npos; }, 5s))
    return fail("dbus-monitor did not start");

  std::printf("round  activations  steps  lag after release (ms)\n");
  std::vector<double> lags;
  for (int round = 1; round <= rounds; ++round) {
    kesh::test::runCommand("pactl set-sink-volume @DEFAULT_SINK@ 0");
    std::this_thread::sleep_for(500ms);
    const std::size_t activationsBefore = countOf(monitor.output(), "member=AcceleratorActivated");

    for (const auto sym : {keysym::kShiftL, keysym::kAltL, keysym::kRaiseVolume})
      if (auto failed = input.key(sym, true)) return fail(*failed);
    std::this_thread::sleep_for(2s);
    if (auto failed = input.key(keysym::kRaiseVolume, false)) return fail(*failed);
    const auto released = Clock::now();
    for (const auto sym : {keysym::kAltL, keysym::kShiftL})
      if (auto failed = input.key(sym, false)) return fail(*failed);
    std::this_thread::sleep_for(4s);

    const auto after = changes.since(released);
    const double lag = after.empty() ? 0.0 : millis(after.back() - released);
    lags.push_back(lag);
    const long level = sinkVolume().value_or(-1);
    const std::size_t activations =
        countOf(monitor.output(), "member=AcceleratorActivated") - activationsBefore;
    std::printf("%5d  %11zu  %5ld  %8.1f%s\n", round, activations, level / kFine, lag,
                level % kFine ? "  (level off the grid)" : "");
  }
  kesh::bench::printQuantiles("lag after release", lags, "ms");

  if (const auto r = kesh::test::runCommand(ctl + " keys give-back 2>&1"); r.status != 0)
    return fail("kesh-volume-ctl keys give-back: " + r.out);
  monitor.stop();
  if (!program.stop()) return fail("the program did not end on SIGTERM");
  return 0;
}
