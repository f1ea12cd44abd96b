// An archive-like installation (this build installed into a folder whose name
// has a space, without the package's D-Bus service file) run for real in the
// headless session: a normal start writes the desktop files into the data
// folder, by which GLib's launcher and the session bus start that same
// installation (`gapplication action` included); its windows carry the
// application id; a moved installation rewrites them, someone else's files
// stay, --remove-desktop-files takes the program's away; quiet starts and the
// build tree write nothing.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gobject_ptr.h"
#include "login/desktop_files.h"
#include "support/command_run.h"
#include "support/session_support.h"
#include "support/temporary_folder.h"

namespace kesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::GCharPtr;
using desktop::GKeyFilePtr;
using testing::readBytes;
using testing::writeBytes;

constexpr const char* kMarker = DesktopFiles::kMarkerKey;
constexpr std::string_view kIconMarker = DesktopFiles::kIconMarker;
const char* const kIcons[] = {
    "scalable/apps/com.quorbel.keshvolume.svg",
    "scalable/status/kesh-volume-muted-symbolic.svg",
    "scalable/status/kesh-volume-low-symbolic.svg",
    "scalable/status/kesh-volume-medium-symbolic.svg",
    "scalable/status/kesh-volume-high-symbolic.svg",
};

std::string quoted(const fs::path& path) {
  GCharPtr q(g_shell_quote(path.c_str()));
  return q.get();
}

fs::path exeOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

// The process that owns the application id on the session bus.
std::optional<pid_t> nameOwnerPid() {
  const std::string out = test::runCommand(
                              "gdbus call --session --dest org.freedesktop.DBus --object-path "
                              "/org/freedesktop/DBus --method "
                              "org.freedesktop.DBus.GetConnectionUnixProcessID "
                              "com.quorbel.keshvolume 2>/dev/null")
                              .out;
  const auto at = out.find("uint32 ");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(out.substr(at + 7)));
}

std::string keyValue(const fs::path& file, const char* group, const char* key) {
  GKeyFilePtr keyFile(g_key_file_new());
  if (!g_key_file_load_from_file(keyFile.get(), file.c_str(), G_KEY_FILE_NONE, nullptr))
    return "<unreadable>";
  GCharPtr value(g_key_file_get_string(keyFile.get(), group, key, nullptr));
  return value ? value.get() : "<absent>";
}

// The program the entry starts: its Exec, unescaped and split as GLib's
// desktop-entry launcher does.
std::string entryProgram(const fs::path& entry) {
  const std::string exec = keyValue(entry, "Desktop Entry", "Exec");
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(exec.c_str(), nullptr, &argv, nullptr)) return "<unparsable> " + exec;
  desktop::GStrvPtr owned(argv);
  return argv[0];
}

std::vector<std::string> visibleWindows(const std::string& title) {
  std::vector<std::string> ids;
  const std::string out =
      test::run("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
  for (std::size_t at = 0; at < out.size();) {
    const auto end = out.find('\n', at);
    ids.push_back(out.substr(at, end - at));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return ids;
}

class ArchiveDesktopFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // What the bus starts is handed to this process when its parent goes.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    static testing::TemporaryFolder suite;
    installed_ = suite.path() / "installed";
    const auto install = test::runCommand("cmake --install " + quoted(KESH_BUILD_DIR) +
                                          " --prefix " + quoted(installed_) + " 2>&1");
    ASSERT_EQ(install.status, 0) << install.out;
    // As in the archive: no service file of the installation's own.
    fs::remove_all(installed_ / "share/dbus-1");
  }

  void SetUp() override {
    ASSERT_FALSE(nameOwnerPid()) << "the application id is owned before the test";
    prefix_ = folder_.path() / "Kesh Volume A";
    ASSERT_EQ(test::runCommand("cp -a " + quoted(installed_) + " " + quoted(prefix_)).status, 0);
    // The program keeps its settings and writes its desktop files here.
    setenv("XDG_CONFIG_HOME", (folder_.path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", data_.c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder_.path() / "cache").c_str(), 1);
    writeBytes(folder_.path() / "config/kesh-volume/defaults.ini",
               "[Defaults]\nKeyboardPermissionOnboardingPrompted=true\n");
  }

  void TearDown() override {
    for (pid_t pid : started_) stop(pid);
    if (auto owner = nameOwnerPid()) stop(*owner);
    test::waitUntil([] { return !nameOwnerPid(); }, 5);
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

  pid_t start(const fs::path& prefix, std::vector<std::string> args) {
    const pid_t pid = test::launch((prefix / "bin/kesh-volume").string(), args);
    started_.push_back(pid);
    return pid;
  }
  // Ends a program this test started, and waits for its name to go.
  void end(pid_t pid) {
    stop(pid);
    std::erase(started_, pid);
    ASSERT_TRUE(test::waitUntil([] { return !nameOwnerPid(); }, 5));
  }

  fs::path file(const std::string& relative) const { return data_ / relative; }
  fs::path entry() const { return file("applications/com.quorbel.keshvolume.desktop"); }
  fs::path service() const { return file("dbus-1/services/com.quorbel.keshvolume.service"); }
  fs::path icon(const char* name) const { return data_ / "icons/hicolor" / name; }

  // Whether every file there names `prefix` (the icons name none).
  bool writtenFor(const fs::path& prefix) const {
    if (keyValue(entry(), "Desktop Entry", kMarker) != prefix.string()) return false;
    if (keyValue(service(), "D-BUS Service", kMarker) != prefix.string()) return false;
    for (const char* name : kIcons)
      if (readBytes(icon(name)).find(kIconMarker) == std::string::npos) return false;
    return true;
  }

  static inline fs::path installed_;
  testing::TemporaryFolder folder_;
  fs::path data_ = folder_.path() / "data";
  fs::path prefix_;
  std::vector<pid_t> started_;
};

TEST_F(ArchiveDesktopFiles, ANormalStartWritesFilesThatStartThisInstallation) {
  const fs::path program = prefix_ / "bin/kesh-volume";
  const pid_t pid = start(prefix_, {"--preview"});
  ASSERT_TRUE(test::waitUntil([&] { return writtenFor(prefix_); }, 20))
      << "the desktop files were not written";

  EXPECT_EQ(entryProgram(entry()), program.string());
  EXPECT_EQ(keyValue(entry(), "Desktop Entry", "Icon"), "com.quorbel.keshvolume");
  for (const char* name : kIcons) {
    // The installed icon, marked after its XML declaration.
    std::string expected = readBytes(prefix_ / "share/icons/hicolor" / name);
    expected.insert(expected.find('\n') + 1, std::string(DesktopFiles::kIconMarker) + "\n");
    EXPECT_EQ(readBytes(icon(name)), expected) << name;
  }

  // Both windows carry the application id, in both parts of WM_CLASS. (On a
  // busy machine the HUD's page may take a while, and the HUD shows only for
  // some seconds once it is ready.)
  for (const std::string title : {"柯什音量", "柯什音量 · 设置与使用"}) {
    SCOPED_TRACE(title);
    std::vector<std::string> windows;
    ASSERT_TRUE(test::waitUntil(
        [&] {
          windows = visibleWindows(title);
          return !windows.empty();
        },
        60))
        << "the window did not appear";
    for (const auto& id : windows)
      EXPECT_EQ(test::run("xprop -id " + id + " WM_CLASS 2>&1"),
                "WM_CLASS(STRING) = \"com.quorbel.keshvolume\", \"com.quorbel.keshvolume\"\n");
  }
  end(pid);

  // The bus, given the service file from the data folder and the session's
  // variables, starts this installation quietly for an action call.
  ASSERT_EQ(test::runCommand("ln -s " + quoted(service()) + " \"$KESH_TEST_BUS_SERVICES/\"").status,
            0);
  ASSERT_EQ(test::runCommand("dbus-update-activation-environment DISPLAY PULSE_SERVER "
                             "XDG_RUNTIME_DIR XDG_SESSION_TYPE XDG_CONFIG_HOME XDG_DATA_HOME "
                             "XDG_CACHE_HOME GDK_BACKEND NO_AT_BRIDGE GTK_A11Y GTK_USE_PORTAL")
                .status,
            0);
  test::setSinkPercent(50);
  const auto action = test::runCommand("gapplication action com.quorbel.keshvolume volume-up 2>&1");
  ASSERT_EQ(action.status, 0) << action.out;
  EXPECT_TRUE(test::waitUntil([] { return test::sinkLevel() > 0.51; }, 10))
      << "the volume did not go up: " << test::sinkLevel();
  const auto owner = nameOwnerPid();
  ASSERT_TRUE(owner) << "nothing owns the application id";
  EXPECT_EQ(exeOf(*owner), fs::canonical(program));
  const std::string cmdline = readBytes("/proc/" + std::to_string(*owner) + "/cmdline");
  EXPECT_NE(cmdline.find(std::string("--login") + '\0'), std::string::npos) << "not a quiet start";
}

TEST_F(ArchiveDesktopFiles, AMoveRewritesThemSomeoneElsesStayAndTheOptionRemovesThem) {
  // A system package's service file, and an icon of the user's own.
  const std::string systemService =
      "[D-BUS Service]\nName=com.quorbel.keshvolume\nExec=/usr/bin/kesh-volume --login\n";
  const std::string mine = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n";
  writeBytes(service(), systemService);
  writeBytes(icon(kIcons[4]), mine);
  auto foreignStay = [&] {
    EXPECT_EQ(readBytes(service()), systemService);
    EXPECT_EQ(readBytes(icon(kIcons[4])), mine);
  };
  auto entryNames = [&](const fs::path& prefix) {
    return keyValue(entry(), "Desktop Entry", kMarker) == prefix.string() &&
           readBytes(icon(kIcons[3])).find(kIconMarker) != std::string::npos;
  };

  pid_t pid = start(prefix_, {});
  ASSERT_TRUE(test::waitUntil([&] { return entryNames(prefix_); }, 20));
  end(pid);
  foreignStay();

  const fs::path moved = folder_.path() / "Kesh Volume B";
  fs::rename(prefix_, moved);
  pid = start(moved, {});
  ASSERT_TRUE(test::waitUntil([&] { return entryNames(moved); }, 20)) << "not rewritten";
  end(pid);
  EXPECT_EQ(entryProgram(entry()), (moved / "bin/kesh-volume").string());
  foreignStay();

  const auto removal =
      test::runCommand(quoted(moved / "bin/kesh-volume") + " --remove-desktop-files 2>&1");
  EXPECT_EQ(removal.status, 0) << removal.out;
  EXPECT_NE(removal.out.find("removed " + entry().string()), std::string::npos) << removal.out;
  EXPECT_NE(removal.out.find("left " + service().string()), std::string::npos) << removal.out;
  EXPECT_FALSE(fs::exists(entry()));
  for (const char* name : {kIcons[0], kIcons[1], kIcons[2], kIcons[3]})
    EXPECT_FALSE(fs::exists(icon(name))) << name;
  foreignStay();
  // Nothing of its own left: again, nothing to do and no failure.
  EXPECT_EQ(test::runCommand(quoted(moved / "bin/kesh-volume") + " --remove-desktop-files").status,
            0);
}

TEST_F(ArchiveDesktopFiles, QuietStartsAndTheBuildTreeWriteNothing) {
  // A start at login: the name is taken, then the start-up sequence runs.
  pid_t pid = start(prefix_, {"--login"});
  ASSERT_TRUE(test::waitUntil([] { return nameOwnerPid().has_value(); }, 20));
  std::this_thread::sleep_for(2s);
  end(pid);
  EXPECT_FALSE(fs::exists(data_ / "applications"));
  EXPECT_FALSE(fs::exists(data_ / "dbus-1"));
  EXPECT_FALSE(fs::exists(data_ / "icons"));

  // The build tree, started as a user would: its HUD comes up, files do not.
  pid = start(KESH_BUILD_DIR, {"--preview"});
  ASSERT_TRUE(test::waitUntil([] { return !visibleWindows("柯什音量").empty(); }, 60));
  std::this_thread::sleep_for(1s);
  end(pid);
  EXPECT_FALSE(fs::exists(data_ / "applications"));
  EXPECT_FALSE(fs::exists(data_ / "dbus-1"));
  EXPECT_FALSE(fs::exists(data_ / "icons"));
}

}  // namespace
}  // namespace kesh
