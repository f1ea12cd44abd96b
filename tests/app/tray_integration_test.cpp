// The tray item of the whole program on the real parts, in the headless
// session: a test tray host owns the watcher on the private bus and drives the
// item and its menu as a host would; the controller runs on the real adapters
// in this process, its HUD in the test build of the HUD process (so the page
// can be read back), or as the real program in a child process where its end
// is what is tested. Dialogs are the real GTK ones, driven with XTest through
// xdotool from a second thread.
// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "app/platform_factory.h"
#include "app/volume_app.h"
#include "desktop/main_context.h"
#include "hud/gio_hud_link.h"
#include "hud/helper_hud.h"
#include "support/hud_inspector.h"
#include "support/session_support.h"
#include "tray/test_tray_host.h"

namespace kesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MenuNode;
using test::TestTrayHost;
using Clock = std::chrono::steady_clock;
using namespace kesh::test;

// The labels of a menu node's children, ticked ones marked "✓", separators "---".
std::vector<std::string> labels(const MenuNode& node) {
  std::vector<std::string> out;
  for (const auto& c : node.children) {
    if (c.text("type") == "separator")
      out.push_back("---");
    else
      out.push_back((c.number("toggle-state") == 1 ? "✓" : "") + c.label());
  }
  return out;
}

// Whether another client could grab the volume-up key now.
bool volumeKeyFree() {
  std::unique_ptr<Display, decltype(&XCloseDisplay)> dpy(XOpenDisplay(nullptr), &XCloseDisplay);
  if (!dpy) return false;
  static bool failed;
  failed = false;
  auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
    failed = true;
    return 0;
  });
  const KeyCode code = XKeysymToKeycode(dpy.get(), XF86XK_AudioRaiseVolume);
  const Window root = DefaultRootWindow(dpy.get());
  XGrabKey(dpy.get(), code, AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
  XSync(dpy.get(), False);
  XUngrabKey(dpy.get(), code, AnyModifier, root);
  XSync(dpy.get(), False);
  XSetErrorHandler(previous);
  return !failed;
}

// Runs xdotool steps on a second thread while the main thread sits in a modal
// dialog's loop.
class Driver {
 public:
  explicit Driver(std::string script) : thread_([script] { run(script); }) {}
  ~Driver() { thread_.join(); }

 private:
  std::thread thread_;
};

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Waits for the window titled `title`, focuses it and then runs `keys`.
std::string onWindow(const std::string& title, const std::string& keys) {
  return "w=$(timeout 15 xdotool search --sync --onlyvisible --name " + quoted("^" + title + "$") +
         " | head -n1) && xdotool windowactivate --sync $w && sleep 0.3 && " + keys +
         " >/dev/null 2>&1";
}

// The real program as a child process, ended (SIGTERM, then SIGKILL) when the
// test is done with it.
class Program {
 public:
  Program() : pid_(launch(KESH_BUILD_DIR "/bin/kesh-volume", {})) {}
  ~Program() {
    kill(pid_, SIGTERM);
    if (waitFor(pid_, 10) == -1) {
      kill(pid_, SIGKILL);
      waitFor(pid_, 5);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  bool running() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_;
};

// The sound server's change events for sinks, as `pactl subscribe` prints
// them, read as they come.
class SinkChanges {
 public:
  SinkChanges() {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execlp("pactl", "pactl", "subscribe", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
  }
  ~SinkChanges() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  SinkChanges(const SinkChanges&) = delete;
  SinkChanges& operator=(const SinkChanges&) = delete;

  // Forgets the events so far.
  void clear() {
    while (next(std::chrono::milliseconds(0))) {
    }
  }
  // Waits up to `timeout` for the next change of a sink.
  bool next(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
      const auto line = received_.find('\n');
      if (line != std::string::npos) {
        const std::string event = received_.substr(0, line);
        received_.erase(0, line + 1);
        if (event.find("'change' on sink #") != std::string::npos) return true;
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() < 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[512];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return false;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string received_;
};

// Presses and releases the volume-up key through XTest.
void pressVolumeUp() {
  std::unique_ptr<Display, decltype(&XCloseDisplay)> dpy(XOpenDisplay(nullptr), &XCloseDisplay);
  ASSERT_TRUE(dpy);
  const KeyCode code = XKeysymToKeycode(dpy.get(), XF86XK_AudioRaiseVolume);
  XTestFakeKeyEvent(dpy.get(), code, True, 0);
  XTestFakeKeyEvent(dpy.get(), code, False, 0);
  XSync(dpy.get(), False);
}

// Opens the item's menu (AboutToShow on the root) from a bus connection and a
// thread of its own, with `inFlight` calls unanswered at all times, as fast as
// the item answers, until stopped; then waits for the answers still due.
class OpeningFlood {
 public:
  OpeningFlood(std::string item, std::string menuPath, int inFlight)
      : item_(std::move(item)), path_(std::move(menuPath)), inFlight_(inFlight) {
    thread_ = std::thread([this] { run(); });
  }
  ~OpeningFlood() { stop(); }
  OpeningFlood(const OpeningFlood&) = delete;
  OpeningFlood& operator=(const OpeningFlood&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long answered() const { return answered_; }
  long failed() const { return failed_; }
  // Calls still unanswered once stopped: none, or the flood ran into its limit.
  long leftOver() const { return leftOver_; }

 private:
  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* bus =
        address
            ? g_dbus_connection_new_for_address_sync(
                  address,
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error)
            : nullptr;
    g_free(address);
    if (!bus) {
      g_clear_error(&error);
      failed_ = -1;
    } else {
      while (!stopping_) {
        while (pending_ < inFlight_) send(bus);
        g_main_context_iteration(context, TRUE);
      }
      const auto end = Clock::now() + 60s;
      while (pending_ > 0 && Clock::now() < end) g_main_context_iteration(context, TRUE);
      leftOver_ = pending_;
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  void send(GDBusConnection* bus) {
    ++pending_;
    g_dbus_connection_call(bus, item_.c_str(), path_.c_str(), "com.canonical.dbusmenu",
                           "AboutToShow", g_variant_new("(i)", 0), G_VARIANT_TYPE("(b)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 30000, nullptr, onAnswer, this);
  }
  static void onAnswer(GObject* bus, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<OpeningFlood*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    --self->pending_;
    if (reply) {
      ++self->answered_;
      g_variant_unref(reply);
    } else {
      ++self->failed_;
      g_error_free(error);
    }
  }

  const std::string item_, path_;
  const int inFlight_;
  // Only the flood's thread touches this.
  long pending_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<long> answered_{0}, failed_{0}, leftOver_{0};
  std::thread thread_;
};

// Scene files as an import names them: <UUID>-<title>.html.
void makeScenes(const fs::path& folder, int count) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "%08x-0000-4000-8000-%012x-Scene %05d.html", i, i, i);
    std::ofstream(folder / name) << "<p>" << i << "</p>";
  }
}

class TrayIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  void SetUp() override {
    ASSERT_TRUE(inspector_.listening());
    data_ =
        fs::path(getenv("KESH_TEST_SESSION_DIR")) /
        ("tray-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(data_);
    setenv("XDG_DATA_HOME", (data_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (data_ / "config").c_str(), 1);
    run("pactl set-sink-volume @DEFAULT_SINK@ 50%; pactl set-sink-mute @DEFAULT_SINK@ 0");
    auto host = TestTrayHost::start();
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
  }
  void TearDown() override {
    if (app_) app_->shutDown();
    app_.reset();
    host_.reset();
    pumpUntil([] { return false; }, 0.2);
  }

  fs::path scenes() const { return data_ / "data" / "KeshVolume" / "Scenes"; }

  void startReady() {
    AppPlatform p = makePlatform(KESH_BUILD_DIR "/bin/kesh-volume");
    p.resourceDir = fs::path(KESH_BUILD_DIR) / "share" / "kesh-volume";
    p.makePanel = [] {
      return std::make_unique<HelperHudPanel>(
          makeGioHudLinkFactory(KESH_TEST_BIN "/kesh-volume-hud-inspectable"));
    };
    app_ = VolumeApp::create(std::move(p), {"kesh-volume"});
    app_->startUp();
    ASSERT_TRUE(host_->waitForRegistrations(1)) << "the item never registered";
    ASSERT_TRUE(pumpUntil([&] { return app_->ready(); }, 20)) << "the page never said ready";
  }

  // Opens the menu as KDE does: AboutToShow(0), then the layout.
  MenuNode open() {
    auto changed = host_->aboutToShow(0);
    EXPECT_TRUE(changed) << changed.error();
    auto layout = host_->getLayout();
    EXPECT_TRUE(layout) << layout.error();
    return layout ? layout->root : MenuNode{};
  }
  const MenuNode& sceneMenu(const MenuNode& root) {
    const MenuNode* node = root.findLabel("场景");
    static const MenuNode none;
    return node ? *node : none;
  }
  void click(const std::string& label) {
    const MenuNode root = open();
    const MenuNode* entry = root.findLabel(label);
    ASSERT_TRUE(entry) << "no entry " << label;
    auto sent = host_->event(entry->id, "clicked");
    ASSERT_TRUE(sent) << sent.error();
  }

  // The real program, once its item is registered and it holds the keys.
  std::unique_ptr<Program> startProgram() {
    auto program = std::make_unique<Program>();
    EXPECT_TRUE(host_->waitForRegistrations(1, 20s)) << "the item never registered";
    EXPECT_TRUE(
        host_->waitFor([&] { return open().findLabel("键盘音量键已接管") != nullptr; }, 30s))
        << "the program never took the keys";
    return program;
  }
  std::string menuPath() {
    auto menu = host_->itemProperty("Menu");
    return menu ? g_variant_get_string(menu->get(), nullptr) : "";
  }

  std::string eval(const std::string& script) { return inspector_.eval(script); }
  std::string pageScene() { return eval("document.documentElement.dataset.keshScene || ''"); }

  HudInspector inspector_{fs::path(getenv("KESH_TEST_SESSION_DIR")) / "hud-inspect"};
  fs::path data_;
  std::unique_ptr<TestTrayHost> host_;
  std::shared_ptr<VolumeApp> app_;
};

TEST_F(TrayIntegration, TheItemRegistersWithItsPropertiesAndTheWholeMenu) {
  startReady();
  auto text = [&](const char* name) {
    auto v = host_->itemProperty(name);
    return v && g_variant_is_of_type(v->get(), G_VARIANT_TYPE_STRING)
               ? std::string(g_variant_get_string(v->get(), nullptr))
               : std::string("<none>");
  };
  EXPECT_EQ(text("Id"), "com.quorbel.keshvolume");
  EXPECT_EQ(text("Category"), "Hardware");
  EXPECT_EQ(text("Status"), "Active");
  EXPECT_EQ(text("Title"), "柯什音量");
  EXPECT_EQ(text("IconName"), "kesh-volume-medium-symbolic");
  auto isMenu = host_->itemProperty("ItemIsMenu");
  ASSERT_TRUE(isMenu);
  EXPECT_TRUE(g_variant_get_boolean(isMenu->get()));
  auto tip = host_->itemProperty("ToolTip");
  ASSERT_TRUE(tip);
  const gchar* tipTitle = nullptr;
  g_variant_get_child(tip->get(), 2, "&s", &tipTitle);
  EXPECT_STREQ(tipTitle, "柯什音量 · Kesh Volume");

  const MenuNode root = open();
  EXPECT_EQ(labels(root),
            (std::vector<std::string>{"打开音量浮窗", "设置与使用说明…", "场景", "检查更新…",
                                      "✓键盘音量键已接管", "登录时启动", "---", "退出柯什音量"}));
  EXPECT_EQ(labels(sceneMenu(root)),
            (std::vector<std::string>{"✓柯什房间", "雾溪村", "---", "导入 HTML 场景…"}));
  EXPECT_EQ(sceneMenu(root).text("children-display"), "submenu");
  EXPECT_EQ(root.findLabel("雾溪村")->text("toggle-type"), "checkmark");
  EXPECT_EQ(std::get<test::Chords>(root.findLabel("退出柯什音量")->properties.at("shortcut")),
            (test::Chords{{"Control", "q"}}));
  auto again = host_->aboutToShow(0);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "nothing changed since the last opening";
}

TEST_F(TrayIntegration, PickingTheVillageRemembersItAndThePageShowsIt) {
  startReady();
  ASSERT_TRUE(pumpUntil([&] { return pageScene() == "room"; }, 5)) << pageScene();
  click("雾溪村");
  ASSERT_TRUE(pumpUntil([&] { return pageScene() == "village"; }, 5)) << pageScene();
  EXPECT_EQ(readFile(scenes() / "selected"), "village");
  EXPECT_EQ(app_->sceneID(), "village");
  EXPECT_EQ(labels(sceneMenu(open())),
            (std::vector<std::string>{"柯什房间", "✓雾溪村", "---", "导入 HTML 场景…"}));
}

TEST_F(TrayIntegration, ImportingThroughTheRealFileChooserThenRemovingTheScene) {
  ASSERT_STREQ(getenv("GTK_USE_PORTAL"), "0");
  const fs::path fixture = data_ / "Sunset.html";
  std::ofstream(fixture) << "<!doctype html><body style='background:#f80'>sunset</body>";
  startReady();
  {
    Driver driver(onWindow("导入 HTML 场景",
                           "xdotool key ctrl+l && sleep 0.2 && xdotool type --delay 15 " +
                               quoted(fixture.string()) + " && sleep 0.3 && xdotool key Return"));
    click("导入 HTML 场景…");
    ASSERT_TRUE(
        pumpUntil([&] { return app_->sceneID().find("-Sunset.html") != std::string::npos; }, 30))
        << "the chosen file was not imported";
  }
  const std::string id = app_->sceneID();
  EXPECT_TRUE(fs::exists(scenes() / id));
  EXPECT_EQ(readFile(scenes() / "selected"), id);
  ASSERT_TRUE(pumpUntil([&] { return pageScene() == "html"; }, 5)) << pageScene();
  const MenuNode root = open();
  EXPECT_EQ(labels(sceneMenu(root)),
            (std::vector<std::string>{"柯什房间", "雾溪村", "✓Sunset", "---", "导入 HTML 场景…",
                                      "移除当前导入场景"}));

  click("移除当前导入场景");
  ASSERT_TRUE(pumpUntil([&] { return app_->sceneID() == "room"; }, 5));
  EXPECT_FALSE(fs::exists(scenes() / id));
  EXPECT_EQ(readFile(scenes() / "selected"), "room");
  ASSERT_TRUE(pumpUntil([&] { return pageScene() == "room"; }, 5)) << pageScene();
  EXPECT_EQ(labels(sceneMenu(open())),
            (std::vector<std::string>{"✓柯什房间", "雾溪村", "---", "导入 HTML 场景…"}));
}

TEST_F(TrayIntegration, AnOversizedFileGivesTheRealAlertAndStoresNothing) {
  const fs::path fixture = data_ / "Huge.html";
  std::ofstream(fixture) << std::string(8 * 1024 * 1024 + 1, 'x');
  startReady();
  // What the alert says, read from its widgets while it is up.
  struct Seen {
    std::string text, secondary;
  } seen;
  desktop::Source reader = desktop::addTimeout(50ms, [&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
        gchar *text = nullptr, *secondary = nullptr;
        g_object_get(l->data, "text", &text, "secondary-text", &secondary, nullptr);
        seen = {text ? text : "", secondary ? secondary : ""};
        g_free(text);
        g_free(secondary);
      }
    }
    g_list_free(all);
    return seen.text.empty();
  });
  bool finished = false;
  {
    Driver driver(onWindow("导入 HTML 场景",
                           "xdotool key ctrl+l && sleep 0.2 && xdotool type --delay 15 " +
                               quoted(fixture.string()) + " && sleep 0.3 && xdotool key Return") +
                  "; sleep 1; " + onWindow("柯什音量", "xdotool key Return"));
    click("导入 HTML 场景…");
    finished = pumpUntil([&] { return !seen.text.empty(); }, 30);
  }
  ASSERT_TRUE(finished) << "no alert came up";
  EXPECT_EQ(seen.text, "场景文件无法读取或保存");
  EXPECT_EQ(seen.secondary, "场景 HTML 需小于或等于 8 MB。");
  pumpUntil([] { return false; }, 0.5);
  bool stored = false;
  if (fs::exists(scenes()))
    for (const auto& e : fs::directory_iterator(scenes()))
      stored |= e.path().extension() == ".html";
  EXPECT_FALSE(stored);
  EXPECT_EQ(app_->sceneID(), "room");
}

TEST_F(TrayIntegration, TheWheelMovesTheSinkAndTheWatcherComingBackGetsANewRegistration) {
  startReady();
  ASSERT_TRUE(host_->scroll(120, "vertical"));
  ASSERT_TRUE(pumpUntil([] { return std::abs(sinkLevel() - 0.5625) < 1e-6; }, 3)) << sinkLevel();
  ASSERT_TRUE(host_->scroll(-1, "vertical"));
  ASSERT_TRUE(pumpUntil([] { return std::abs(sinkLevel() - 0.5) < 1e-6; }, 3)) << sinkLevel();

  ASSERT_TRUE(host_->releaseWatcher());
  ASSERT_TRUE(host_->ownWatcher());
  ASSERT_TRUE(host_->waitForRegistrations(2)) << "no registration with the new watcher";
  EXPECT_EQ(labels(open()).back(), "退出柯什音量");
}

// The wheel's extremes against the real program, from hosts that read the
// wheel each their own way: each call is answered at once, gives a handful of
// steps at most in that host's direction, and a scroll down never raises the
// sink, whatever part of a notch came before it.
TEST_F(TrayIntegration, WheelExtremesGiveAFewStepsInTheHostsDirection) {
  const auto program = startProgram();
  constexpr double kStep = 1.0 / 16;
  const struct Case {
    const char* what;
    const char* host;  // the calling process's name
    std::vector<int> deltas;
    double change;  // of the sink, from 50 %
  } cases[] = {
      // Consecutive cases come from different hosts: parts of a notch left
      // by one are never added to the next one's.
      {"the most positive from a host not known by name", "panel-a", {INT_MAX}, 5 * kStep},
      {"Qt's wheel: a part down, then the most negative",
       "plasmashell",
       {-119, INT_MIN},
       -5 * kStep},
      {"a part of a notch down, then the most negative", "panel-b", {-119, INT_MIN}, -5 * kStep},
      {"GNOME Shell reads negative as up, one step a call", "gnome-shell", {INT_MIN}, kStep},
      {"a part of a notch up, then the most negative", "panel-c", {119, INT_MIN}, -5 * kStep},
      {"Qt's wheel, the most positive", "plasmashell", {INT_MAX}, 5 * kStep},
      {"the most negative twice: ten steps, silence at eight", "panel-d", {INT_MIN, INT_MIN}, -0.5},
      {"GNOME Shell, the most positive", "gnome-shell", {INT_MAX}, -kStep},
      {"waybar reads positive as down", "waybar", {1, INT_MAX}, -5 * kStep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setSinkPercent(50);
    auto caller = host_->callerNamed(c.host);
    ASSERT_TRUE(caller) << caller.error();
    // The program has seen the sink's new level by now.
    host_->pump(300ms);
    double lowest = 0.5, highest = 0.5;
    for (int delta : c.deltas) {
      const auto sent = Clock::now();
      auto answer = (*caller)->scroll(delta, "vertical");
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_LT(Clock::now() - sent, 1s) << delta << " was not answered at once";
    }
    const double expected = 0.5 + c.change;
    const auto settled = [&] {
      const double level = sinkLevel();
      lowest = std::min(lowest, level);
      highest = std::max(highest, level);
      return std::abs(level - expected) < 1e-6;
    };
    EXPECT_TRUE(host_->waitFor(settled, 5s)) << sinkLevel() << " for " << expected;
    host_->pump(300ms);
    EXPECT_NEAR(sinkLevel(), expected, 1e-6) << "no steps after the last";
    if (c.change < 0) {
      EXPECT_LE(highest, 0.5 + 1e-6) << "a scroll down raised the sink";
    } else {
      EXPECT_GE(lowest, 0.5 - 1e-6) << "a scroll up lowered the sink";
    }
    // The program is free again at once.
    const auto asked = Clock::now();
    ASSERT_TRUE(host_->aboutToShow(0));
    EXPECT_LT(Clock::now() - asked, 1s);
  }
  EXPECT_TRUE(program->running());
}

// Ten thousand imported scenes make each refresh of the menu list and sort the
// folder. Under a flood of openings the program refreshes at most once per
// gap and answers the rest from the menu it has, so a volume key pressed in
// the middle of the flood takes effect at once, and the menu answers again as
// soon as the flood ends.
TEST_F(TrayIntegration, AFloodOfOpeningsWithTenThousandScenesLeavesTheKeysResponsive) {
  constexpr int kScenes = 10000;
  makeScenes(scenes(), kScenes);
  const auto program = startProgram();
  const MenuNode* listed = open().findLabel("场景");
  ASSERT_NE(listed, nullptr);
  ASSERT_EQ(listed->children.size(), kScenes + 4u) << "both built-in scenes, a separator, import";
  setSinkPercent(50);
  SinkChanges changes;
  host_->pump(500ms);
  changes.clear();

  OpeningFlood flood(host_->itemBusName(), menuPath(), 256);
  ASSERT_TRUE(waitUntil([&] { return flood.answered() > 200; }, 10)) << "the flood never got going";
  std::vector<long> tookMs;
  for (int press = 0; press < 3; ++press) {
    std::this_thread::sleep_for(500ms);
    const long before = flood.answered();
    const auto pressed = Clock::now();
    pressVolumeUp();
    const bool changed = changes.next(5s);
    tookMs.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed).count());
    ASSERT_TRUE(changed) << "the key did nothing";
    std::this_thread::sleep_for(50ms);
    EXPECT_GT(flood.answered(), before) << "the flood had stopped: nothing was measured";
  }
  flood.stop();
  for (long ms : tookMs) EXPECT_LE(ms, 100) << "a key under the flood took " << ms << " ms";
  EXPECT_EQ(flood.failed(), 0);
  EXPECT_EQ(flood.leftOver(), 0);
  EXPECT_NEAR(sinkLevel(), 0.5 + 3.0 / 16, 1e-6);

  // Right after the flood the menu answers, with every scene.
  const auto asked = Clock::now();
  auto answer = host_->aboutToShow(0);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_LT(Clock::now() - asked, 1s);
  const MenuNode* after = open().findLabel("场景");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->children.size(), kScenes + 4u);
  EXPECT_TRUE(program->running());
}

// The real program: quitting from the menu ends it with status 0 and gives the
// volume keys back to the system.
TEST_F(TrayIntegration, QuitEndsTheProgramAndReturnsTheKeys) {
  const pid_t pid = fork();
  if (pid == 0) {
    const char* exe = KESH_BUILD_DIR "/bin/kesh-volume";
    execl(exe, exe, static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(host_->waitForRegistrations(1, 20s));
  ASSERT_TRUE(host_->waitFor(
      [&] {
        const MenuNode root = open();
        return root.findLabel("键盘音量键已接管") != nullptr;
      },
      20s))
      << "the program never took the keys";
  EXPECT_FALSE(volumeKeyFree());
  click("退出柯什音量");
  int status = -1;
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end && waitpid(pid, &status, WNOHANG) != pid)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(WIFEXITED(status)) << "still running or killed: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(volumeKeyFree());
}

}  // namespace
}  // namespace kesh
