// A second launch of the program to its welcome window mapped again: the time
// from spawning the second kesh-volume until the running program's window is
// viewable, after the window was closed each time (Alt+F4 through the window
// manager). Median and 95th percentile over the runs.
//
//   tests/harness/headless-session --compositor --wm -- build/bench/app/kesh_bench_welcome_reopen
//   20
#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/stats.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Returns what the shell command prints to standard output. Reading goes on until the command
// closes its end, and pclose then waits for it to exit; the exit status is dropped. If popen
// fails, the result is an empty string.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  std::string out;
  char buf[256];
  while (pipe && fgets(buf, sizeof buf, pipe.get())) out += buf;
  return out;
}

// The argv entries point into args, so nothing is copied. posix_spawn does not search PATH, so the
// first argument has to be a path. The child inherits this process's environment.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  return pid;
}

// Asks the server on each call. IsViewable also needs every ancestor mapped. The window must still
// exist: Xlib's default error handler ends the process on a bad window id.
bool viewable(Display* dpy, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string exe = KESH_BUILD_DIR "/bin/kesh-volume";
  const auto home = std::filesystem::temp_directory_path() / "kesh-bench-welcome";
  std::filesystem::create_directories(home);
  // Set before the first spawn, so both launches share these folders instead of the user's.
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);

  std::unique_ptr<Display, decltype(&XCloseDisplay)> dpy(XOpenDisplay(nullptr), &XCloseDisplay);
  if (!dpy) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  const pid_t program = spawn({exe});
  Window window = 0;
  for (int i = 0; i < 200 && !window; ++i) {
    // No match prints nothing, which strtoul turns into 0, so the search goes on: 200 tries with
    // 100 ms pauses, at least 20 s.
    window = std::strtoul(
        run("xdotool search --onlyvisible --name '^柯什音量 · 设置与使用$' 2>/dev/null | head -n1")
            .c_str(),
        nullptr, 10);
    if (!window) std::this_thread::sleep_for(100ms);
  }
  if (!window) {
    std::fprintf(stderr, "the welcome window never came up\n");
    kill(program, SIGTERM);
    return 1;
  }

  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    // --sync waits for the window to become active, so that Alt+F4 reaches it.
    run("xdotool windowactivate --sync " + std::to_string(window) + " key alt+F4");
    while (viewable(dpy.get(), window)) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(200ms);
    // Taken before the spawn, so process start-up counts.
    const auto start = Clock::now();
    const pid_t second = spawn({exe});
    while (!viewable(dpy.get(), window) && Clock::now() - start < 10s)
      std::this_thread::sleep_for(500us);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    int status = 0;
    // Waits for the second launch to exit before the next run begins.
    waitpid(second, &status, 0);
  }
  kesh::bench::printQuantiles("second launch to window", ms, "ms");
  kill(program, SIGTERM);
  int status = 0;
  waitpid(program, &status, 0);
  return 0;
}
