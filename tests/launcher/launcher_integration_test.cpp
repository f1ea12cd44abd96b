// The real launcher in the private headless session: copies of it in
// temporary installations around a stand-in program (which records what it
// was given and owns the application id's bus name, or never does, or ends at
// once), and the build tree's launcher starting the build tree's program.
// Also the desktop entry and icon the installation ships.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gobject_ptr.h"

extern char** environ;

namespace kesh {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kAppId = "com.quorbel.keshvolume";
const fs::path kBuild = KESH_BUILD_DIR;
const fs::path kLauncherRel = "libexec/kesh-volume/LoginItems/kesh-volume-launcher";
const fs::path kEntryRel = "share/applications/com.quorbel.keshvolume.desktop";

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command; its exit status and what it printed.
std::pair<int, std::string> shell(const std::string& command) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"),
                                                       &pclose);
  std::string out;
  char buf[512];
  while (pipe && std::fgets(buf, sizeof buf, pipe.get())) out += buf;
  const int status = pipe ? pclose(pipe.release()) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// What the stand-in recorded: its "key value" lines, in order.
struct Record {
  std::multimap<std::string, std::string> lines;
  std::vector<std::string> args;
  pid_t pid = 0;
  pid_t sid = 0;
  std::string value(const std::string& key) const {
    const auto at = lines.find(key);
    return at == lines.end() ? "" : at->second;
  }
};
std::optional<Record> readRecord(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  Record r;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    r.lines.emplace(key, value);
    if (key == "arg") r.args.push_back(value);
    if (key == "pid") r.pid = std::stoi(value);
    if (key == "sid") r.sid = std::stoi(value);
  }
  return r;
}

std::vector<std::string> cmdline(pid_t pid) {
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\0', at);
    args.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return args;
}

struct Finished {
  int status = -1;  // exit status; -1 when it did not end in time
  double seconds = 0;
  std::string output;
};

class LauncherIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Whatever the launcher starts outlives it and is handed to this process,
    // which can then wait for it and reap it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  void SetUp() override {
    bus_ = desktop::GObjectPtr<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    ASSERT_TRUE(bus_) << "no session bus";
    ASSERT_FALSE(nameOwnerPid()) << "the application id is owned before the test";
    dir_ = fs::path(getenv("KESH_TEST_SESSION_DIR")) /
           ("launcher-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(dir_);
    // The program keeps its settings and scenes in the session's scratch folder.
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  }

  void TearDown() override {
    for (pid_t pid : started_) stop(pid);
    // The name goes with the connection of the process that held it.
    const auto end = Clock::now() + 5s;
    while (nameOwnerPid() && Clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(nameOwnerPid()) << "the application id is still owned";
    // The program's own children (WebKit's processes) were handed over too;
    // they end with it.
    const auto reaped = Clock::now() + 5s;
    while (waitpid(-1, nullptr, WNOHANG) >= 0 && Clock::now() < reaped)
      std::this_thread::sleep_for(10ms);
  }

  // A temporary installation: the build tree's launcher at its place and,
  // on request, the desktop entry and the stand-in as bin/kesh-volume.
  fs::path makePrefix(bool entry, bool program) {
    const fs::path prefix = dir_ / "prefix";
    fs::create_directories((prefix / kLauncherRel).parent_path());
    fs::copy_file(kBuild / kLauncherRel, prefix / kLauncherRel);
    if (entry) {
      fs::create_directories((prefix / kEntryRel).parent_path());
      fs::copy_file(kBuild / kEntryRel, prefix / kEntryRel);
    }
    if (program) {
      fs::create_directories(prefix / "bin");
      fs::copy_file(KESH_STANDIN, prefix / "bin" / "kesh-volume");
    }
    return prefix;
  }
  fs::path recordPath() const { return dir_ / "record"; }

  // Runs `launcher` with the stand-in's mode and the startup variables a
  // desktop could have given it, and waits up to 20 s for it to end.
  Finished runLauncher(const fs::path& launcher, const char* mode = "own") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string("KESH_STANDIN_MODE=") + mode);
    env.push_back("KESH_STANDIN_RECORD=" + recordPath().string());
    env.push_back("DESKTOP_STARTUP_ID=launcher-test_TIME1234");
    env.push_back("XDG_ACTIVATION_TOKEN=launcher-test-token");
    env.push_back("DESKTOP_AUTOSTART_ID=launcher-test-autostart");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const fs::path output = dir_ / "launcher-output";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string path = launcher.string();
    char* argv[] = {path.data(), nullptr};
    Finished f;
    pid_t pid = 0;
    const auto start = Clock::now();
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return f;
    int status = 0;
    while (Clock::now() - start < 20s) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (f.status == -1) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    f.output = readFile(output);
    if (auto r = readRecord(recordPath())) started_.push_back(r->pid);
    return f;
  }

  // The pid of the application id's owner on the session bus, if any.
  std::optional<pid_t> nameOwnerPid() {
    desktop::GVariantPtr reply(g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", kAppId), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    return static_cast<pid_t>(pid);
  }

  // Ends a process the launcher started (now this process's child).
  void stop(pid_t pid) {
    if (pid <= 0 || kill(pid, SIGTERM) != 0) return;
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  desktop::GObjectPtr<GDBusConnection> bus_;
  fs::path dir_;
  std::vector<pid_t> started_;
};

TEST_F(LauncherIntegration, StartsTheProgramDetachedWithLoginAndEndsWithZeroOnceItsNameAppears) {
  const fs::path prefix = makePrefix(true, true);
  const Finished f = runLauncher(prefix / kLauncherRel, "own");
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.output, "") << "the launcher writes nothing";

  const auto record = readRecord(recordPath());
  ASSERT_TRUE(record) << "nothing was started";
  EXPECT_EQ(record->args,
            (std::vector<std::string>{(prefix / "bin/kesh-volume").string(), "--login"}));
  EXPECT_EQ(record->sid, record->pid) << "the program leads a session of its own";
  EXPECT_EQ(record->value("env"), "") << "a startup, activation or autostart id was passed on";
  EXPECT_EQ(record->value("stdin"), "/dev/null");
  EXPECT_EQ(nameOwnerPid(), record->pid);
}

TEST_F(LauncherIntegration, WithTheNameAlreadyOwnedEndsWithZeroAndStartsNothing) {
  desktop::GVariantPtr reply(g_dbus_connection_call_sync(
      bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kAppId, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  ASSERT_TRUE(reply);
  guint32 result = 0;
  g_variant_get(reply.get(), "(u)", &result);
  ASSERT_EQ(result, 1u) << "the test could not own the name";

  const Finished f = runLauncher(makePrefix(true, true) / kLauncherRel, "own");
  EXPECT_EQ(f.status, 0);
  EXPECT_FALSE(readRecord(recordPath())) << "a second instance was started";
  EXPECT_EQ(nameOwnerPid(), getpid());

  desktop::GVariantPtr released(g_dbus_connection_call_sync(
      bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ReleaseName", g_variant_new("(s)", kAppId), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr));
}

TEST_F(LauncherIntegration, OutsideACompleteInstallationEndsWithOneAndStartsNothing) {
  struct Case {
    const char* what;
    bool entry, program;
  };
  const Case cases[] = {
      {"no desktop entry", false, true},
      {"no program", true, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_ / "prefix");
    const Finished f = runLauncher(makePrefix(c.entry, c.program) / kLauncherRel);
    EXPECT_EQ(f.status, 1) << c.what;
    EXPECT_EQ(f.output, "") << c.what;
    EXPECT_FALSE(readRecord(recordPath())) << c.what << ": something was started";
  }

  // Copied out of the installation, next to a program that it must not take
  // for its own.
  const fs::path loose = dir_ / "loose";
  fs::create_directories(loose);
  fs::copy_file(kBuild / kLauncherRel, loose / "kesh-volume-launcher");
  fs::copy_file(KESH_STANDIN, loose / "kesh-volume");
  const Finished f = runLauncher(loose / "kesh-volume-launcher");
  EXPECT_EQ(f.status, 1);
  EXPECT_FALSE(readRecord(recordPath())) << "something was started";
}

TEST_F(LauncherIntegration, WithAProgramThatNeverOwnsTheNameEndsWithOneAfterTwelveSeconds) {
  const Finished f = runLauncher(makePrefix(true, true) / kLauncherRel, "never");
  EXPECT_EQ(f.status, 1);
  EXPECT_GE(f.seconds, 11.9);
  EXPECT_LT(f.seconds, 14.0);
  const auto record = readRecord(recordPath());
  ASSERT_TRUE(record) << "nothing was started";
  EXPECT_EQ(kill(record->pid, 0), 0) << "the program is left running";
}

TEST_F(LauncherIntegration, WithAProgramThatEndsAtOnceEndsWithOnePromptly) {
  const Finished f = runLauncher(makePrefix(true, true) / kLauncherRel, "exit");
  EXPECT_EQ(f.status, 1);
  // Long before the timeout: the launcher heard of the end.
  EXPECT_LT(f.seconds, 6.0);
  EXPECT_TRUE(readRecord(recordPath())) << "nothing was started";
}

TEST_F(LauncherIntegration, TheBuildTreesLauncherStartsTheProgramQuietly) {
  const Finished f = runLauncher(kBuild / kLauncherRel);
  EXPECT_EQ(f.status, 0) << f.output;
  const auto pid = nameOwnerPid();
  ASSERT_TRUE(pid) << "the program does not own its name";
  started_.push_back(*pid);
  EXPECT_EQ(cmdline(*pid), (std::vector<std::string>{
                               (fs::canonical(kBuild) / "bin/kesh-volume").string(), "--login"}));
  EXPECT_EQ(getsid(*pid), *pid);

  // Quiet: no welcome window, even once the program has had time to show one.
  std::this_thread::sleep_for(1500ms);
  const auto [status, windows] = shell("xdotool search --onlyvisible --name '设置与使用'");
  EXPECT_EQ(windows, "") << "a window was shown";
  // Stopped with SIGTERM, the program ends cleanly.
  ASSERT_EQ(kill(*pid, SIGTERM), 0);
  int exit = -1;
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end && waitpid(*pid, &exit, WNOHANG) != *pid)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << "status " << exit;
  started_.clear();
}

TEST_F(LauncherIntegration, TheDesktopEntryIsValidAndItsIconIsInTheHicolorTheme) {
  const auto [status, out] = shell("desktop-file-validate '" + (kBuild / kEntryRel).string() + "'");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");

  // Found by name, as a desktop finds it with the prefix's share/icons on its
  // path, and drawable at the smallest size a panel uses.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  desktop::GObjectPtr<GtkIconTheme> theme =
      desktop::GObjectPtr<GtkIconTheme>::adopt(gtk_icon_theme_new());
  const std::string icons = (kBuild / "share/icons").string();
  const gchar* path[] = {icons.c_str(), "/usr/share/icons"};
  gtk_icon_theme_set_search_path(theme.get(), path, 2);
  desktop::GObjectPtr<GtkIconInfo> info = desktop::GObjectPtr<GtkIconInfo>::adopt(
      gtk_icon_theme_lookup_icon(theme.get(), kAppId, 16, GTK_ICON_LOOKUP_FORCE_SIZE));
  ASSERT_TRUE(info) << "no icon named " << kAppId;
  EXPECT_EQ(fs::path(gtk_icon_info_get_filename(info.get())),
            kBuild / "share/icons/hicolor/scalable/apps/com.quorbel.keshvolume.svg");
  desktop::GObjectPtr<GdkPixbuf> pixbuf =
      desktop::GObjectPtr<GdkPixbuf>::adopt(gtk_icon_info_load_icon(info.get(), nullptr));
  ASSERT_TRUE(pixbuf) << "the icon does not load";
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf.get()), 16);
}

}  // namespace
}  // namespace kesh
