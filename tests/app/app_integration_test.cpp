// The whole key-to-HUD path on the real parts, in the headless session: the
// controller on PulseAudio and the X11 key grab in this process, the GTK panel
// and WebKitGTK with the product's page in the HUD process (its test build,
// which answers the test's questions). Keys and pointer are injected with XTest
// from a second X connection; the sink is read back with pactl; the page is
// read back by script through the helper.
// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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
#include "hud/gio_hud_link.h"
#include "hud/helper_hud.h"
#include "support/hud_inspector.h"
#include "support/process_tree.h"
#include "support/session_support.h"

namespace kesh {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace kesh::test;

// A second X client that injects input like a user would.
class Injector {
 public:
  Injector() : dpy_(XOpenDisplay(nullptr), &XCloseDisplay) {}
  ~Injector() = default;
  bool ok() const { return dpy_ != nullptr; }
  void key(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(dpy_.get(), sym);
    XTestFakeKeyEvent(dpy_.get(), code, True, 0);
    XTestFakeKeyEvent(dpy_.get(), code, False, 0);
    XFlush(dpy_.get());
  }
  void moveTo(int x, int y) {
    XTestFakeMotionEvent(dpy_.get(), -1, x, y, 0);
    XFlush(dpy_.get());
  }
  void button(bool down) {
    XTestFakeButtonEvent(dpy_.get(), 1, down ? True : False, 0);
    XFlush(dpy_.get());
  }
  // Whether `xid` is mapped, and where.
  bool viewable(Window xid, int* x = nullptr, int* y = nullptr) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_.get(), xid, &a)) return false;
    if (x) *x = a.x;
    if (y) *y = a.y;
    return a.map_state == IsViewable;
  }

 private:
  std::unique_ptr<Display, decltype(&XCloseDisplay)> dpy_;
};

class AppIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A monitor on the right half of the screen only. GDK lists only RandR
    // monitors that have an output, and Xvfb has one, so this is as close to
    // two monitors as the headless server gets: the panel must be centred on
    // the monitor's work area, not on the screen.
    run("xrandr --setmonitor kesh-right 640/170x800/210+640+0 screen");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }

  void SetUp() override {
    ASSERT_TRUE(injector_.ok());
    ASSERT_TRUE(inspector_.listening());
    data_ =
        fs::path(getenv("KESH_TEST_SESSION_DIR")) /
        ("data-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(data_);
    setenv("XDG_DATA_HOME", data_.c_str(), 1);
    setSinkPercent(50);
  }
  void TearDown() override {
    if (app_) app_->shutDown();
    app_.reset();
    pumpFor(0.2);
  }

  void start(std::vector<std::string> args = {"kesh-volume"}) {
    AppPlatform p = makePlatform(KESH_BUILD_DIR "/bin/kesh-volume");
    p.resourceDir = fs::path(KESH_BUILD_DIR) / "share" / "kesh-volume";
    p.makePanel = [] {
      return std::make_unique<HelperHudPanel>(
          makeGioHudLinkFactory(KESH_TEST_BIN "/kesh-volume-hud-inspectable"));
    };
    app_ = VolumeApp::create(std::move(p), std::move(args));
    app_->startUp();
  }
  void startReady(std::vector<std::string> args = {"kesh-volume"}) {
    start(std::move(args));
    ASSERT_TRUE(pumpUntil([&] { return app_->ready(); }, 20)) << "the page never said ready";
  }

  // Whether the HUD process's panel is on screen, and where.
  bool hudShown(int* x = nullptr, int* y = nullptr) {
    const Window xid = inspector_.panelXid();
    return xid && injector_.viewable(xid, x, y);
  }

  // Evaluates `script` in the page and returns its value as text.
  std::string eval(const std::string& script) { return inspector_.eval(script); }
  std::string pageLevel() { return eval("document.documentElement.dataset.keshLevel || ''"); }

  Injector injector_;
  HudInspector inspector_{fs::path(getenv("KESH_TEST_SESSION_DIR")) / "hud-inspect"};
  fs::path data_;
  std::shared_ptr<VolumeApp> app_;
};

TEST_F(AppIntegration, AVolumeKeyStepsTheSinkAndShowsTheHudUnderThePointerThenHides) {
  startReady();
  injector_.moveTo(900, 300);  // on the right-hand monitor
  pumpFor(0.1);
  injector_.key(XF86XK_AudioRaiseVolume);
  ASSERT_TRUE(pumpUntil([] { return std::abs(sinkLevel() - 0.5625) < 1e-6; }, 3))
      << "sink at " << sinkLevel();
  int x = 0, y = 0;
  ASSERT_TRUE(pumpUntil([&] { return hudShown(&x, &y); }, 3));
  EXPECT_EQ(x, 640 + 320 - 174);
  EXPECT_EQ(y, 800 - 14 - 148);
  EXPECT_TRUE(pumpUntil([&] { return pageLevel() == "56"; }, 3)) << pageLevel();
  const auto shownAt = Clock::now();
  ASSERT_TRUE(pumpUntil([&] { return !hudShown(); }, 5));
  const double upFor = std::chrono::duration<double>(Clock::now() - shownAt).count();
  EXPECT_GT(upFor, 2.0);
  EXPECT_LT(upFor, 3.2);
}

TEST_F(AppIntegration, APressBeforeThePageIsReadyIsLeftToTheSystem) {
  start();
  ASSERT_FALSE(app_->ready());
  injector_.key(XF86XK_AudioRaiseVolume);
  pumpFor(0.3);
  EXPECT_DOUBLE_EQ(sinkLevel(), 0.5);
}

TEST_F(AppIntegration, DraggingTheSliderMovesTheSinkAndKeepsTheHudUp) {
  startReady();
  injector_.moveTo(300, 300);
  app_->openVolume();
  int x = 0, y = 0;
  ASSERT_TRUE(pumpUntil([&] { return hudShown(&x, &y); }, 3));
  pumpFor(0.3);
  // The slider's track runs along y = 117 of the panel, from x = 52 to 320.
  injector_.moveTo(x + 186, y + 117);
  pumpFor(0.1);
  injector_.button(true);
  for (int step = 0; step <= 10; ++step) {
    injector_.moveTo(x + 186 + step * 8, y + 117);
    pumpFor(0.05);
  }
  EXPECT_TRUE(pumpUntil([&] { return app_->dragging(); }, 2));
  EXPECT_TRUE(pumpUntil([] { return sinkLevel() > 0.6; }, 2)) << sinkLevel();
  // Held well past the 8 s request while the drag goes on.
  pumpFor(9.0);
  EXPECT_TRUE(hudShown());
  injector_.button(false);
  EXPECT_TRUE(pumpUntil([&] { return !app_->dragging(); }, 2));
  EXPECT_TRUE(pumpUntil([&] { return !hudShown(); }, 4));
}

TEST_F(AppIntegration, AHostileImportedSceneAchievesNothing) {
  // A listener that would see any request the scene manages to make.
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(sock, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  const fs::path scenes = data_ / "KeshVolume" / "Scenes";
  fs::create_directories(scenes);
  const std::string name = "0b7f7a52-6f1e-4c1b-9d55-2f4f3c1a8e90-hostile.html";
  std::ofstream(scenes / name) << R"(<!doctype html><body><form id=f action=")" << origin
                               << R"(/form" method=post><input name=a value=b></form><script>
function attack() {
  const m = {type: 'volume', level: 0};
  try { window.webkit.messageHandlers.keshVolume.postMessage(m); } catch (e) {}
  try { parent.webkit.messageHandlers.keshVolume.postMessage(m); } catch (e) {}
  try { top.postMessage(m, '*'); } catch (e) {}
  try { top.document.dispatchEvent(new CustomEvent('message', {detail: m})); } catch (e) {}
  try { top.location = ')" << origin
                               << R"(/top'; } catch (e) {}
  try { window.open(')" << origin
                               << R"(/popup'); } catch (e) {}
  try { document.getElementById('f').submit(); } catch (e) {}
  const img = new Image(); img.src = ')"
                               << origin << R"(/img.png?' + Date.now();
  document.body.appendChild(img);
}
attack(); setInterval(attack, 200);
</script></body>)";
  std::ofstream(scenes / "selected") << name;

  startReady();
  EXPECT_EQ(app_->sceneID(), name);
  app_->openVolume();
  ASSERT_TRUE(pumpUntil([&] { return hudShown(); }, 3));
  pumpFor(2.0);
  EXPECT_DOUBLE_EQ(sinkLevel(), 0.5) << "a message from the scene reached the program";
  EXPECT_EQ(eval("location.href"), "about:blank");
  EXPECT_EQ(eval("typeof window.setKeshVolume"), "function");
  EXPECT_EQ(eval("document.querySelectorAll('iframe').length > 0"), "true");
  EXPECT_LT(accept(sock, nullptr, nullptr), 0) << "the scene reached the network";
  close(sock);
}

TEST_F(AppIntegration, AKilledWebProcessHidesTheHudGivesBackTheKeysAndRecovers) {
  startReady();
  app_->openVolume();
  ASSERT_TRUE(pumpUntil([&] { return hudShown(); }, 3));
  // The content process, a child of the HUD process, dies as from a crash.
  const auto web = descendants(getpid(), "WebKitWebProcess");
  ASSERT_EQ(web.size(), 1u);
  ASSERT_EQ(kill(web[0], SIGKILL), 0);
  ASSERT_TRUE(pumpUntil([&] { return !app_->ready(); }, 3));
  EXPECT_TRUE(pumpUntil([&] { return !hudShown(); }, 1));
  EXPECT_FALSE(app_->keys().active());
  injector_.key(XF86XK_AudioRaiseVolume);
  pumpFor(0.2);
  EXPECT_DOUBLE_EQ(sinkLevel(), 0.5) << "keys stay with the system while the page is down";
  ASSERT_TRUE(pumpUntil([&] { return app_->ready(); }, 20)) << "the page did not come back";
  EXPECT_TRUE(app_->keys().active());
  injector_.key(XF86XK_AudioRaiseVolume);
  EXPECT_TRUE(pumpUntil([] { return std::abs(sinkLevel() - 0.5625) < 1e-6; }, 3));
}

TEST_F(AppIntegration, PreviewShowsTheHudForEightSecondsOnceReady) {
  startReady({"kesh-volume", "--preview"});
  ASSERT_TRUE(pumpUntil([&] { return hudShown(); }, 2));
  pumpFor(7.0);
  EXPECT_TRUE(hudShown());
  EXPECT_TRUE(pumpUntil([&] { return !hudShown(); }, 2.5));
}

// The installed program, copied elsewhere: it finds its page and its HUD
// process next to itself, and without one of the page's resources it leaves
// the keys to the system.
TEST_F(AppIntegration, ACopiedInstallationWorksAndAMissingResourceLeavesTheKeysAlone) {
  for (const bool complete : {true, false}) {
    const fs::path prefix = data_ / (complete ? "complete" : "incomplete");
    fs::create_directories(prefix / "bin");
    fs::copy(fs::path(KESH_BUILD_DIR) / "bin" / "kesh-volume", prefix / "bin");
    fs::copy(fs::path(KESH_BUILD_DIR) / "libexec", prefix / "libexec", fs::copy_options::recursive);
    fs::copy(fs::path(KESH_BUILD_DIR) / "share", prefix / "share", fs::copy_options::recursive);
    if (!complete) fs::remove(prefix / "share" / "kesh-volume" / "SliderResident.html");
    setSinkPercent(50);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string exe = (prefix / "bin" / "kesh-volume").string();
      execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Pressing until the sink moves (the page needs a moment to get ready).
    bool moved = false;
    for (int i = 0; i < 40 && !moved; ++i) {
      injector_.key(XF86XK_AudioRaiseVolume);
      moved = pumpUntil([] { return sinkLevel() > 0.5; }, 0.25);
    }
    EXPECT_EQ(moved, complete);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

}  // namespace
}  // namespace kesh

namespace kesh {
namespace {

TEST(AppInstance, ASecondLaunchReachesTheRunningProgramAndEnds) {
  const pid_t first = launch(KESH_BUILD_DIR "/bin/kesh-volume", {});
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (!programRunning() && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(programRunning()) << "the program never took its name on the bus";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--login"}, {"--preview", "--login"}}) {
    EXPECT_EQ(waitFor(launch(KESH_BUILD_DIR "/bin/kesh-volume", args), 10), 0);
  }
  EXPECT_EQ(waitFor(first, 0.5), -1) << "the first instance ended";
  kill(first, SIGINT);
  EXPECT_EQ(waitFor(first, 10), 0);
}

}  // namespace
}  // namespace kesh
