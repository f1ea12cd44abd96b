// Opening the tray menu with 1,000 imported scenes, timed from a tray host on
// the session bus: the AboutToShow(0) round trip (the refresh the program runs
// at each opening, and its answer), and AboutToShow followed by
// GetLayout(0, -1, []) (what KDE and LXQt do when the answer is true, and what
// the cached-copy hosts read after LayoutUpdated). Median and 95th percentile
// over the openings (default 200); the target is 20 ms at the 95th percentile
// for both. Run it inside the private headless session:
//
//   tests/harness/headless-session --compositor --wm -- build/bench/tray/kesh_bench_tray_menu
//   [MODE] [openings]
//
//   program  (default) starts build/bin/kesh-volume with XDG_DATA_HOME (and
//            XDG_CONFIG_HOME) in a temporary folder whose KeshVolume/Scenes
//            holds 1,000 scene files, waits for its item to register and
//            for the scenes to be in its menu, then measures.
//   adapter  the tray adapter alone, in a child process of this benchmark,
//            whose delegate rebuilds a menu of 1,000 checkable scene entries
//            (and the program's other entries) at each opening.
#include "common/stats.h"
#include "tray/dbus_status_item.h"
#include "tray/dbusmenu_export.h"
#include "tray/test_tray_host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kesh::MenuEntry;
using kesh::test::TestTrayHost;

constexpr int kScenes = 1000;
constexpr int kWarmUp = 10;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string sceneTitle(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "场景 %04d", i);
  return text;
}

// ---- the adapter alone ---------------------------------------------------

// Rebuilds the program's menu shape at each opening, the scene list included,
// as the controller does after reading the scene folder.
class SceneMenuDelegate : public kesh::StatusItemDelegate {
 public:
  kesh::StatusItem* item = nullptr;

  std::vector<MenuEntry> menu() const {
    const auto entry = [](std::string key, std::string label) {
      MenuEntry e;
      e.key = std::move(key);
      e.label = std::move(label);
      return e;
    };
    MenuEntry scenes = entry("scenes", "场景");
    for (int i = 0; i < kScenes; ++i) {
      char id[64];
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d-%s", i, i, sceneTitle(i).c_str());
      MenuEntry e = entry(std::string("scene:") + id, sceneTitle(i));
      e.checkable = true;
      e.checked = i == 0;
      e.value = id;
      scenes.children.push_back(std::move(e));
    }
    MenuEntry separator;
    separator.key = "scenes-separator";
    separator.separator = true;
    scenes.children.push_back(separator);
    scenes.children.push_back(entry("import", "导入 HTML 场景…"));
    MenuEntry quit = entry("quit", "退出柯什音量");
    quit.shortcut = {{"Control", "q"}};
    separator.key = "separator";
    return {entry("open", "打开音量浮窗"),
            entry("welcome", "设置与使用说明…"),
            scenes,
            entry("update", "检查更新…"),
            entry("login", "登录时启动"),
            separator,
            quit};
  }

  void menuWillOpen() override {
    if (item) item->setMenu(menu());
  }
  void menuEntryChosen(const MenuEntry&) override {}
  void scrolled(int, bool, const std::string&) override {}
  void activated() override {}
};

int serveAdapter(int argc, char** argv) {
  gtk_init_check(&argc, &argv);
  SceneMenuDelegate delegate;
  auto item = kesh::makeDBusStatusItem({"com.quorbel.keshvolume", "Hardware", "柯什音量",
                                        "audio-volume-medium-symbolic", "柯什音量 · Kesh Volume"},
                                       delegate);
  delegate.item = item.get();
  item->setMenu(delegate.menu());
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(
      SIGTERM,
      [](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}

// ---- the program ---------------------------------------------------------

// A scene folder of `count` files under a fresh XDG_DATA_HOME.
fs::path makeDataHome(int count) {
  gchar* made = g_dir_make_tmp("kesh-tray-bench-XXXXXX", nullptr);
  if (!made) return {};
  const fs::path home = made;
  g_free(made);
  const fs::path scenes = home / "data" / "KeshVolume" / "Scenes";
  fs::create_directories(scenes);
  fs::create_directories(home / "config");
  for (int i = 0; i < count; ++i) {
    gchar* uuid = g_uuid_string_random();  // lower case
    std::ofstream(scenes / (std::string(uuid) + "-" + sceneTitle(i) + ".html"))
        << "<!doctype html><p>" << i << "</p>";
    g_free(uuid);
  }
  return home;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<gchar*> argv;
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  gchar** environment = g_get_environ();
  for (const auto& e : env) {
    const auto eq = e.find('=');
    environment =
        g_environ_setenv(environment, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
  }
  GPid pid = 0;
  GError* error = nullptr;
  const gboolean ok = g_spawn_async(nullptr, argv.data(), environment, G_SPAWN_DO_NOT_REAP_CHILD,
                                    nullptr, nullptr, &pid, &error);
  g_strfreev(environment);
  if (!ok) {
    std::fprintf(stderr, "cannot start %s: %s\n", args[0].c_str(), error->message);
    g_error_free(error);
    return -1;
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    g_usleep(50000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

std::size_t countEntries(const kesh::test::MenuNode& node) {
  std::size_t n = node.children.size();
  for (const auto& c : node.children) n += countEntries(c);
  return n;
}

// ---- measuring -----------------------------------------------------------

int measure(TestTrayHost& host, int openings, const char* what) {
  // Warm-up openings settle the menu (the first refresh may change it).
  for (int i = 0; i < kWarmUp; ++i) {
    if (auto r = host.aboutToShow(0); !r) {
      std::fprintf(stderr, "AboutToShow failed: %s\n", r.error().c_str());
      return 1;
    }
  }
  auto first = host.getLayout();
  if (!first) {
    std::fprintf(stderr, "GetLayout failed: %s\n", first.error().c_str());
    return 1;
  }

  std::vector<double> aboutToShow, withLayout;
  int changed = 0;
  std::size_t entries = 0;
  for (int i = 0; i < openings; ++i) {
    // Openings closer together share one refresh: each measured one refreshes.
    host.pump(kesh::tray::DBusMenuExport::kRefreshGap + std::chrono::milliseconds(5));
    auto t0 = Clock::now();
    auto answer = host.aboutToShow(0);
    auto t1 = Clock::now();
    if (!answer) {
      std::fprintf(stderr, "AboutToShow failed: %s\n", answer.error().c_str());
      return 1;
    }
    changed += *answer;
    aboutToShow.push_back(millis(t1 - t0));

    host.pump(kesh::tray::DBusMenuExport::kRefreshGap + std::chrono::milliseconds(5));
    t0 = Clock::now();
    answer = host.aboutToShow(0);
    auto layout = answer
                      ? host.getLayout()
                      : TestTrayHost::Result<kesh::test::Layout>(kesh::unexpected(answer.error()));
    t1 = Clock::now();
    if (!layout) {
      std::fprintf(stderr, "opening failed: %s\n", layout.error().c_str());
      return 1;
    }
    changed += *answer;
    entries = countEntries(layout->root);
    withLayout.push_back(millis(t1 - t0));
  }

  std::printf("Tray menu opening (%s), %zu menu entries, %d openings each\n", what, entries,
              openings);
  kesh::bench::printQuantiles("AboutToShow(0)", aboutToShow, "ms");
  kesh::bench::printQuantiles("AboutToShow + GetLayout", withLayout, "ms");
  std::sort(aboutToShow.begin(), aboutToShow.end());
  std::sort(withLayout.begin(), withLayout.end());
  const auto p95 = [](const std::vector<double>& v) {
    return v[static_cast<size_t>(0.95 * (v.size() - 1))];
  };
  std::printf("openings that changed the menu: %d\n", changed);
  std::printf("target p95 <= 20 ms: AboutToShow %s, AboutToShow + GetLayout %s\n",
              p95(aboutToShow) <= 20 ? "met" : "MISSED", p95(withLayout) <= 20 ? "met" : "MISSED");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "program";
  if (mode == "serve-adapter") return serveAdapter(argc, argv);
  if (mode != "program" && mode != "adapter") {
    std::fprintf(stderr, "usage: %s [program|adapter] [openings]\n", argv[0]);
    return 2;
  }
  const int openings = argc > 2 ? std::atoi(argv[2]) : 200;
  if (openings <= 0) return 2;

  auto started = TestTrayHost::start();
  if (!started) {
    std::fprintf(stderr, "tray host: %s\n", started.error().c_str());
    return 1;
  }
  auto host = std::move(*started);

  pid_t child = -1;
  fs::path dataHome;
  if (mode == "adapter") {
    gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    child = spawn({self, "serve-adapter"}, {});
    g_free(self);
  } else {
    dataHome = makeDataHome(kScenes);
    if (dataHome.empty()) return 1;
    child = spawn({std::string(KESH_BUILD_DIR) + "/bin/kesh-volume"},
                  {"XDG_DATA_HOME=" + (dataHome / "data").string(),
                   "XDG_CONFIG_HOME=" + (dataHome / "config").string()});
  }
  int status = 1;
  if (child > 0) {
    if (!host->waitForRegistrations(1, 60s)) {
      std::fprintf(stderr, "the item did not register\n");
    } else if (mode == "program" && !host->waitFor(
                                        [&] {
                                          auto l = host->getLayout();
                                          return l && countEntries(l->root) >= kScenes;
                                        },
                                        30s)) {
      std::fprintf(stderr, "the program's menu never showed the scenes\n");
    } else {
      status = measure(*host, openings, mode == "program" ? "the program" : "the adapter alone");
    }
  }
  stop(child);
  if (!dataHome.empty()) fs::remove_all(dataHome);
  return status;
}
