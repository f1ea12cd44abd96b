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
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
