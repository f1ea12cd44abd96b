// Latency of a volume key through the whole application: the controller with
// the real adapters (X11 key grab, PulseAudio), run in this process as
// tests/app does, and its HUD (the GTK panel, WebKitGTK with the product's
// page) in the bench build of the HUD process, kesh_bench_hud_helper, which
// stamps its own steps (bench/app/bench_hud_helper.cpp). Run it inside the
// private headless session, never on a desktop (it grabs the volume keys and
// moves the default sink):
//
//   tests/harness/headless-session --compositor --wm --
//       build/bench/app/kesh_bench_key_to_hud [hidden|shown|asleep] [presses]
//
// (one command line).
//
// Each press is injected with XTest from a second X connection and timed to
// three ends:
//   sink    a change event of the default sink at a libpulse client of its own,
//           stamped on its thread as it arrives;
//   mapped  MapNotify of the HUD window, seen on the root window
//           (SubstructureNotify) from a third X connection on its own thread
//           (the HUD process tells its window's id);
//   page    the page's data-kesh-level attribute changed and a
//           requestAnimationFrame later: a MutationObserver in a script world
//           of the bench's own posts to a message handler of the bench's own
//           in the HUD process, which stamps it there, so the figure includes
//           that message's trip to the HUD process but not the stamp's trip
//           here. ("page has level" is the same observer's message at the
//           change, before that frame.)
// The HUD process's stamps come through a FIFO on CLOCK_MONOTONIC, the clock
// of this process's stamps too.
// The defaults store is the session's own ($KESH_TEST_SESSION_DIR/bench-config):
// HudSleepSeconds 0 (never) in the first two modes, 1 in asleep.
// Modes: "hidden" (default, 100 presses) waits until the HUD has hidden again
// (and 300 ms more) before each press, so every press maps the window (about
// 3 s a press);
// "shown" (default 200 presses) presses every 150 ms while the HUD stays up,
// where nothing maps;
// "asleep" (default 40 presses) waits until the page has gone to sleep after
// each press (the HUD hidden, then 1 s) and the HUD process and its WebKit
// processes, all below this process, have ended (and 300 ms more), so every
// press starts a HUD process (about 6 s a press). "HUD up" is the later of
// mapped and page: the HUD on screen showing the new level. The wake is split
// at: the HUD process runs (its main), GTK has opened the display, the web
// view is made, the page's load committed (WebKit's web process started and
// the document begun), the page's first message ("ready") reached the
// controller here.
// Presses alternate up and down; the first 3 are warm-up. At the end the
// figures are set against the targets: a key while asleep to the HUD up with
// the new level at most 450 ms p95; a key to the page showing the new level,
// awake, at most 20 ms p95; a key to the sink at most 2 ms p95 in every mode.
#include "app/platform_factory.h"
#include "app/volume_app.h"
#include "common/map_watch.h"
#include "common/sink_watch.h"
#include "common/stats.h"
#include "common/volume_keyboard.h"
#include "desktop/main_context.h"
#include "hud/gio_hud_link.h"
#include "hud/helper_hud.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kesh::bench::Clock;
using kesh::bench::LoopUnref;
using kesh::bench::VolumeKeyboard;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Sample {
  Clock::time_point press, sink, mapped, page;
  bool hasMapped = false;
  // A wake's steps (asleep mode): stamped in the HUD process, except ready,
  // stamped here on the main thread.
  std::optional<Clock::time_point> helperRuns, gtkStarted, viewMade, committed, ready;
  // The page's level attribute changed (before the frame that shows it).
  std::optional<Clock::time_point> levelSet;
};

enum class Mode { hidden, shown, asleep };

// Whether any process below this one still runs (the HUD process, WebKit's
// processes under it); zombies do not count.
bool liveDescendants() {
  std::map<pid_t, pid_t> parentOf;
  std::error_code ec;
  for (fs::directory_iterator e("/proc", ec), end; !ec && e != end; e.increment(ec)) {
    const std::string name = e->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e->path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(text.c_str() + close + 2, "%c %d", &state, &parent) != 2) continue;
    if (state != 'Z') parentOf[std::stoi(name)] = parent;
  }
  for (const auto& [pid, parent] : parentOf)
    for (pid_t up = parent; up > 1; up = parentOf.contains(up) ? parentOf[up] : 0)
      if (up == getpid()) return true;
  return false;
}

// The FIFO the HUD processes write their stamps to (bench_hud_helper.cpp):
// read on the main context; this end also holds it open for writing, so it
// never reads as ended between two HUD processes.
class StampFifo {
 public:
  using OnStamp =
      std::function<void(const std::string& step, Clock::time_point at, const std::string& text)>;

  ~StampFifo() {
    watch_.cancel();
    if (reader_ >= 0) close(reader_);
    if (writer_ >= 0) close(writer_);
    if (!path_.empty()) unlink(path_.c_str());
  }

  // Null on success, else what failed.
  const char* open(const fs::path& path, OnStamp onStamp) {
    onStamp_ = std::move(onStamp);
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0) return "cannot make the stamps FIFO";
    path_ = path;
    reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (reader_ < 0 || writer_ < 0) return "cannot open the stamps FIFO";
    GSource* raw = g_unix_fd_source_new(reader_, G_IO_IN);
    watch_ = kesh::desktop::Source(raw);
    g_source_set_callback(raw, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer self) -> gboolean {
                            static_cast<StampFifo*>(self)->readable();
                            return G_SOURCE_CONTINUE;
                          }),
                          this, nullptr);
    g_source_attach(raw, nullptr);
    return nullptr;
  }

 private:
  void readable() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(reader_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending_.append(buffer, static_cast<size_t>(n));
    }
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      std::istringstream line(pending_.substr(0, end));
      pending_.erase(0, end + 1);
      std::string step, text;
      long long ns = 0;
      if (!(line >> step >> ns)) continue;
      line >> text;
      onStamp_(step, Clock::time_point(std::chrono::nanoseconds(ns)), text);
    }
  }

  fs::path path_;
  int reader_ = -1, writer_ = -1;
  std::string pending_;
  OnStamp onStamp_;
  kesh::desktop::Source watch_;
};

// Passes the view's reports on to the controller, stamping the first page
// message after each new view.
class StampingDelegate final : public kesh::HudViewDelegate {
 public:
  kesh::HudViewDelegate* inner = nullptr;
  std::function<void()> onMessage;

  bool allowNavigation(const kesh::NavigationAction& a) override {
    return inner->allowNavigation(a);
  }
  void receiveMessage(const nlohmann::json& body) override {
    if (onMessage) onMessage();
    inner->receiveMessage(body);
  }
  void webProcessTerminated(kesh::WebProcessEnd why) override { inner->webProcessTerminated(why); }
  void webProcessResponsive(bool responsive) override { inner->webProcessResponsive(responsive); }
};

class Bench {
 public:
  Bench(Mode mode, int presses, fs::path scratch)
      : mode_(mode), total_(kWarmup + presses), scratch_(std::move(scratch)) {}

  int run() {
    if (const char* why = keyboard_.open()) return fail(why);
    if (std::system("pactl set-sink-volume @DEFAULT_SINK@ 50% && "
                    "pactl set-sink-mute @DEFAULT_SINK@ 0") != 0)
      return fail("no sound server answers");

    kesh::bench::SinkWatch sinkWatch([this](Clock::time_point at) {
      {
        std::lock_guard lock(mutex_);
        if (!waiting_ || gotSink_) return;
        gotSink_ = true;
        current_.sink = at;
      }
      wakeMain();
    });
    if (auto error = sinkWatch.start()) return fail(("sound server watch: " + *error).c_str());
    // Every map while a press is measured: the HUD process may tell its
    // window's id only after the map has been seen.
    kesh::bench::MapWatch mapWatch([this](const kesh::bench::MapWatch::Event& e) {
      {
        std::lock_guard lock(mutex_);
        if (!e.mapped || !waiting_) return;
        maps_.emplace_back(e.window, e.at);
      }
      wakeMain();
    });
    if (!mapWatch.start()) return fail("no second X connection");

    const fs::path fifo = scratch_ / ("kesh-bench-hud-stamps-" + std::to_string(getpid()));
    if (const char* why =
            stamps_.open(fifo, [this](const std::string& step, Clock::time_point at,
                                      const std::string& text) { stamped(step, at, text); }))
      return fail(why);
    setenv("KESH_BENCH_HUD_STAMPS", fifo.c_str(), 1);

    kesh::AppPlatform p = kesh::makePlatform(KESH_BUILD_DIR "/bin/kesh-volume");
    p.resourceDir = fs::path(KESH_BUILD_DIR) / "share" / "kesh-volume";
    p.makePanel = [this] {
      auto panel = std::make_unique<kesh::HelperHudPanel>(
          kesh::makeGioHudLinkFactory(KESH_BENCH_HUD_HELPER));
      panel_ = panel.get();
      return panel;
    };
    auto makeView = std::move(p.makeView);
    p.makeView = [this, makeView](kesh::HudPanel& panel, kesh::HudViewDelegate& d) {
      stamper_.inner = &d;
      return makeView(panel, stamper_);
    };
    stamper_.onMessage = [this] { stamp(&Sample::ready, Clock::now()); };
    app_ = kesh::VolumeApp::create(std::move(p), {"kesh-volume"});
    app_->startUp();

    loop_.reset(g_main_loop_new(nullptr, FALSE));
    step_ = kesh::desktop::addTimeout(std::chrono::milliseconds(20), [this] {
      if (!app_->ready()) return true;
      std::printf("ready; load average %s\n", loadAverage().c_str());
      next_ = kesh::desktop::addOnce(std::chrono::milliseconds(500), [this] { press(); });
      return false;
    });
    g_main_loop_run(loop_.get());
    app_->shutDown();
    return report();
  }

 private:
  static constexpr int kWarmup = 3;

  static int fail(const char* what) {
    std::fprintf(stderr, "kesh_bench_key_to_hud: %s\n", what);
    return 1;
  }

  // The first time of a step for the press being measured; a stamp from
  // before the press (a late line of the previous one) is not its.
  void stamp(std::optional<Clock::time_point> Sample::*step, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    if (waiting_ && !(current_.*step) && at >= current_.press) current_.*step = at;
  }

  // A line of the HUD process, on the main thread.
  void stamped(const std::string& step, Clock::time_point at, const std::string& text) {
    if (step == "xid") {
      std::lock_guard lock(mutex_);
      hudXid_ = std::strtoul(text.c_str(), nullptr, 10);
    } else if (step == "main") {
      {
        std::lock_guard lock(mutex_);
        hudXid_ = 0;  // a new HUD process: its window is yet to come
      }
      stamp(&Sample::helperRuns, at);
    } else if (step == "gtk") {
      stamp(&Sample::gtkStarted, at);
    } else if (step == "view") {
      stamp(&Sample::viewMade, at);
    } else if (step == "committed") {
      stamp(&Sample::committed, at);
    } else if (step == "set") {
      stamp(&Sample::levelSet, at);
    } else if (step == "shown") {
      std::lock_guard lock(mutex_);
      if (!waiting_ || gotPage_ || at < current_.press) return;
      gotPage_ = true;
      current_.page = at;
      pageLevel_ = text;
    }
    check();
  }

  // From any thread: lets the main loop look at what has arrived.
  void wakeMain() { kesh::bench::invokeOnMain<&Bench::check>(this); }

  void press() {
    if (done_ == total_) return g_main_loop_quit(loop_.get());
    key_ = keyboard_.alternate(done_);
    {
      std::lock_guard lock(mutex_);
      current_ = {};
      gotSink_ = gotMapped_ = gotPage_ = false;
      maps_.clear();
      expectMap_ = !panel_->visible();
      waiting_ = true;
      current_.press = Clock::now();
    }
    keyboard_.press(key_);
    keyDown_ = true;
    guard_ = kesh::desktop::addOnce(std::chrono::seconds(mode_ == Mode::asleep ? 15 : 3), [this] {
      {
        std::lock_guard lock(mutex_);
        waiting_ = false;
      }
      ++lost_;
      std::fprintf(stderr, "press %d: sink %d mapped %d page %d\n", done_, gotSink_, gotMapped_,
                   gotPage_);
      finishPress();
    });
  }

  void check() {
    bool taken = false;
    {
      std::lock_guard lock(mutex_);
      if (!waiting_) return;
      taken = gotSink_;
    }
    // Released once the press has been taken, as a tap: held past the X
    // server's auto-repeat delay while a HUD process starts, it would repeat.
    if (taken) release();
    {
      std::lock_guard lock(mutex_);
      if (!waiting_) return;
      if (expectMap_ && !gotMapped_ && hudXid_) {
        for (const auto& [window, at] : maps_) {
          if (window != hudXid_) continue;
          gotMapped_ = true;
          current_.mapped = at;
          break;
        }
      }
      if (!gotSink_ || !gotPage_ || (expectMap_ && !gotMapped_)) return;
      waiting_ = false;
      current_.hasMapped = gotMapped_;
      if (done_ >= kWarmup) samples_.push_back(current_);
      if (pageLevel_ == lastLevel_) ++sameLevel_;
      lastLevel_ = pageLevel_;
    }
    guard_.cancel();
    finishPress();
  }

  void release() {
    if (std::exchange(keyDown_, false)) keyboard_.release(key_);
  }

  void finishPress() {
    release();
    ++done_;
    if (mode_ == Mode::shown) {
      next_ = kesh::desktop::addOnce(std::chrono::milliseconds(150), [this] { press(); });
      return;
    }
    // The next press comes once the HUD has hidden and the page has settled,
    // or (asleep) once the page sleeps and its processes have ended.
    next_ = kesh::desktop::addTimeout(std::chrono::milliseconds(50), [this] {
      if (panel_->visible()) return true;
      if (mode_ == Mode::asleep && (!app_->asleep() || liveDescendants())) return true;
      next_ = kesh::desktop::addOnce(std::chrono::milliseconds(300), [this] { press(); });
      return false;
    });
  }

  // "target  what: p95 X ms, at most Y ms: met" (or "NOT met").
  static void target(const char* what, std::vector<double> values, double limit) {
    if (values.empty()) {
      std::printf("target  %-44s no samples\n", what);
      return;
    }
    std::sort(values.begin(), values.end());
    const double p95 = values[static_cast<size_t>(0.95 * (values.size() - 1))];
    std::printf("target  %-44s p95 %7.1f ms, at most %5.0f ms: %s\n", what, p95, limit,
                p95 <= limit ? "met" : "NOT met");
  }

  int report() const {
    const char* name = mode_ == Mode::hidden  ? "hidden (each press maps the HUD)"
                       : mode_ == Mode::shown ? "shown (HUD already up)"
                                              : "asleep (each press starts the HUD process)";
    std::printf("mode %s: %zu presses measured (+%d warm-up), %d lost, %d without a level change\n",
                name, samples_.size(), kWarmup, lost_, sameLevel_);
    std::printf("load average at the end %s\n", loadAverage().c_str());
    std::vector<double> sink, mapped, page, up, helperRuns, gtkStarted, viewMade, committed, ready,
        levelSet;
    const auto add = [](std::vector<double>& to, const std::optional<Clock::time_point>& at,
                        Clock::time_point press) {
      if (at) to.push_back(millis(*at - press));
    };
    for (const Sample& s : samples_) {
      sink.push_back(millis(s.sink - s.press));
      page.push_back(millis(s.page - s.press));
      if (s.hasMapped) {
        mapped.push_back(millis(s.mapped - s.press));
        up.push_back(millis(std::max(s.mapped, s.page) - s.press));
      }
      add(helperRuns, s.helperRuns, s.press);
      add(gtkStarted, s.gtkStarted, s.press);
      add(viewMade, s.viewMade, s.press);
      add(committed, s.committed, s.press);
      add(ready, s.ready, s.press);
      add(levelSet, s.levelSet, s.press);
    }
    kesh::bench::printQuantiles("press -> sink changed", sink, "ms");
    if (mode_ == Mode::asleep) {
      kesh::bench::printQuantiles("press -> HUD process runs", helperRuns, "ms");
      kesh::bench::printQuantiles("press -> GTK started", gtkStarted, "ms");
      kesh::bench::printQuantiles("press -> web view made", viewMade, "ms");
      kesh::bench::printQuantiles("press -> page load committed", committed, "ms");
      kesh::bench::printQuantiles("press -> page says ready", ready, "ms");
    }
    if (!mapped.empty()) kesh::bench::printQuantiles("press -> HUD mapped", mapped, "ms");
    kesh::bench::printQuantiles("press -> page has level", levelSet, "ms");
    kesh::bench::printQuantiles("press -> page shows level", page, "ms");
    if (!up.empty()) kesh::bench::printQuantiles("press -> HUD up, new level", up, "ms");

    target("key -> sink", sink, 2);
    if (mode_ == Mode::asleep)
      target("key while asleep -> HUD mapped with the level", up, 450);
    else
      target("key -> page shows the new level (awake)", page, 20);
    return lost_ ? 1 : 0;
  }

  const Mode mode_;
  const int total_;
  const fs::path scratch_;
  VolumeKeyboard keyboard_;
  std::unique_ptr<GMainLoop, LoopUnref> loop_;
  StampFifo stamps_;
  // The views report through it: it outlives the controller.
  StampingDelegate stamper_;
  std::shared_ptr<kesh::VolumeApp> app_;
  kesh::HelperHudPanel* panel_ = nullptr;
  KeyCode key_ = 0;
  bool keyDown_ = false;  // main thread only
  kesh::desktop::Source step_, next_, guard_;

  // Shared with the libpulse and the X watch threads.
  std::mutex mutex_;
  Window hudXid_ = 0;
  std::vector<std::pair<Window, Clock::time_point>> maps_;
  bool waiting_ = false, expectMap_ = false;
  bool gotSink_ = false, gotMapped_ = false, gotPage_ = false;
  Sample current_;
  std::string pageLevel_, lastLevel_;

  int done_ = 0, lost_ = 0, sameLevel_ = 0;
  std::vector<Sample> samples_;
};

}  // namespace

int main(int argc, char** argv) {
  // The map watch uses Xlib from a thread of its own.
  XInitThreads();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "kesh_bench_key_to_hud: no display\n");
    return 1;
  }
  const std::string name = argc > 1 ? argv[1] : "hidden";
  if (name != "hidden" && name != "shown" && name != "asleep") {
    std::fprintf(stderr, "usage: kesh_bench_key_to_hud [hidden|shown|asleep] [presses]\n");
    return 2;
  }
  const Mode mode = name == "shown" ? Mode::shown : name == "asleep" ? Mode::asleep : Mode::hidden;
  // Scenes and defaults come from the session's scratch folder, never from the
  // user's; so does the stamps FIFO.
  fs::path scratch = g_get_tmp_dir();
  if (const char* session = std::getenv("KESH_TEST_SESSION_DIR")) {
    scratch = session;
    setenv("XDG_DATA_HOME", (fs::path(session) / "bench-data").c_str(), 1);
    const fs::path config = fs::path(session) / "bench-config";
    fs::create_directories(config / "kesh-volume");
    std::ofstream(config / "kesh-volume" / "defaults.ini")
        << "[Defaults]\nHudSleepSeconds=" << (mode == Mode::asleep ? 1 : 0) << "\n";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  }
  const int presses = argc > 2               ? std::max(1, std::atoi(argv[2]))
                      : mode == Mode::shown  ? 200
                      : mode == Mode::asleep ? 40
                                             : 100;
  return Bench(mode, presses, scratch).run();
}
