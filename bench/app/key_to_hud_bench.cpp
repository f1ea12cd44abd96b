// Latency of a volume key through the whole application: the controller with
// the real adapters (X11 key grab, PulseAudio, the GTK panel, WebKitGTK with the
// product's page), run in this process as tests/app does. Run it inside the
// private headless session, never on a desktop (it grabs the volume keys and
// moves the default sink):
//
//   tests/harness/headless-session --compositor --wm --
//       build/bench/app/kesh_bench_key_to_hud [hidden|shown|asleep] [presses]
//
// (one command line).
//
// Each press is injected with XTest from a second X connection and timed to
// three ends, each stamped on its own thread as it arrives:
//   sink    a change event of the default sink at a libpulse client of its own;
//   mapped  MapNotify of the HUD window, seen on the root window
//           (SubstructureNotify) from a third X connection on its own thread;
//   page    the page's data-kesh-level attribute changed and a
//           requestAnimationFrame later: a MutationObserver in a script world
//           of the bench's own posts to a message handler of the bench's own,
//           so the figure includes that message's trip back to this process.
//           ("page has level" is the same observer's message at the change,
//           before that frame.)
// The defaults store is the session's own ($KESH_TEST_SESSION_DIR/bench-config):
// HudSleepSeconds 0 (never) in the first two modes, 1 in asleep.
// Modes: "hidden" (default, 100 presses) waits until the HUD has hidden again
// (and 300 ms more) before each press, so every press maps the window (about
// 3 s a press);
// "shown" (default 200 presses) presses every 150 ms while the HUD stays up,
// where nothing maps;
// "asleep" (default 40 presses) waits until the page has gone to sleep after
// each press (the HUD hidden, then 1 s) and its WebKit processes, children
// of this process, have ended (and 300 ms more), so every press wakes the page
// (about 6 s a press). "HUD up" is the later of mapped and page: the HUD on
// screen showing the new level. The wake is split at: the new web view made
// (the controller's wake), the page's load committed (WebKit's web process
// started and the document begun), the page's first message ("ready").
// Presses alternate up and down; the first 3 are warm-up.
#include "app/platform_factory.h"
#include "app/volume_app.h"
#include "common/map_watch.h"
#include "common/sink_watch.h"
#include "common/stats.h"
#include "common/volume_keyboard.h"
#include "desktop/gobject_ptr.h"
#include "desktop/main_context.h"
#include "hud/gtk_hud_panel.h"
#include "hud/webkit_hud_view.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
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

// Runs in a world of its own: it shares the page's DOM but not its scripts, so
// the page's own window.webkit (which the product's bridge replaces) is left
// alone.
constexpr const char kWorld[] = "kesh-bench";
constexpr const char kHandler[] = "keshBench";
constexpr const char kObserverScript[] = R"js((() => {
  const handler = window.webkit.messageHandlers.keshBench;
  const root = document.documentElement;
  let last = root.dataset.keshLevel;
  new MutationObserver(() => {
    const level = root.dataset.keshLevel;
    if (level === last) return;
    last = level;
    handler.postMessage('set:' + level);
    requestAnimationFrame(() => handler.postMessage(String(level)));
  }).observe(root, {attributes: true, attributeFilter: ['data-kesh-level']});
})();)js";

struct Sample {
  Clock::time_point press, sink, mapped, page;
  bool hasMapped = false;
  // A wake's steps (asleep mode), stamped on the main thread.
  std::optional<Clock::time_point> viewMade, committed, ready;
  // The page's level attribute changed (before the frame that shows it).
  std::optional<Clock::time_point> levelSet;
};

enum class Mode { hidden, shown, asleep };

// Whether this process has a live child running WebKit's web or network process.
bool webkitChildren() {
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
    if (parent != getpid() || state == 'Z') continue;
    std::error_code linkError;
    const std::string exe = fs::read_symlink(e->path() / "exe", linkError).filename();
    if (exe == "WebKitWebProcess" || exe == "WebKitNetworkProcess") return true;
  }
  return false;
}

// A signal handler on an object the bench does not own (each wake's view and
// content manager): disconnected when replaced or destroyed, unless the object
// has gone already (which took the handler with it).
class WeakConnection {
 public:
  WeakConnection() { g_weak_ref_init(&object_, nullptr); }
  ~WeakConnection() {
    disconnect();
    g_weak_ref_clear(&object_);
  }
  WeakConnection(const WeakConnection&) = delete;
  WeakConnection& operator=(const WeakConnection&) = delete;

  void connect(gpointer instance, const char* signal, GCallback callback, gpointer data) {
    disconnect();
    g_weak_ref_set(&object_, instance);
    id_ = g_signal_connect(instance, signal, callback, data);
  }
  void disconnect() {
    if (gpointer alive = g_weak_ref_get(&object_)) {
      if (id_ && g_signal_handler_is_connected(alive, id_)) g_signal_handler_disconnect(alive, id_);
      g_object_unref(alive);
    }
    g_weak_ref_set(&object_, nullptr);
    id_ = 0;
  }

 private:
  GWeakRef object_;
  gulong id_ = 0;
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
  Bench(Mode mode, int presses) : mode_(mode), total_(kWarmup + presses) {}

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
    kesh::bench::MapWatch mapWatch([this](const kesh::bench::MapWatch::Event& e) {
      {
        std::lock_guard lock(mutex_);
        if (!e.mapped || !waiting_ || gotMapped_ || e.window != hudXid_) return;
        gotMapped_ = true;
        current_.mapped = e.at;
      }
      wakeMain();
    });
    if (!mapWatch.start()) return fail("no second X connection");

    kesh::AppPlatform p = kesh::makePlatform(KESH_BUILD_DIR "/bin/kesh-volume");
    p.resourceDir = fs::path(KESH_BUILD_DIR) / "share" / "kesh-volume";
    auto makeView = std::move(p.makeView);
    p.makeView = [this, makeView](kesh::HudPanel& panel, kesh::HudViewDelegate& d) {
      panel_ = static_cast<kesh::GtkHudPanel*>(&panel);
      stamper_.inner = &d;
      auto view = makeView(panel, stamper_);
      observePage(static_cast<kesh::WebKitHudView*>(view.get())->webView());
      stamp(&Sample::viewMade);
      return view;
    };
    stamper_.onMessage = [this] { stamp(&Sample::ready); };
    app_ = kesh::VolumeApp::create(std::move(p), {"kesh-volume"});
    app_->startUp();

    loop_.reset(g_main_loop_new(nullptr, FALSE));
    step_ = kesh::desktop::addTimeout(std::chrono::milliseconds(20), [this] {
      if (!app_->ready()) return true;
      // The panel is realised but not yet shown: its window id is known now.
      gtk_widget_realize(GTK_WIDGET(panel_->window()));
      {
        std::lock_guard lock(mutex_);
        hudXid_ = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(panel_->window())));
      }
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

  // The first time of a wake step for the press being measured.
  void stamp(std::optional<Clock::time_point> Sample::*step) {
    const auto at = Clock::now();
    std::lock_guard lock(mutex_);
    if (waiting_ && !(current_.*step)) current_.*step = at;
  }

  void observePage(WebKitWebView* view) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    // Each wake makes a new view. Nothing of it is held here: a reference
    // would keep its web context, and so its WebKit processes, alive.
    message_.connect(content, "script-message-received::keshBench",
                     G_CALLBACK(&Bench::onPageMessage), this);
    loadChanged_.connect(view, "load-changed", G_CALLBACK(&Bench::onLoadChanged), this);
    webkit_user_content_manager_register_script_message_handler_in_world(content, kHandler, kWorld);
    WebKitUserScript* script = webkit_user_script_new_for_world(
        kObserverScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Bench*>(self)->stamp(&Sample::committed);
  }

  static void onPageMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                            gpointer self) {
    const auto at = Clock::now();
    auto* bench = static_cast<Bench*>(self);
    kesh::desktop::GCharPtr text(
        jsc_value_to_string(webkit_javascript_result_get_js_value(result)));
    if (text && g_str_has_prefix(text.get(), "set:")) return bench->stamp(&Sample::levelSet);
    {
      std::lock_guard lock(bench->mutex_);
      if (!bench->waiting_ || bench->gotPage_) return;
      bench->gotPage_ = true;
      bench->current_.page = at;
      bench->pageLevel_ = text ? text.get() : "";
    }
    bench->check();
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
      expectMap_ = !panel_->visible();
      waiting_ = true;
      current_.press = Clock::now();
    }
    keyboard_.press(key_);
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
    {
      std::lock_guard lock(mutex_);
      if (!waiting_ || !gotSink_ || !gotPage_ || (expectMap_ && !gotMapped_)) return;
      waiting_ = false;
      current_.hasMapped = gotMapped_;
      if (done_ >= kWarmup) samples_.push_back(current_);
      if (pageLevel_ == lastLevel_) ++sameLevel_;
      lastLevel_ = pageLevel_;
    }
    guard_.cancel();
    finishPress();
  }

  void finishPress() {
    keyboard_.release(key_);
    ++done_;
    if (mode_ == Mode::shown) {
      next_ = kesh::desktop::addOnce(std::chrono::milliseconds(150), [this] { press(); });
      return;
    }
    // The next press comes once the HUD has hidden and the page has settled,
    // or (asleep) once the page sleeps and its processes have ended.
    next_ = kesh::desktop::addTimeout(std::chrono::milliseconds(50), [this] {
      if (panel_->visible()) return true;
      if (mode_ == Mode::asleep && (!app_->asleep() || webkitChildren())) return true;
      next_ = kesh::desktop::addOnce(std::chrono::milliseconds(300), [this] { press(); });
      return false;
    });
  }

  int report() const {
    const char* name = mode_ == Mode::hidden  ? "hidden (each press maps the HUD)"
                       : mode_ == Mode::shown ? "shown (HUD already up)"
                                              : "asleep (each press wakes the page)";
    std::printf("mode %s: %zu presses measured (+%d warm-up), %d lost, %d without a level change\n",
                name, samples_.size(), kWarmup, lost_, sameLevel_);
    std::printf("load average at the end %s\n", loadAverage().c_str());
    std::vector<double> sink, mapped, page, up, viewMade, committed, ready, levelSet;
    for (const Sample& s : samples_) {
      sink.push_back(millis(s.sink - s.press));
      page.push_back(millis(s.page - s.press));
      if (s.hasMapped) {
        mapped.push_back(millis(s.mapped - s.press));
        up.push_back(millis(std::max(s.mapped, s.page) - s.press));
      }
      if (s.viewMade) viewMade.push_back(millis(*s.viewMade - s.press));
      if (s.committed) committed.push_back(millis(*s.committed - s.press));
      if (s.ready) ready.push_back(millis(*s.ready - s.press));
      if (s.levelSet) levelSet.push_back(millis(*s.levelSet - s.press));
    }
    kesh::bench::printQuantiles("press -> sink changed", sink, "ms");
    if (mode_ == Mode::asleep) {
      kesh::bench::printQuantiles("press -> new web view made", viewMade, "ms");
      kesh::bench::printQuantiles("press -> page load committed", committed, "ms");
      kesh::bench::printQuantiles("press -> page says ready", ready, "ms");
    }
    if (!mapped.empty()) kesh::bench::printQuantiles("press -> HUD mapped", mapped, "ms");
    kesh::bench::printQuantiles("press -> page has level", levelSet, "ms");
    kesh::bench::printQuantiles("press -> page shows level", page, "ms");
    if (!up.empty()) kesh::bench::printQuantiles("press -> HUD up, new level", up, "ms");
    return lost_ ? 1 : 0;
  }

  const Mode mode_;
  const int total_;
  VolumeKeyboard keyboard_;
  std::unique_ptr<GMainLoop, LoopUnref> loop_;
  // The views report through it: it outlives the controller.
  StampingDelegate stamper_;
  std::shared_ptr<kesh::VolumeApp> app_;
  kesh::GtkHudPanel* panel_ = nullptr;
  WeakConnection message_, loadChanged_;
  KeyCode key_ = 0;
  kesh::desktop::Source step_, next_, guard_;

  // Shared with the libpulse and the X watch threads.
  std::mutex mutex_;
  Window hudXid_ = 0;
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
  // user's.
  if (const char* session = std::getenv("KESH_TEST_SESSION_DIR")) {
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
  return Bench(mode, presses).run();
}
