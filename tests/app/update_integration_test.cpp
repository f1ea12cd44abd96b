// The running program's updater end to end, in the headless session: the
// test build of the program (loopback vendor host, the build folder's test
// key) checks a loopback HTTPS server, and its tray menu is read through a
// test tray host. The first scheduled check is brought forward through the
// defaults store's UpdateFirstCheckSeconds.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/loopback_https_server.h"
#include "support/session_support.h"
#include "tray/test_tray_host.h"
#include "update/test_signer.h"
#include "update/update_types.h"

namespace kesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kesh::test;
using nlohmann::json;

const std::string kManifestPath = "/kesh-volume/updates/stable.json";

class UpdateIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ =
        fs::path(getenv("KESH_TEST_SESSION_DIR")) /
        ("update-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(data_);
    fs::create_directories(data_ / "config" / "kesh-volume");
    fs::create_directories(data_ / "server");
    // Inherited by the program.
    setenv("XDG_DATA_HOME", (data_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (data_ / "config").c_str(), 1);
    unsetenv("SSL_CERT_FILE");  // until a test's server names its authority
    auto host = TestTrayHost::start();
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
  }
  void TearDown() override {
    if (program_ > 0) {
      kill(program_, SIGTERM);
      EXPECT_GE(waitFor(program_, 10), 0) << "the program did not end";
    }
    server_.reset();
    host_.reset();
  }

  void setFirstCheckSeconds(int seconds) {
    std::ofstream(data_ / "config" / "kesh-volume" / "defaults.ini")
        << "[Defaults]\nUpdateFirstCheckSeconds=" << seconds << "\n";
  }
  std::string defaultsText() const {
    return readFile(data_ / "config" / "kesh-volume" / "defaults.ini");
  }

  // Serves a signed manifest of `version` for this build's platform entry.
  void serveRelease(const std::string& version) {
    const UpdateSettings& settings = builtInUpdateSettings();
    const auto signer = TestSigner::fromPemFile(KESH_TEST_SIGNING_KEY);
    const fs::path dir = data_ / "server";
    std::ofstream(dir / "manifest.json") << signer.manifest(payload(version, settings).dump());
    json mode = {
        {"mode", "routes"},
        {"routes",
         {{kManifestPath, {{"mode", "body"}, {"body", (dir / "manifest.json").string()}}}}}};
    // Trusted by the program through SSL_CERT_FILE, which it inherits.
    server_ = std::make_unique<LoopbackHttpsServer>(dir);
    ASSERT_TRUE(server_->running()) << server_->error();
    server_->answer(mode);
  }
  int manifestRequests() const {
    const std::string log = readFile(data_ / "server" / "requests.log");
    int n = 0;
    for (std::size_t at = 0; (at = log.find(kManifestPath + "\n", at)) != std::string::npos; ++at)
      ++n;
    return n;
  }

  void startProgram() {
    // A quiet start: the tray item only, as at login.
    program_ = launch(KESH_TESTHOSTS_PROGRAM, {"--login"});
    ASSERT_TRUE(host_->waitForRegistrations(1, 20s)) << "the item never registered";
  }

  // The update entry's label as a host opening the menu sees it.
  std::string updateLabel() {
    if (!host_->aboutToShow(0)) return "<no menu>";
    auto layout = host_->getLayout();
    if (!layout || layout->root.children.size() < 4) return "<no menu>";
    return layout->root.children[3].label();
  }
  bool labelBecomes(const std::string& label, std::chrono::milliseconds timeout) {
    return host_->waitFor([&] { return updateLabel() == label; }, timeout);
  }
  void clickUpdateEntry() {
    ASSERT_TRUE(host_->aboutToShow(0));
    auto layout = host_->getLayout();
    ASSERT_TRUE(layout && layout->root.children.size() >= 4);
    auto sent = host_->event(layout->root.children[3].id, "clicked");
    ASSERT_TRUE(sent) << sent.error();
  }

  // The X ids of the visible update windows for `version`, found by title.
  // The window without a release (up to date, or a failure) for "".
  static std::vector<std::string> updateWindows(const std::string& version) {
    const std::string title = version.empty() ? "柯什音量 更新" : "柯什音量 " + version + " 更新";
    std::istringstream in(run("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null"));
    std::vector<std::string> ids;
    for (std::string id; in >> id;) ids.push_back(id);
    return ids;
  }

  fs::path data_;
  std::unique_ptr<TestTrayHost> host_;
  pid_t program_ = -1;
  std::unique_ptr<LoopbackHttpsServer> server_;
};

TEST_F(UpdateIntegration, AScheduledCheckThatFindsAReleaseRetitlesTheUpdateEntry) {
  serveRelease("0.3.0");
  setFirstCheckSeconds(2);
  startProgram();
  EXPECT_EQ(updateLabel(), "检查更新…");
  EXPECT_TRUE(labelBecomes("发现新版本 0.3.0…", 20s)) << updateLabel();
  EXPECT_EQ(manifestRequests(), 1);
  EXPECT_NE(defaultsText().find("KeshUpdateLastCheck="), std::string::npos)
      << "the check's moment is kept: " << defaultsText();
  EXPECT_EQ(defaultsText().find("KeshUpdateRelaunchPending"), std::string::npos);
  host_->pump(500ms);
  EXPECT_TRUE(updateWindows("0.3.0").empty()) << "found in the background: no window";
}

TEST_F(UpdateIntegration, ACheckFromTheMenuThatFindsAReleaseOpensTheWindow) {
  serveRelease("0.3.0");
  setFirstCheckSeconds(3600);
  startProgram();
  clickUpdateEntry();
  EXPECT_TRUE(waitUntil([] { return !updateWindows("0.3.0").empty(); }, 20))
      << "no window titled 柯什音量 0.3.0 更新";
  EXPECT_EQ(updateLabel(), "发现新版本 0.3.0…");
  EXPECT_EQ(manifestRequests(), 1);

  // Asked again, the same window comes forward: still one.
  clickUpdateEntry();
  ASSERT_TRUE(waitUntil([&] { return manifestRequests() == 2; }, 20));
  host_->pump(1s);
  EXPECT_EQ(updateWindows("0.3.0").size(), 1u);
}

TEST_F(UpdateIntegration, ACheckFromTheMenuAlwaysAnswersInTheWindow) {
  serveRelease("0.2.8");
  setFirstCheckSeconds(3600);
  startProgram();
  clickUpdateEntry();
  ASSERT_TRUE(waitUntil([&] { return manifestRequests() == 1; }, 20));
  EXPECT_TRUE(waitUntil([] { return !updateWindows("").empty(); }, 20))
      << "no window titled 柯什音量 更新 after a check that found nothing newer";
  // Closed, it hides; the next answer brings it back.
  for (const auto& id : updateWindows(""))
    run("xdotool windowactivate --sync " + id + " key alt+F4");
  ASSERT_TRUE(waitUntil([] { return updateWindows("").empty(); }, 10));

  // Nothing listens any more: what failed comes up in the window, not only in
  // a status that no open window shows.
  server_.reset();
  clickUpdateEntry();
  EXPECT_TRUE(waitUntil([] { return !updateWindows("").empty(); }, 30))
      << "no window after a failed check";
  EXPECT_EQ(updateLabel(), "检查更新…");
}

TEST_F(UpdateIntegration, AScheduledCheckWithNothingNewerOrNoServerLeavesThePlainTitle) {
  setFirstCheckSeconds(1);
  startProgram();
  // Nothing listens: the check fails, and is kept as done.
  ASSERT_TRUE(waitUntil(
      [&] { return defaultsText().find("KeshUpdateLastCheck=") != std::string::npos; }, 30))
      << defaultsText();
  EXPECT_EQ(updateLabel(), "检查更新…");
}

TEST_F(UpdateIntegration, ARecentCheckPutsOffTheFirstOne) {
  serveRelease("0.3.0");
  std::ofstream(data_ / "config" / "kesh-volume" / "defaults.ini")
      << "[Defaults]\nUpdateFirstCheckSeconds=1\nKeshUpdateLastCheck="
      << std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()
      << "\n";
  startProgram();
  host_->pump(4s);
  EXPECT_EQ(manifestRequests(), 0);
  EXPECT_EQ(updateLabel(), "检查更新…");
}

}  // namespace
}  // namespace kesh
