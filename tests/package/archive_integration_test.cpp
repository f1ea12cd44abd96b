// The relocatable archive that CPack made of this build, unpacked into a fresh
// folder elsewhere: the program there answers, finds its page resources from
// where it lies and shows the HUD, and the launcher there starts that program
// and no other. The archive comes from the package_make fixture.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/session_support.h"
#include "support/temporary_folder.h"

namespace kesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run;

const std::string kTop = KESH_ARCHIVE_NAME;
const fs::path kArchive = fs::path(KESH_PACKAGES_DIR) / (kTop + ".tar.gz");

fs::path exeOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

// The process that owns the application id on the session bus.
std::optional<pid_t> nameOwnerPid() {
  const std::string out =
      run("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus"
          " --method org.freedesktop.DBus.GetConnectionUnixProcessID com.quorbel.keshvolume"
          " 2>/dev/null");
  // "(uint32 1234,)"
  const auto at = out.find("uint32 ");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(out.substr(at + 7)));
}

class UnpackedArchive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // What the launcher starts outlives it and is handed to this process.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(kArchive)) << kArchive;
    ASSERT_FALSE(nameOwnerPid()) << "the application id is owned before the test";
    // A folder name with a space, far from the build tree.
    unpacked_ = folder_.path() / "unpacked here";
    fs::create_directories(unpacked_);
    const std::string untar =
        "tar -xzf '" + kArchive.string() + "' -C '" + unpacked_.string() + "' 2>&1 && echo ok";
    ASSERT_EQ(run(untar), "ok\n");
    prefix_ = unpacked_ / kTop;
    // The program keeps its settings and scenes in the test's folder.
    setenv("XDG_CONFIG_HOME", (folder_.path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (folder_.path() / "data").c_str(), 1);
  }

  void TearDown() override {
    if (program_ > 0) stop(program_);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (nameOwnerPid() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  static void stop(pid_t pid) {
    kill(pid, SIGTERM);
    if (test::waitFor(pid, 10) == -1) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  static bool hudVisible() {
    return !run("xdotool search --onlyvisible --name '^柯什音量$' 2>/dev/null").empty();
  }

  testing::TemporaryFolder folder_;
  fs::path unpacked_;
  fs::path prefix_;
  pid_t program_ = -1;
};

TEST_F(UnpackedArchive, HoldsOneTreeUnderOneFolderAndAnswersItsVersion) {
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(unpacked_))
    top.push_back(entry.path().filename().string());
  EXPECT_EQ(top, std::vector<std::string>{kTop});
  for (const char* part :
       {"bin/kesh-volume", "bin/kesh-volume-ctl",
        "libexec/kesh-volume/LoginItems/kesh-volume-launcher",
        "libexec/kesh-volume/kesh-volume-hud", "share/applications/com.quorbel.keshvolume.desktop",
        "share/kesh-volume/SceneHost.html", "share/kesh-volume/help/volume-keys.html",
        "share/man/man1/kesh-volume.1", "share/metainfo/com.quorbel.keshvolume.metainfo.xml"})
    EXPECT_TRUE(fs::exists(prefix_ / part)) << part;
  // A D-Bus service file would have to name the program by an absolute path.
  EXPECT_FALSE(fs::exists(prefix_ / "share/dbus-1"));
  EXPECT_EQ(run("'" + (prefix_ / "bin/kesh-volume").string() + "' --version"),
            "kesh-volume " KESH_VERSION "\n");
}

TEST_F(UnpackedArchive, PreviewShowsTheHudFromWhereItWasUnpacked) {
  ASSERT_FALSE(hudVisible());
  const fs::path program = prefix_ / "bin/kesh-volume";
  program_ = test::launch(program.string(), {"--preview"});
  ASSERT_GT(program_, 0);
  // The HUD shows only once its page, read from share/kesh-volume beside the
  // program, has loaded and reported ready.
  EXPECT_TRUE(test::waitUntil(hudVisible, 20)) << "the HUD did not appear";
  EXPECT_EQ(exeOf(program_), fs::canonical(program));
  // The HUD process that shows it is the one beside the program.
  std::vector<fs::path> children;
  std::ifstream listed("/proc/" + std::to_string(program_) + "/task/" + std::to_string(program_) +
                       "/children");
  for (pid_t child; listed >> child;) children.push_back(exeOf(child));
  EXPECT_EQ(children,
            std::vector<fs::path>{fs::canonical(prefix_ / "libexec/kesh-volume/kesh-volume-hud")});
  EXPECT_EQ(test::waitFor(program_, 0.1), -1) << "the program ended";
}

TEST_F(UnpackedArchive, TheLauncherThereStartsTheProgramThere) {
  const fs::path launcher = prefix_ / "libexec/kesh-volume/LoginItems/kesh-volume-launcher";
  const pid_t pid = test::launch(launcher.string(), {});
  ASSERT_EQ(test::waitFor(pid, 15), 0) << "the launcher did not report the program running";
  const auto owner = nameOwnerPid();
  ASSERT_TRUE(owner) << "nothing owns the application id";
  ASSERT_EQ(exeOf(*owner), fs::canonical(prefix_ / "bin/kesh-volume"));
  program_ = *owner;
  const std::string cmdline = test::readFile("/proc/" + std::to_string(*owner) + "/cmdline");
  EXPECT_NE(cmdline.find(std::string("--login") + '\0'), std::string::npos) << "not a quiet start";
}

}  // namespace
}  // namespace kesh
