// The welcome window and start at login on the real parts, in the headless
// session: the controller on the real adapters in this process (its window's
// widgets found by name and clicked with XTest), and the real program in
// child processes for first and second launches.
// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "app/platform_factory.h"
#include "app/volume_app.h"
#include "support/gtk_widget_support.h"
#include "support/session_support.h"
#include "tray/test_tray_host.h"

namespace kesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace kesh::test;

// Has to match the window's title exactly. It is pasted into a single-quoted shell argument as a
// pattern, so a quote or a regular expression character in it would change the search.
const std::string kTitle = "柯什音量 · 设置与使用";

// The visible X window titled kTitle, as xdotool finds it: "" when none.
std::string welcomeWindowId() {
  // The anchors demand the whole title, and only mapped windows match, so a hidden window reads as
  // none. With errors discarded, a failing xdotool reads as none too.
  std::string id =
      run("xdotool search --onlyvisible --name '^" + kTitle + "$' 2>/dev/null | head -n1");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

// Finds the window only when the controller runs in this process; a child's window is reachable
// through its X id alone.
GtkWindow* welcomeWindow() { return toplevelTitled(kTitle); }

class WelcomeIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  void SetUp() override {
    // Each test gets a directory named after itself, so an autostart entry written by one is not
    // found by another.
    data_ =
        fs::path(getenv("KESH_TEST_SESSION_DIR")) /
        ("welcome-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(data_);
    setenv("XDG_DATA_HOME", (data_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (data_ / "config").c_str(), 1);
  }
  void TearDown() override {
    if (app_) app_->shutDown();
    app_.reset();
    // The condition never holds, so the main loop runs for the whole time and handles what the
    // shutdown left queued before the next test.
    pumpUntil([] { return false; }, 0.2);
  }

  fs::path mainEntry() const {
    return data_ / "config" / "autostart" / "com.quorbel.keshvolume.desktop";
  }

  // A failed assertion here returns from this helper only, not from the test that called it.
  void startInProcess() {
    AppPlatform p = makePlatform(KESH_BUILD_DIR "/bin/kesh-volume");
    p.resourceDir = fs::path(KESH_BUILD_DIR) / "share" / "kesh-volume";
    // Quitting is counted instead of carried out, since it would otherwise end the test process.
    p.quit = [this] { ++quits_; };
    app_ = VolumeApp::create(std::move(p), {"kesh-volume"});
    app_->startUp();
    ASSERT_TRUE(pumpUntil([&] { return app_->ready(); }, 20)) << "the page never said ready";
    // Clicks go through the X server, so the window must be on screen before a test aims at a
    // widget.
    ASSERT_TRUE(pumpUntil([&] { return !welcomeWindowId().empty(); }, 5)) << "no welcome window";
  }

  fs::path data_;
  std::shared_ptr<VolumeApp> app_;
  int quits_ = 0;
};

TEST_F(WelcomeIntegration, TheLoginCheckboxWritesAndRemovesTheAutostartEntry) {
  startInProcess();
  GtkWindow* window = welcomeWindow();
  ASSERT_TRUE(window);
  GtkWidget* box = findNamed(GTK_WIDGET(window), "loginButton");
  ASSERT_TRUE(box);
  EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box)));

  clickMiddle(box);
  // The click comes back as an X event, so the entry appears only once the main loop has been
  // pumped.
  ASSERT_TRUE(pumpUntil([&] { return fs::exists(mainEntry()); }, 5)) << "no autostart entry";
  std::ifstream in(mainEntry());
  const std::string entry((std::istreambuf_iterator<char>(in)), {});
  // The quotes enclose the path alone: with a build directory /b the line is
  // Exec="/b/bin/kesh-volume" --login.
  EXPECT_NE(entry.find("Exec=\"" KESH_BUILD_DIR "/bin/kesh-volume\" --login"), std::string::npos)
      << entry;
  EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box)));
  // The validator prints nothing for a valid entry; with stderr included, a missing tool fails the
  // check as well.
  EXPECT_EQ(run("desktop-file-validate " + mainEntry().string() + " 2>&1"), "");

  clickMiddle(box);
  ASSERT_TRUE(pumpUntil([&] { return !fs::exists(mainEntry()); }, 5)) << "the entry stayed";
  EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box)));

  clickMiddle(findNamed(GTK_WIDGET(window), "quitButton"));
  EXPECT_TRUE(pumpUntil([&] { return quits_ == 1; }, 5)) << "the quit button did nothing";
}

TEST_F(WelcomeIntegration, AnEntrySwitchedOffInTheSessionNeedsApprovalInTheMenu) {
  fs::create_directories(mainEntry().parent_path());
  // The temporary stream closes at the end of this statement, so the whole entry is on disk before
  // the controller starts. Hidden=true is what switches it off.
  std::ofstream(mainEntry()) << "[Desktop Entry]\nType=Application\nName=柯什音量\n"
                                "Exec=\"" KESH_BUILD_DIR
                                "/bin/kesh-volume\" --login\nHidden=true\n";
  // The host runs before the controller, so the tray item has somewhere to register.
  auto host = test::TestTrayHost::start();
  ASSERT_TRUE(host) << host.error();
  startInProcess();
  ASSERT_TRUE((*host)->waitForRegistrations(1));
  ASSERT_TRUE((*host)->aboutToShow(0));
  auto layout = (*host)->getLayout();
  ASSERT_TRUE(layout) << layout.error();
  const test::MenuNode* login = layout->root.findLabel("登录时启动（等待系统确认）");
  ASSERT_TRUE(login) << "no entry waiting for approval";
  // Waiting for approval still counts as chosen: the menu item is ticked, and so is the window's
  // checkbox below.
  EXPECT_EQ(login->number("toggle-state"), 1);
  GtkWidget* box = findNamed(GTK_WIDGET(welcomeWindow()), "loginButton");
  EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box)));
}

TEST_F(WelcomeIntegration, AFirstLaunchShowsTheWindowAndASecondLaunchBringsItBack) {
  const pid_t first = launch(KESH_BUILD_DIR "/bin/kesh-volume", {});
  ASSERT_TRUE(waitUntil([] { return !welcomeWindowId().empty(); }, 20)) << "no welcome window";
  // Closed with the window manager's close (Alt+F4): hidden, not destroyed.
  run("xdotool windowactivate --sync " + welcomeWindowId() + " key alt+F4");
  ASSERT_TRUE(waitUntil([] { return welcomeWindowId().empty(); }, 5)) << "the window stayed";
  // -1 means the child was still running when the 0.3 s were up.
  EXPECT_EQ(waitFor(first, 0.3), -1) << "closing the window ended the program";

  // The second process ends by itself with 0 while the first keeps running.
  EXPECT_EQ(waitFor(launch(KESH_BUILD_DIR "/bin/kesh-volume", {"--login"}), 10), 0);
  // Proving absence takes the full second, as the wait ends early only if a window shows up.
  EXPECT_FALSE(waitUntil([] { return !welcomeWindowId().empty(); }, 1))
      << "a second launch at login brought the window";

  EXPECT_EQ(waitFor(launch(KESH_BUILD_DIR "/bin/kesh-volume", {}), 10), 0);
  EXPECT_TRUE(waitUntil([] { return !welcomeWindowId().empty(); }, 5)) << "not brought back";
  kill(first, SIGTERM);
  EXPECT_EQ(waitFor(first, 10), 0);
}

TEST_F(WelcomeIntegration, ALaunchAtLoginShowsNoWindow) {
  const pid_t pid = launch(KESH_BUILD_DIR "/bin/kesh-volume", {"--login"});
  // With no window to wait for, owning the bus name is the sign that the program is up. Without
  // this wait, the check below could pass before the program had started.
  bool named = waitUntil(
      [] {
        return run("gdbus call --session --dest org.freedesktop.DBus --object-path "
                   "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "
                   "com.quorbel.keshvolume")
                   .find("true") != std::string::npos;
      },
      20);
  ASSERT_TRUE(named);
  EXPECT_FALSE(waitUntil([] { return !welcomeWindowId().empty(); }, 3));
  kill(pid, SIGTERM);
  EXPECT_EQ(waitFor(pid, 10), 0);
}

}  // namespace
}  // namespace kesh
