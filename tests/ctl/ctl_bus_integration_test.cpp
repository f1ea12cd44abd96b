// kesh-volume-ctl against buses and programs that do not behave, in the
// private headless session (whose X display a bus could be autolaunched on):
// no bus, an address that would start one, a socket or a bus that never
// answers, systemd's user bus without the variable, and programs that never
// take their name, end at once, or end before they take the call. Each run
// ends with status 0 or 1 in time, never starts a bus (a dbus-launch first
// on PATH tells), and says why on stderr when it fails. The command is a
// copy beside a stand-in program in a temporary installation, or the build
// tree's own beside the real program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gobject_ptr.h"
#include "support/bus_name_owner.h"
#include "support/spawned_process.h"

extern char** environ;

namespace kesh {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kAppId = "com.quorbel.keshvolume";
const fs::path kBuild = KESH_BUILD_DIR;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file descriptor, closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_un socketAddress(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

bool connectable(const fs::path& path) {
  const Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = socketAddress(path);
  return connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// A socket that takes connections (the kernel queues them) and never says a
// word: what a hung bus daemon looks like to a client.
class SilentSocket {
 public:
  explicit SilentSocket(const fs::path& path)
      : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_un address = socketAddress(path);
    ok_ = bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          listen(fd_.get(), 16) == 0;
  }
  bool ok() const { return ok_; }

 private:
  Fd fd_;
  bool ok_ = false;
};

// A bus daemon of the test's own, with the session's configuration, on
// `socket`; it can be stopped (SIGSTOP) to stand for a bus that hangs.
class PrivateBus {
 public:
  std::optional<std::string> start(const fs::path& socket, const fs::path& log) {
    desktop::GCharPtr daemon(g_find_program_in_path("dbus-daemon"));
    if (!daemon) return "dbus-daemon is missing";
    const fs::path config = fs::path(std::getenv("KESH_TEST_SESSION_DIR")) / "bus/session.conf";
    if (auto failed = process_.start({daemon.get(), "--nofork", "--config-file=" + config.string(),
                                      "--address=unix:path=" + socket.string()},
                                     log))
      return failed;
    const auto end = Clock::now() + 10s;
    while (!connectable(socket)) {
      if (Clock::now() > end || process_.ended())
        return "the bus never listened: " + process_.howItEnded();
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  void hang() { kill(process_.pid(), SIGSTOP); }
  ~PrivateBus() {
    if (process_.pid() > 0) kill(process_.pid(), SIGCONT);
  }

 private:
  test::SpawnedProcess process_;
};

struct Finished {
  int status = -1;  // -1: it was still running after 20 s
  double seconds = 0;
  std::string output;  // stdout and stderr
};

// Runs `argv` with this process's environment changed by `env` (nullopt
// removes a variable) and waits up to 20 s.
Finished run(const std::vector<std::string>& argv,
             const std::map<std::string, std::optional<std::string>>& env, const fs::path& output) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!env.count(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  for (const auto& [name, value] : env)
    if (value) entries.push_back(name + "=" + *value);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  Finished f;
  pid_t pid = 0;
  const auto start = Clock::now();
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return f;
  int status = 0;
  while (Clock::now() - start < 20s) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (f.status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  f.output = readFile(output);
  return f;
}

class CtlBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The programs the command starts outlive it and are handed to this
    // process, which ends and reaps them.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  void SetUp() override {
    bus_ = desktop::GObjectPtr<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    ASSERT_TRUE(bus_) << "no session bus";
    ASSERT_FALSE(test::busNameOwner(bus_.get(), kAppId)) << "the program runs before the test";
    // Short: sockets are made in it, and their paths are limited to 107 bytes.
    dir_ = fs::path(std::getenv("KESH_TEST_SESSION_DIR")) / "ctl";
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "fake-bin");
    // A bus autolaunched by GLib is started through dbus-launch, found on PATH.
    std::ofstream(dir_ / "fake-bin" / "dbus-launch")
        << "#!/bin/sh\ntouch '" << launchMarker().string() << "'\nexit 1\n";
    fs::permissions(dir_ / "fake-bin" / "dbus-launch", fs::perms::owner_all);
  }

  void TearDown() override {
    endStandIn();
    const auto end = Clock::now() + 10s;
    while (test::busNameOwner(bus_.get(), kAppId) && Clock::now() < end)
      std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(test::busNameOwner(bus_.get(), kAppId)) << "the program still runs";
    const auto reaped = Clock::now() + 5s;
    while (waitpid(-1, nullptr, WNOHANG) >= 0 && Clock::now() < reaped)
      std::this_thread::sleep_for(10ms);
  }

  fs::path launchMarker() const { return dir_ / "dbus-launch-ran"; }
  fs::path record() const { return dir_ / "record"; }

  // A temporary installation: a copy of the command and the stand-in as
  // bin/kesh-volume; the copy's path.
  fs::path installStandIn() {
    const fs::path bin = dir_ / "prefix" / "bin";
    fs::create_directories(bin);
    fs::copy_file(kBuild / "bin" / "kesh-volume-ctl", bin / "kesh-volume-ctl",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(KESH_CTL_STANDIN, bin / "kesh-volume", fs::copy_options::overwrite_existing);
    return bin / "kesh-volume-ctl";
  }

  // Runs `ctl up` with the stand-in in `mode`, the fake dbus-launch first on
  // PATH and `env` on top.
  Finished ctlUp(const fs::path& ctl, const std::string& mode,
                 std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("KESH_CTL_STANDIN_MODE", mode);
    env.emplace("KESH_CTL_STANDIN_RECORD", record().string());
    env.emplace("PATH", (dir_ / "fake-bin").string() + ":" + std::getenv("PATH"));
    env.emplace("XDG_CONFIG_HOME", (dir_ / "config").string());
    env.emplace("XDG_DATA_HOME", (dir_ / "data").string());
    return run({ctl.string(), "up"}, env, dir_ / "ctl-output");
  }

  // The stand-in's recorded "action ..." lines.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(record()));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("action ")) out.push_back(line.substr(7));
    return out;
  }

  // Ends the stand-in the last run started, if it still runs.
  void endStandIn() {
    const std::string text = readFile(record());
    if (text.starts_with("pid ")) {
      const pid_t pid = std::atoi(text.c_str() + 4);
      if (pid > 0 && kill(pid, SIGTERM) == 0) {
        const auto end = Clock::now() + 10s;
        while (waitpid(pid, nullptr, WNOHANG) != pid && Clock::now() < end)
          std::this_thread::sleep_for(10ms);
      }
    }
    fs::remove(record());
  }

  desktop::GObjectPtr<GDBusConnection> bus_;
  fs::path dir_;
};

TEST_F(CtlBus, EveryFailureEndsWithOneInTimeAndNoBusIsEverStarted) {
  enum class Bus { session, none, autolaunch, silentSocket, hungBus, userBus };
  struct Case {
    const char* what;
    Bus bus;
    const char* mode;  // the stand-in's
    int status;
    double atLeast, below;  // seconds
    const char* says;       // on stderr, when it fails
  };
  const Case cases[] = {
      {"no bus, with a display to autolaunch one on", Bus::none, "answer", 1, 0, 3,
       "no session bus"},
      {"an address that autolaunches a bus", Bus::autolaunch, "answer", 1, 0, 3,
       "would start a bus"},
      {"a bus socket that never answers", Bus::silentSocket, "answer", 1, 4.5, 8, "did not answer"},
      {"a bus daemon that hangs", Bus::hungBus, "answer", 1, 4.5, 8, "did not answer"},
      {"a program that never takes its name", Bus::session, "never", 1, 4.5, 8, "did not start"},
      {"a program that ends at once", Bus::session, "exit", 1, 0, 4.5, "did not start"},
      {"a program that ends after it took its name, before the call", Bus::session, "own-exit", 1,
       0, 4.5, "KeshVolume"},
      {"systemd's user bus, without the variable", Bus::userBus, "answer", 0, 0, 8, ""},
      {"a program that takes the call", Bus::session, "answer", 0, 0, 8, ""},
  };
  const fs::path ctl = installStandIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path runtime = dir_ / "runtime";
    fs::remove_all(runtime);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    std::map<std::string, std::optional<std::string>> env{{"XDG_RUNTIME_DIR", runtime.string()}};
    std::optional<SilentSocket> silent;
    PrivateBus privateBus;
    switch (c.bus) {
      case Bus::session:
        break;
      case Bus::none:
        env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
        break;
      case Bus::autolaunch:
        env["DBUS_SESSION_BUS_ADDRESS"] = "autolaunch:";
        break;
      case Bus::silentSocket:
        silent.emplace(runtime / "silent");
        ASSERT_TRUE(silent->ok());
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (runtime / "silent").string();
        break;
      case Bus::hungBus: {
        const auto failed = privateBus.start(runtime / "hung", dir_ / "bus-log");
        ASSERT_FALSE(failed) << *failed;
        privateBus.hang();
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (runtime / "hung").string();
        break;
      }
      case Bus::userBus: {
        const auto failed = privateBus.start(runtime / "bus", dir_ / "bus-log");
        ASSERT_FALSE(failed) << *failed;
        env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
        break;
      }
    }

    const Finished f = ctlUp(ctl, c.mode, env);
    EXPECT_EQ(f.status, c.status) << f.output;
    EXPECT_GE(f.seconds, c.atLeast);
    EXPECT_LT(f.seconds, c.below);
    if (c.status != 0) {
      EXPECT_NE(f.output.find(c.says), std::string::npos) << f.output;
    } else {
      EXPECT_EQ(f.output, "");
      EXPECT_EQ(actions(), std::vector<std::string>{"volume-up"}) << "the call did not arrive";
    }
    EXPECT_FALSE(fs::exists(launchMarker())) << "dbus-launch was run";
    fs::remove(launchMarker());
    endStandIn();
  }
}

TEST_F(CtlBus, ARunningProgramIsSentTheCallWithoutWaitingForIt) {
  const fs::path ctl = installStandIn();
  ASSERT_EQ(ctlUp(ctl, "answer").status, 0);
  const Finished f = ctlUp(ctl, "answer");
  EXPECT_EQ(f.status, 0) << f.output;
  const auto end = Clock::now() + 5s;
  while (actions().size() < 2 && Clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(actions(), (std::vector<std::string>{"volume-up", "volume-up"}));
}

TEST_F(CtlBus, TheRealProgramEndingInItsStartUpEndsTheCommandWithOne) {
  // Without a display the program takes its name, then GTK ends it in its
  // start-up, before any call is taken.
  const Finished f = ctlUp(kBuild / "bin" / "kesh-volume-ctl", "answer",
                           {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(f.status, 1) << f.output;
  EXPECT_LT(f.seconds, 8);
  EXPECT_NE(f.output.find("kesh-volume-ctl: KeshVolume"), std::string::npos) << f.output;
  EXPECT_FALSE(fs::exists(launchMarker())) << "dbus-launch was run";
}

}  // namespace
}  // namespace kesh
