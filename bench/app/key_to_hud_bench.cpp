// Latency of a volume key through the whole application: the controller with
// the real adapters (X11 key grab, PulseAudio, the GTK panel, WebKitGTK with the
// product's page), run in this process as tests/app does. Run it inside the
// private headless session, never on a desktop (it grabs the volume keys and
// moves the default sink):
//
//   tests/harness/headless-session --compositor --wm --
//       build/bench/app/kesh_bench_key_to_hud [hidden|shown] [presses]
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
// Modes: "hidden" (default, 100 presses) waits until the HUD has hidden again
// (and 300 ms more) before each press, so every press maps the window (about
// 3 s a press);
// "shown" (default 200 presses) presses every 150 ms while the HUD stays up,
// where nothing maps. Presses alternate up and down; the first 3 are warm-up.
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

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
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
    requestAnimationFrame(() => handler.postMessage(String(level)));
  }).observe(root, {attributes: true, attributeFilter: ['data-kesh-level']});
})();)js";

struct Sample {
  Clock::time_point press, sink, mapped, page;
  bool hasMapped = false;
};

class Bench {
 public:
  Bench(bool hidden, int presses) : hidden_(hidden), total_(kWarmup + presses) {}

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
      auto view = makeView(panel, d);
      observePage(static_cast<kesh::WebKitHudView*>(view.get())->webView());
      return view;
    };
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

  void observePage(WebKitWebView* view) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    message_ = kesh::desktop::SignalConnection(
        content, g_signal_connect(content, "script-message-received::keshBench",
                                  G_CALLBACK(&Bench::onPageMessage), this));
    webkit_user_content_manager_register_script_message_handler_in_world(content, kHandler, kWorld);
    WebKitUserScript* script = webkit_user_script_new_for_world(
        kObserverScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  static void onPageMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                            gpointer self) {
    const auto at = Clock::now();
    auto* bench = static_cast<Bench*>(self);
    kesh::desktop::GCharPtr text(
        jsc_value_to_string(webkit_javascript_result_get_js_value(result)));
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
    guard_ = kesh::desktop::addOnce(std::chrono::seconds(3), [this] {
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
    if (!hidden_) {
      next_ = kesh::desktop::addOnce(std::chrono::milliseconds(150), [this] { press(); });
      return;
    }
    // The next press comes once the HUD has hidden and the page has settled.
    next_ = kesh::desktop::addTimeout(std::chrono::milliseconds(50), [this] {
      if (panel_->visible()) return true;
      next_ = kesh::desktop::addOnce(std::chrono::milliseconds(300), [this] { press(); });
      return false;
    });
  }

  int report() const {
    std::printf("mode %s: %zu presses measured (+%d warm-up), %d lost, %d without a level change\n",
                hidden_ ? "hidden (each press maps the HUD)" : "shown (HUD already up)",
                samples_.size(), kWarmup, lost_, sameLevel_);
    std::printf("load average at the end %s\n", loadAverage().c_str());
    std::vector<double> sink, mapped, page;
    for (const Sample& s : samples_) {
      sink.push_back(millis(s.sink - s.press));
      page.push_back(millis(s.page - s.press));
      if (s.hasMapped) mapped.push_back(millis(s.mapped - s.press));
    }
    kesh::bench::printQuantiles("press -> sink changed", sink, "ms");
    if (!mapped.empty()) kesh::bench::printQuantiles("press -> HUD mapped", mapped, "ms");
    kesh::bench::printQuantiles("press -> page shows level", page, "ms");
    return lost_ ? 1 : 0;
  }

  const bool hidden_;
  const int total_;
  VolumeKeyboard keyboard_;
  std::unique_ptr<GMainLoop, LoopUnref> loop_;
  std::shared_ptr<kesh::VolumeApp> app_;
  kesh::GtkHudPanel* panel_ = nullptr;
  kesh::desktop::SignalConnection message_;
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
  // Scenes come from the session's scratch folder, never from the user's.
  if (const char* session = std::getenv("KESH_TEST_SESSION_DIR"))
    setenv("XDG_DATA_HOME", (fs::path(session) / "bench-data").c_str(), 1);
  const bool hidden = !(argc > 1 && std::string(argv[1]) == "shown");
  const int presses = argc > 2 ? std::max(1, std::atoi(argv[2])) : (hidden ? 100 : 200);
  return Bench(hidden, presses).run();
}
