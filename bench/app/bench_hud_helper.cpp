// kesh_bench_hud_helper: the HUD process as shipped, plus the stamps of the
// key-to-HUD bench (bench/app/key_to_hud_bench.cpp; never installed). It
// writes one line per step to the FIFO named by KESH_BENCH_HUD_STAMPS:
//   "<step> <ns> [text]", ns on CLOCK_MONOTONIC (std::chrono::steady_clock),
// which the bench process reads on the same clock. The steps: main (the
// process runs), gtk (GTK has opened the display), view (the web view is
// made), committed (the page's load committed: WebKit's web process started
// and the document begun), xid (the panel got its X window; text: its id),
// set (the page's data-kesh-level changed; text: the level) and shown (a
// requestAnimationFrame after that change; text: the level). The last two
// come from a MutationObserver in a script world of the bench's own, which
// posts to a message handler of the bench's own in this process: the page's
// own window.webkit (which the product's bridge replaces) is left alone.
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/gobject_ptr.h"
#include "hud/gtk_hud_panel.h"
#include "hud/hud_helper_run.h"
#include "hud/webkit_hud_view.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char kStampsVariable[] = "KESH_BENCH_HUD_STAMPS";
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

// A signal handler on an object this process's HUD owns (the view, its
// content manager, the panel's window): disconnected when this goes, unless
// the object has gone already (which took the handler with it).
class WeakConnection {
 public:
  WeakConnection() { g_weak_ref_init(&object_, nullptr); }
  ~WeakConnection() {
    if (gpointer alive = g_weak_ref_get(&object_)) {
      if (g_signal_handler_is_connected(alive, id_)) g_signal_handler_disconnect(alive, id_);
      g_object_unref(alive);
    }
    g_weak_ref_clear(&object_);
  }
  WeakConnection(const WeakConnection&) = delete;
  WeakConnection& operator=(const WeakConnection&) = delete;

  void connect(gpointer instance, const char* signal, GCallback callback, gpointer data) {
    g_weak_ref_set(&object_, instance);
    id_ = g_signal_connect(instance, signal, callback, data);
  }

 private:
  GWeakRef object_;
  gulong id_ = 0;
};

class Stamps {
 public:
  Stamps() {
    const char* path = std::getenv(kStampsVariable);
    if (!path || !*path) {
      std::fprintf(stderr, "kesh_bench_hud_helper: %s is not set\n", kStampsVariable);
      return;
    }
    // The bench keeps the FIFO open for reading: this does not wait.
    fd_ = open(path, O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) std::perror("kesh_bench_hud_helper: cannot open the stamps FIFO");
  }
  ~Stamps() {
    if (fd_ >= 0) close(fd_);
  }
  Stamps(const Stamps&) = delete;
  Stamps& operator=(const Stamps&) = delete;

  // One line, written whole (shorter than PIPE_BUF).
  void write(const char* step, Clock::time_point at, const std::string& text = "") {
    if (fd_ < 0) return;
    const long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    const std::string line =
        std::string(step) + " " + std::to_string(ns) + (text.empty() ? "" : " " + text) + "\n";
    if (::write(fd_, line.data(), line.size()) < 0) std::perror("kesh_bench_hud_helper: stamp");
  }

 private:
  int fd_ = -1;
};

class BenchHooks {
 public:
  explicit BenchHooks(Stamps& stamps) : stamps_(stamps) {}

  void gtkStarted() { stamps_.write("gtk", Clock::now()); }

  void viewMade(kesh::GtkHudPanel& panel, kesh::WebKitHudView& view) {
    stamps_.write("view", Clock::now());
    GtkWidget* window = GTK_WIDGET(panel.window());
    if (gtk_widget_get_realized(window))
      stamps_.write("xid", Clock::now(), std::to_string(xid(window)));
    else
      realize_.connect(window, "realize", G_CALLBACK(&BenchHooks::onRealize), this);

    WebKitWebView* webView = view.webView();
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(webView);
    message_.connect(content, "script-message-received::keshBench",
                     G_CALLBACK(&BenchHooks::onPageMessage), this);
    loadChanged_.connect(webView, "load-changed", G_CALLBACK(&BenchHooks::onLoadChanged), this);
    webkit_user_content_manager_register_script_message_handler_in_world(content, kHandler, kWorld);
    WebKitUserScript* script = webkit_user_script_new_for_world(
        kObserverScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

 private:
  static unsigned long xid(GtkWidget* window) {
    GdkWindow* w = gtk_widget_get_window(window);
    return w && GDK_IS_X11_WINDOW(w) ? gdk_x11_window_get_xid(w) : 0;
  }

  static void onRealize(GtkWidget* window, gpointer self) {
    static_cast<BenchHooks*>(self)->stamps_.write("xid", Clock::now(), std::to_string(xid(window)));
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_COMMITTED)
      static_cast<BenchHooks*>(self)->stamps_.write("committed", Clock::now());
  }

  static void onPageMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                            gpointer self) {
    const auto at = Clock::now();
    kesh::desktop::GCharPtr text(
        jsc_value_to_string(webkit_javascript_result_get_js_value(result)));
    const std::string level = text ? text.get() : "";
    auto& stamps = static_cast<BenchHooks*>(self)->stamps_;
    if (level.starts_with("set:"))
      stamps.write("set", at, level.substr(4));
    else
      stamps.write("shown", at, level);
  }

  Stamps& stamps_;
  WeakConnection realize_, message_, loadChanged_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto started = Clock::now();
  Stamps stamps;
  stamps.write("main", started);
  BenchHooks bench(stamps);
  kesh::HudHelperHooks hooks;
  hooks.gtkStarted = [&bench] { bench.gtkStarted(); };
  hooks.viewMade = [&bench](kesh::GtkHudPanel& panel, kesh::WebKitHudView& view) {
    bench.viewMade(panel, view);
  };
  return kesh::runHudHelper(argc, argv, hooks);
}
