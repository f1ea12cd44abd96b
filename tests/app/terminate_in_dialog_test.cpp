// SIGTERM reaches the real program while one of its modal dialogs is open:
// any bus client can open one through the tray menu (the scene import's file
// chooser, or an alert), and its nested main loop used to keep the program
// from ending. The dialog closes and the program ends, in a few seconds.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/session_support.h"
#include "tray/test_tray_host.h"

namespace kesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kesh::test;

const std::string kUuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

bool windowShown(const std::string& title) {
  return !run("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null").empty();
}

class TerminateInDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::path(getenv("KESH_TEST_SESSION_DIR")) / "terminate-in-dialog";
    fs::remove_all(data_);
    fs::create_directories(data_ / "config" / "kesh-volume");
    fs::create_directories(data_ / "data" / "KeshVolume" / "Scenes");
    // No update check while the test runs.
    std::ofstream(data_ / "config" / "kesh-volume" / "defaults.ini")
        << "[Defaults]\nUpdateFirstCheckSeconds=86400\n";
    setenv("XDG_DATA_HOME", (data_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (data_ / "config").c_str(), 1);
    auto host = TestTrayHost::start();
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
  }
  void TearDown() override {
    if (program_ > 0) {
      kill(program_, SIGKILL);
      waitFor(program_, 5);
    }
    host_.reset();
  }

  void click(const std::string& label) {
    ASSERT_TRUE(host_->aboutToShow(0));
    auto layout = host_->getLayout();
    ASSERT_TRUE(layout) << layout.error();
    const MenuNode* entry = layout->root.findLabel(label);
    ASSERT_TRUE(entry) << "no entry " << label;
    auto sent = host_->event(entry->id, "clicked");
    ASSERT_TRUE(sent) << sent.error();
  }

  fs::path data_;
  std::unique_ptr<TestTrayHost> host_;
  pid_t program_ = -1;
};

TEST_F(TerminateInDialog, TheDialogClosesAndTheProgramEnds) {
  struct Case {
    const char* what;
    std::string window;  // the dialog's title
    std::function<void()> open;
  };
  const fs::path scenes = data_ / "data" / "KeshVolume" / "Scenes";
  const Case cases[] = {
      {"the scene import's file chooser", "导入 HTML 场景", [this] { click("导入 HTML 场景…"); }},
      {"an alert", "柯什音量",
       [&] {
         // A listed scene whose file has gone since the menu opened: choosing
         // it fails with an alert.
         const fs::path scene = scenes / (kUuid + "-Gone.html");
         std::ofstream(scene) << "<p>gone</p>";
         ASSERT_TRUE(host_->aboutToShow(0));
         auto layout = host_->getLayout();
         ASSERT_TRUE(layout) << layout.error();
         const MenuNode* entry = layout->root.findLabel("Gone");
         ASSERT_TRUE(entry) << "the scene is not listed";
         fs::remove(scene);
         auto sent = host_->event(entry->id, "clicked");
         ASSERT_TRUE(sent) << sent.error();
       }},
  };
  std::size_t started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    program_ = launch(KESH_BUILD_DIR "/bin/kesh-volume", {"--login"});
    ASSERT_TRUE(host_->waitForRegistrations(++started, 20s)) << "the item never registered";
    c.open();
    ASSERT_TRUE(host_->waitFor([&] { return windowShown(c.window); }, 20s))
        << "no window titled " << c.window;

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(program_, SIGTERM), 0);
    const int status = waitFor(program_, 5);
    EXPECT_EQ(status, 0) << "the program did not end cleanly within 5 s";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    if (status == -1) {
      kill(program_, SIGKILL);
      waitFor(program_, 5);
    }
    program_ = -1;
    EXPECT_TRUE(waitUntil([&] { return !windowShown(c.window); }, 5)) << "the dialog stayed";
  }
}

}  // namespace
}  // namespace kesh
