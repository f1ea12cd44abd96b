// The real program seen from outside: start-up time, memory with the HUD
// shown, and processor time and wake-ups while the HUD is hidden. It starts
// build/bin/kesh-volume --preview (which shows the HUD once its page has said
// "ready") and watches the HUD window map on the root window. Run it inside the
// private headless session:
//
//   tests/harness/headless-session --compositor --wm -- build/bench/app/kesh_bench_app_process MODE
//
//   start [starts]   spawn -> HUD window mapped, median over `starts` (default
//                    10) after one uncounted start; an upper bound of spawn ->
//                    first "ready", which comes just before the map. Each start
//                    waits until the previous instance and its children are
//                    gone (the program is single-instance on the session bus).
//   memory           PSS (/proc/PID/smaps_rollup) of the program and all its
//                    descendants (the WebKit processes), 3 s after the HUD
//                    mapped, summed and per process. The program inherits the
//                    environment, so variants are measured as
//                    `env WEBKIT_DISABLE_COMPOSITING_MODE=1 ... MODE` (see
//                    bench/app/memory_variants.sh).
//   idle [seconds] [settle]
//                    after the HUD has shown and hidden again (and `settle`
//                    seconds more, default 2),
//                    processor time and context switches of every process and
//                    thread of the program over `seconds` (default 60).
//                    Processor time is from /proc/PID/task/TID/schedstat
//                    (nanoseconds; /proc/PID/stat counts in 10 ms ticks);
//                    voluntary switches are the wake-ups of a sleeping thread.
//   asleep [seconds] [delay]
//                    the page's sleep: the program runs with HudSleepSeconds =
//                    `delay` (default 5) in a private defaults store
//                    ($KESH_TEST_SESSION_DIR/bench-config). PSS of all processes
//                    3 s after the HUD mapped (awake), then once the HUD has
//                    hidden and the WebKit processes (the program's children,
//                    by PID) have ended, 15 s later (asleep); then processor
//                    time and wake-ups of every thread over `seconds` (default
//                    60) asleep, as in idle.
//
//                    For example (one command line):
//                    tests/harness/headless-session --compositor --wm --
//                        build/bench/app/kesh_bench_app_process asleep 60 5
#include "common/map_watch.h"
#include "common/stats.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kesh::bench::Clock;
using namespace std::chrono_literals;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string loadAverage() {
  std::istringstream in(readFile("/proc/loadavg"));
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Fields of /proc/PID/stat after the command name, which may hold spaces.
std::vector<std::string> statFields(pid_t pid) {
  const std::string text = readFile(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream in(text.substr(close + 2));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;  // [0] state, [1] ppid, ... [11] utime, [12] stime
}

bool alive(pid_t pid) {
  const auto f = statFields(pid);
  return !f.empty() && f[0] != "Z";
}

// `root` and every process below it.
std::vector<pid_t> processTree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto f = statFields(pid);
    if (f.size() > 1) children[std::stoi(f[1])].push_back(pid);
  }
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i)
    for (pid_t c : children[tree[i]]) tree.push_back(c);
  return tree;
}

std::string comm(const fs::path& dir) {
  std::string c = readFile(dir / "comm");
  if (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

long statusField(const std::string& status, const std::string& key) {
  const auto at = status.find(key + ":");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + key.size() + 1);
}

// The program under test, with a watch on the windows it maps.
class Program {
 public:
  Program() : watch_([this](const kesh::bench::MapWatch::Event& e) { onWindow(e); }, true) {}
  ~Program() { stop(); }

  bool watch() { return watch_.start(); }

  // Spawns the program; false if it cannot be run.
  bool spawn() {
    {
      std::lock_guard lock(mutex_);
      hud_ = 0;
      hudMapped_ = hudUnmapped_ = false;
    }
    const std::string exe = KESH_BUILD_DIR "/bin/kesh-volume";
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--preview"), nullptr};
    spawnedAt_ = Clock::now();
    if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    return true;
  }

  // Waits until the HUD window is mapped (or unmapped again); its time or none.
  std::optional<Clock::time_point> waitMapped(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return hudMapped_; })) return std::nullopt;
    return mappedAt_;
  }
  bool waitUnmapped(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return hudUnmapped_; });
  }

  // Ends the program and waits until it and its children are gone.
  void stop() {
    if (pid_ <= 0) return;
    const auto tree = processTree(pid_);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    const auto end = Clock::now() + 10s;
    for (pid_t p : tree) {
      while (alive(p) && Clock::now() < end) std::this_thread::sleep_for(10ms);
      if (alive(p)) kill(p, SIGKILL);
    }
  }

  pid_t pid() const { return pid_; }
  Clock::time_point spawnedAt() const { return spawnedAt_; }

 private:
  // The HUD: an override-redirect window of its size. (WebKit maps a small
  // override-redirect window of its own for a moment at start-up.)
  void onWindow(const kesh::bench::MapWatch::Event& e) {
    std::lock_guard lock(mutex_);
    if (e.mapped && e.overrideRedirect && e.width == kHudWidth && e.height == kHudHeight && !hud_ &&
        pid_ > 0) {
      hud_ = e.window;
      hudMapped_ = true;
      mappedAt_ = e.at;
    } else if (!e.mapped && hud_ && e.window == hud_) {
      hudUnmapped_ = true;
    } else {
      return;
    }
    changed_.notify_all();
  }

  static constexpr int kHudWidth = 348, kHudHeight = 148;
  std::mutex mutex_;
  std::condition_variable changed_;
  Window hud_ = 0;
  bool hudMapped_ = false, hudUnmapped_ = false;
  Clock::time_point mappedAt_;
  pid_t pid_ = 0;
  Clock::time_point spawnedAt_;
  kesh::bench::MapWatch watch_;  // last: its thread stops before the rest goes
};

int fail(const char* what) {
  std::fprintf(stderr, "kesh_bench_app_process: %s\n", what);
  return 1;
}

int measureStart(Program& program, int starts) {
  std::vector<double> ms;
  for (int i = 0; i <= starts; ++i) {
    if (!program.spawn()) return fail("cannot start the program");
    const auto mapped = program.waitMapped(20s);
    if (!mapped) return fail("the HUD never mapped");
    const double t =
        std::chrono::duration<double, std::milli>(*mapped - program.spawnedAt()).count();
    std::printf("start %2d: %7.1f ms%s  (load %s)\n", i, t, i == 0 ? " (not counted)" : "",
                loadAverage().c_str());
    if (i > 0) ms.push_back(t);
    program.stop();
  }
  kesh::bench::printQuantiles("spawn -> HUD mapped", ms, "ms");
  return 0;
}

// PSS and private memory (USS: what only that process maps) in kB. PSS
// shares library pages among all processes mapping them, so it falls while
// other WebKit programs run on the machine; the private figure does not.
struct Footprint {
  long pss = 0, uss = 0;
  long isolated = 0;  // PSS if nothing else mapped WebKit's and Mesa's libraries
};

// Libraries that only WebKit and Mesa's software rasteriser load here.
bool webkitLibrary(const std::string& path) {
  for (const char* name : {"libwebkit2gtk", "libjavascriptcoregtk", "libLLVM", "/dri/", "libflite"})
    if (path.find(name) != std::string::npos) return true;
  return false;
}

// How much the PSS of `tree` (kB) rises if no process outside it maps the
// libraries above: on this shared machine other WebKit programs map them too
// and take a share of their pages (and Xvfb maps Mesa's for its GLX). Exact,
// from the page frames (as root): each resident frame of those mappings
// counts whole, once.
long isolatedExtraKB(const std::vector<pid_t>& tree) {
  const long page = sysconf(_SC_PAGESIZE);
  std::unordered_map<uint64_t, int> inTree;  // frame -> mappings of it in the tree
  for (pid_t p : tree) {
    const fs::path dir = fs::path("/proc") / std::to_string(p);
    const int pagemap = open((dir / "pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) continue;
    std::istringstream maps(readFile(dir / "maps"));
    for (std::string line; std::getline(maps, line);) {
      const auto slash = line.find('/');
      if (slash == std::string::npos || !webkitLibrary(line.substr(slash))) continue;
      const uint64_t start = std::stoull(line, nullptr, 16);
      const uint64_t end = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
      std::vector<uint64_t> entries((end - start) / page);
      const ssize_t got = pread(pagemap, entries.data(), entries.size() * 8, start / page * 8);
      for (ssize_t i = 0; i < got / 8; ++i)
        if (entries[i] >> 63) ++inTree[entries[i] & ((uint64_t{1} << 55) - 1)];
    }
    close(pagemap);
  }
  const int counts = open("/proc/kpagecount", O_RDONLY | O_CLOEXEC);
  if (counts < 0) return 0;
  double shareNow = 0;  // the tree's share of those frames today, in pages
  for (const auto& [frame, mapped] : inTree) {
    uint64_t all = 0;
    if (pread(counts, &all, 8, frame * 8) == 8 && all > 0)
      shareNow += std::min(1.0, static_cast<double>(mapped) / static_cast<double>(all));
  }
  close(counts);
  return static_cast<long>((static_cast<double>(inTree.size()) - shareNow) * page / 1024);
}

// Prints the PSS of `root` and its descendants, per process; the totals.
Footprint printPss(pid_t root) {
  Footprint total;
  const std::vector<pid_t> tree = processTree(root);
  for (pid_t p : tree) {
    const std::string rollup = readFile(fs::path("/proc") / std::to_string(p) / "smaps_rollup");
    const long pss = statusField(rollup, "Pss"), rss = statusField(rollup, "Rss");
    const long uss = statusField(rollup, "Private_Clean") + statusField(rollup, "Private_Dirty");
    total.pss += pss;
    total.uss += uss;
    // Anonymous memory is the process's own; file-backed is mostly libraries.
    std::printf(
        "  %-7d %-16s PSS %6.1f MB (anon %6.1f, file %6.1f, shmem %5.1f)  private %6.1f MB  "
        "RSS %6.1f MB\n",
        p, comm(fs::path("/proc") / std::to_string(p)).c_str(), pss / 1024.0,
        statusField(rollup, "Pss_Anon") / 1024.0, statusField(rollup, "Pss_File") / 1024.0,
        statusField(rollup, "Pss_Shmem") / 1024.0, uss / 1024.0, rss / 1024.0);
  }
  total.isolated = total.pss + isolatedExtraKB(tree);
  return total;
}

int measureMemory(Program& program) {
  if (!program.spawn()) return fail("cannot start the program");
  if (!program.waitMapped(20s)) return fail("the HUD never mapped");
  std::this_thread::sleep_for(3s);
  const Footprint total = printPss(program.pid());
  std::printf("PSS with the HUD shown, all processes: %.1f MB, private %.1f MB  (load %s)\n",
              total.pss / 1024.0, total.uss / 1024.0, loadAverage().c_str());
  std::printf(
      "  as if nothing else (Xvfb included) mapped WebKit's and Mesa's libraries: PSS %.1f MB\n",
      total.isolated / 1024.0);
  program.stop();
  return 0;
}

struct ThreadSample {
  std::string name;
  double cpuNs = 0;
  long voluntary = 0, involuntary = 0;
};
using Snapshot = std::map<std::pair<pid_t, pid_t>, ThreadSample>;

Snapshot snapshot(pid_t root, std::map<pid_t, long>* ticks) {
  Snapshot s;
  for (pid_t p : processTree(root)) {
    const fs::path dir = fs::path("/proc") / std::to_string(p);
    const auto f = statFields(p);
    if (f.size() > 12) (*ticks)[p] = std::atol(f[11].c_str()) + std::atol(f[12].c_str());
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(dir / "task", ec)) {
      ThreadSample t;
      t.name = comm(dir) + "/" + comm(task.path());
      t.cpuNs = std::atof(readFile(task.path() / "schedstat").c_str());
      const std::string status = readFile(task.path() / "status");
      t.voluntary = statusField(status, "voluntary_ctxt_switches");
      t.involuntary = statusField(status, "nonvoluntary_ctxt_switches");
      s[{p, std::stoi(task.path().filename())}] = t;
    }
  }
  return s;
}

// Processor time and switches of every thread of `root` and its descendants
// over `seconds`, per thread and in all.
void printActivity(pid_t root, int seconds) {
  std::map<pid_t, long> ticks0, ticks1;
  const std::string load0 = loadAverage();
  const Snapshot before = snapshot(root, &ticks0);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Snapshot after = snapshot(root, &ticks1);

  std::printf("over %d s (load %s at the start, %s at the end)\n", seconds, load0.c_str(),
              loadAverage().c_str());
  std::printf("  %-7s %-7s %-40s %10s %8s %8s\n", "pid", "tid", "process/thread", "cpu us",
              "vol cs", "invol cs");
  double cpuNs = 0;
  long wakeups = 0;
  for (const auto& [id, a] : after) {
    const auto b = before.find(id);
    if (b == before.end()) {
      std::printf("  %-7d %-7d %-40s (new thread)\n", id.first, id.second, a.name.c_str());
      continue;
    }
    const double cpu = a.cpuNs - b->second.cpuNs;
    const long vol = a.voluntary - b->second.voluntary;
    const long invol = a.involuntary - b->second.involuntary;
    cpuNs += cpu;
    wakeups += vol;
    if (cpu == 0 && vol == 0 && invol == 0) continue;
    std::printf("  %-7d %-7d %-40s %10.1f %8ld %8ld\n", id.first, id.second, a.name.c_str(),
                cpu / 1000.0, vol, invol);
  }
  for (const auto& [id, b] : before)
    if (!after.count(id))
      std::printf("  %-7d %-7d %-40s (thread ended)\n", id.first, id.second, b.name.c_str());
  long tickDelta = 0;
  for (const auto& [p, t] : ticks1) tickDelta += t - (ticks0.count(p) ? ticks0[p] : 0);
  std::printf("threads without any activity: %zu of %zu\n",
              static_cast<size_t>(std::count_if(after.begin(), after.end(),
                                                [&](const auto& e) {
                                                  const auto b = before.find(e.first);
                                                  return b != before.end() &&
                                                         b->second.cpuNs == e.second.cpuNs &&
                                                         b->second.voluntary == e.second.voluntary;
                                                })),
              after.size());
  std::printf(
      "total: %.3f ms processor time (schedstat), %ld ticks of %ld Hz (stat), "
      "%ld voluntary switches\n",
      cpuNs / 1e6, tickDelta, sysconf(_SC_CLK_TCK), wakeups);
  std::printf("per minute: %.3f ms processor time, %.1f wake-ups\n", cpuNs / 1e6 * 60 / seconds,
              wakeups * 60.0 / seconds);
}

int measureIdle(Program& program, int seconds, int settle) {
  if (!program.spawn()) return fail("cannot start the program");
  if (!program.waitMapped(20s)) return fail("the HUD never mapped");
  if (!program.waitUnmapped(20s)) return fail("the HUD never hid");
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  std::printf("HUD hidden, from %d s after it hid, ", settle);
  printActivity(program.pid(), seconds);
  program.stop();
  return 0;
}

// Awake (HUD shown) and asleep (the WebKit processes ended) memory, then the
// activity asleep.
int measureAsleep(Program& program, int seconds, int delay) {
  const char* session = std::getenv("KESH_TEST_SESSION_DIR");
  if (!session) return fail("no KESH_TEST_SESSION_DIR (run inside tests/harness/headless-session)");
  const fs::path config = fs::path(session) / "bench-config";
  fs::create_directories(config / "kesh-volume");
  std::ofstream(config / "kesh-volume" / "defaults.ini")
      << "[Defaults]\nHudSleepSeconds=" << delay << "\n";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);

  if (!program.spawn()) return fail("cannot start the program");
  if (!program.waitMapped(20s)) return fail("the HUD never mapped");
  std::this_thread::sleep_for(3s);
  std::printf("awake, HUD shown:\n");
  const Footprint awake = printPss(program.pid());
  std::printf("PSS awake (HUD shown), all processes: %.1f MB, private %.1f MB  (load %s)\n",
              awake.pss / 1024.0, awake.uss / 1024.0, loadAverage().c_str());
  std::printf(
      "  as if nothing else (Xvfb included) mapped WebKit's and Mesa's libraries: PSS %.1f MB\n",
      awake.isolated / 1024.0);

  if (!program.waitUnmapped(20s)) return fail("the HUD never hid");
  const auto hidAt = Clock::now();
  const auto webkit = processTree(program.pid());
  bool ended = false;
  while (!ended && Clock::now() - hidAt < std::chrono::seconds(delay + 30)) {
    std::this_thread::sleep_for(50ms);
    ended = std::none_of(webkit.begin() + 1, webkit.end(), alive);
  }
  if (!ended) return fail("the WebKit processes never ended");
  std::printf("the WebKit processes (%zu) ended %.1f s after the HUD hid (delay %d s)\n",
              webkit.size() - 1, std::chrono::duration<double>(Clock::now() - hidAt).count(),
              delay);
  // WebKit's memory scavenger in the program winds down over about 12 s
  // after the web context goes (a few wake-ups every 100 ms, then its thread
  // ends); the measurements start after it.
  std::this_thread::sleep_for(15s);
  std::printf("asleep:\n");
  const Footprint asleep = printPss(program.pid());
  std::printf("PSS asleep, all processes: %.1f MB, private %.1f MB  (load %s)\n",
              asleep.pss / 1024.0, asleep.uss / 1024.0, loadAverage().c_str());
  std::printf(
      "  as if nothing else (Xvfb included) mapped WebKit's and Mesa's libraries: PSS %.1f MB\n",
      asleep.isolated / 1024.0);
  std::printf("asleep, ");
  printActivity(program.pid(), seconds);
  program.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  XInitThreads();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "start" && mode != "memory" && mode != "idle" && mode != "asleep") {
    std::fprintf(stderr,
                 "usage: kesh_bench_app_process start [starts] | memory | idle [seconds] [settle]"
                 " | asleep [seconds] [delay]\n");
    return 2;
  }
  // Scenes and settings come from the session's scratch folder.
  if (const char* session = std::getenv("KESH_TEST_SESSION_DIR"))
    setenv("XDG_DATA_HOME", (fs::path(session) / "bench-data").c_str(), 1);
  Program program;
  if (!program.watch()) return fail("no X display (run inside tests/harness/headless-session)");
  const int n = argc > 2 ? std::max(1, std::atoi(argv[2])) : 0;
  if (mode == "start") return measureStart(program, n ? n : 10);
  if (mode == "memory") return measureMemory(program);
  if (mode == "asleep")
    return measureAsleep(program, n ? n : 60, argc > 3 ? std::max(1, std::atoi(argv[3])) : 5);
  const int settle = argc > 3 ? std::max(0, std::atoi(argv[3])) : 2;
  return measureIdle(program, n ? n : 60, settle);
}
