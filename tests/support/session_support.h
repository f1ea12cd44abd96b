// Helpers shared by the integration tests that run inside the headless session:
// shell commands, the test sink, the main loop, and the real program as a
// child process.
#pragma once

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace kesh::test {

// Runs a shell command and returns what it printed.
inline std::string run(const std::string& command) {
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  std::string out;
  char buf[512];
  while (pipe && fgets(buf, sizeof buf, pipe.get())) out += buf;
  return out;
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The default sink's first channel as a fraction of 100 %; -1 when unreadable.
inline double sinkLevel() {
  std::smatch m;
  const std::string out = run("pactl get-sink-volume @DEFAULT_SINK@");
  if (!std::regex_search(out, m, std::regex(R"(:\s*(\d+)\s*/)"))) return -1;
  return std::stod(m[1]) / 65536.0;
}
inline void setSinkPercent(int percent) {
  run("pactl set-sink-volume @DEFAULT_SINK@ " + std::to_string(percent) + "%");
  run("pactl set-sink-mute @DEFAULT_SINK@ 0");
}

// Iterates the default main context until `done` holds; false after `seconds`.
inline bool pumpUntil(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}
inline void pumpFor(double seconds) {
  pumpUntil([] { return false; }, seconds);
}

// Polls `done` without a main loop; false after `seconds`.
inline bool waitUntil(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Starts `exe` with `args` as a child process.
inline pid_t launch(const std::string& exe, const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Waits up to `seconds` for `pid` to end: its exit status, 128 when it was
// killed, -1 when it runs on.
inline int waitFor(pid_t pid, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// Whether the running program owns its application id on the session bus.
inline bool programRunning() {
  return run("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus"
             " --method org.freedesktop.DBus.NameHasOwner com.quorbel.keshvolume")
             .find("true") != std::string::npos;
}

}  // namespace kesh::test
