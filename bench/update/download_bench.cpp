// A release archive (200 MB by default) from the loopback HTTPS server of the
// update tests, two ways in one run, rounds alternating:
//   - ReleaseDownload: size bound, SHA-256 while streaming, fsync, final name;
//     timed until its completion has reached the main loop;
//   - `curl -o FILE URL && sha256sum FILE` as subprocesses, trusting the same
//     test certificate authority (and, for scale, `curl -o /dev/null` alone).
// Reported: each way's median time and throughput, and the ratio of
// ReleaseDownload's throughput to curl+sha256sum's. While ReleaseDownload runs,
// a 10 ms GLib timer measures how late the main loop gets, with every progress
// report moved to the main loop (g_main_context_invoke) as a window does; the
// same timer on an idle main loop gives the machine's floor, and during
// curl+sha256sum the share of the transfer itself (the server runs niced, as
// the stand-in for a remote host). Each lateness is also given less the main
// thread's run-queue wait since the tick before: what is left is the loop's own.
//
// The server binds 127.0.0.1:443, so it runs as root in the test session:
//   tests/harness/headless-session -- build/bench/update/kesh_bench_update_download [rounds] [MB]
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_support.h"
#include "common/stats.h"
#include "support/loopback_https_server.h"
#include "update/release_download.h"

namespace {

namespace fs = std::filesystem;
using kesh::bench::Clock;
using namespace std::chrono_literals;

constexpr const char* kPath = "/kesh-volume/releases/KeshVolume-0.3.0-linux-x86_64.tar.gz";

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
std::string output(const std::string& command) {
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  std::string out;
  char buf[256];
  while (pipe && fgets(buf, sizeof buf, pipe.get())) out += buf;
  return out;
}
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The main loop's side: a 10 ms timer that records its largest lateness, the
// latest progress as a window would show it, and the completion.
struct MainSide {
  GMainLoop* loop = nullptr;
  gint64 expected = 0;
  std::vector<double> lateMs;  // one per tick
  // The same less the time the main thread spent waiting for a processor
  // since the tick before (the scheduler's run-queue wait in schedstat): what
  // is left is the loop itself being busy or blocked.
  std::vector<double> ownLateMs;
  int schedstat = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  std::int64_t lastWaitNs = 0;
  std::atomic<std::int64_t> received{0};
  std::int64_t total = 0;
  char shown[64] = "";
  int progressUpdates = 0;
  std::mutex mutex;
  std::optional<kesh::Expected<fs::path, kesh::DownloadError>> result;

  static gboolean tick(gpointer data) {
    auto* self = static_cast<MainSide*>(data);
    const gint64 now = g_get_monotonic_time();
    const std::int64_t waitNs = self->runQueueWaitNs();
    if (self->expected) {
      const double late = (now - self->expected) / 1000.0;
      self->lateMs.push_back(late);
      self->ownLateMs.push_back(std::max(0.0, late - (waitNs - self->lastWaitNs) / 1e6));
    }
    self->lastWaitNs = waitNs;
    self->expected = now + 10000;
    return G_SOURCE_CONTINUE;
  }
  void showProgress() {
    ++progressUpdates;
    std::snprintf(shown, sizeof shown, "%.1f MB of %.1f MB", received.load() / 1e6, total / 1e6);
  }
  void finish() { g_main_loop_quit(loop); }
  std::int64_t runQueueWaitNs() const {
    char text[128] = "";
    const ssize_t n = pread(schedstat, text, sizeof text - 1, 0);
    long long running = 0, waiting = 0;
    if (n <= 0 || std::sscanf(text, "%lld %lld", &running, &waiting) != 2) return 0;
    return waiting;
  }
  ~MainSide() {
    if (schedstat >= 0) close(schedstat);
  }
};

// Runs the main loop with the timer until what `start` began calls finish();
// returns the timer's lateness samples.
std::vector<double> runMainLoop(MainSide& side, const std::function<void()>& start) {
  std::unique_ptr<GMainLoop, kesh::bench::LoopUnref> loop(g_main_loop_new(nullptr, FALSE));
  side.loop = loop.get();
  side.expected = 0;
  side.lateMs.clear();
  side.ownLateMs.clear();
  const guint timer = g_timeout_add(10, &MainSide::tick, &side);
  start();
  g_main_loop_run(loop.get());
  g_source_remove(timer);
  return side.lateMs;
}

// The main loop with nothing else for `span`: the floor the machine sets.
std::vector<double> idleMainLoop(MainSide& side, Clock::duration span) {
  return runMainLoop(side, [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
    g_timeout_add(
        static_cast<guint>(ms),
        [](gpointer data) {
          static_cast<MainSide*>(data)->finish();
          return G_SOURCE_REMOVE;
        },
        &side);
  });
}

double maxOf(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::int64_t megabytes = argc > 2 ? std::atoll(argv[2]) : 200;
  const std::int64_t size = megabytes * 1000 * 1000;

  char pattern[] = "/var/tmp/kesh-download-bench.XXXXXX";
  if (!mkdtemp(pattern)) return std::perror("mkdtemp"), 1;
  const fs::path dir = pattern;
  const fs::path out = dir / "out";
  fs::create_directory(out);
  // The server stands in for a remote host, so it yields the processor to
  // everything measured here.
  kesh::test::LoopbackHttpsServer server(dir, std::chrono::seconds(150), true);
  if (!server.running()) return std::fprintf(stderr, "%s\n", server.error().c_str()), 1;

  {  // Random bytes: nothing on the way can make them smaller.
    std::ofstream archive(dir / "archive", std::ios::binary);
    std::mt19937_64 random(1);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::int64_t left = size; left > 0;) {
      for (auto& word : block) word = random();
      const auto n = std::min<std::int64_t>(left, block.size() * 8);
      archive.write(reinterpret_cast<const char*>(block.data()), n);
      left -= n;
    }
  }
  const std::string digest = output("sha256sum " + (dir / "archive").string()).substr(0, 64);
  server.answer({{"mode", "routes"},
                 {"routes",
                  {{kPath,
                    {{"mode", "body"},
                     {"body", (dir / "archive").string()},
                     {"type", "application/gzip"}}}}}});

  const std::string url = std::string("https://127.0.0.1") + kPath;
  const std::string curl = "curl -sS --fail --proto =https --cacert " + server.caFile().string();
  const fs::path curlFile = out / "curl.tar.gz";

  MainSide side;
  side.total = size;
  std::vector<double> ours, curlSha, curlAlone, lateDownload, lateIdle, lateCurlSha, ownDownload;
  bool failed = false;
  for (int round = 0; round < rounds && !failed; ++round) {
    // ReleaseDownload, driven as the update window drives it.
    side.result.reset();
    side.progressUpdates = 0;
    std::unique_ptr<kesh::ReleaseDownload> download;
    Clock::time_point start;
    const std::vector<double> late = runMainLoop(side, [&] {
      start = Clock::now();
      download = std::make_unique<kesh::ReleaseDownload>(
          kesh::DownloadRequest{url, digest, size, out},
          [&side](std::int64_t received, std::int64_t) {
            side.received = received;
            kesh::bench::invokeOnMain<&MainSide::showProgress>(&side);
          },
          [&side](kesh::Expected<fs::path, kesh::DownloadError> result) {
            {
              std::lock_guard lock(side.mutex);
              side.result = std::move(result);
            }
            kesh::bench::invokeOnMain<&MainSide::finish>(&side);
          },
          kesh::TransferLimits{15s, 600s});
    });
    const Clock::duration took = Clock::now() - start;
    download.reset();
    {
      std::lock_guard lock(side.mutex);
      if (!side.result || !side.result->has_value()) {
        std::fprintf(stderr, "ReleaseDownload failed: %s\n",
                     side.result ? side.result->error().message.c_str() : "no result");
        failed = true;
        break;
      }
      fs::remove(**side.result);
    }
    ours.push_back(seconds(took));
    lateDownload.insert(lateDownload.end(), late.begin(), late.end());
    const std::vector<double> own = side.ownLateMs;
    ownDownload.insert(ownDownload.end(), own.begin(), own.end());
    const std::vector<double> idle = idleMainLoop(side, took);
    lateIdle.insert(lateIdle.end(), idle.begin(), idle.end());

    // curl into a file, then sha256sum of it, waited for on another thread
    // while the main loop runs the same timer.
    std::string sum;
    std::jthread waiter;
    const std::vector<double> lateCurl = runMainLoop(side, [&] {
      start = Clock::now();
      waiter = std::jthread([&] {
        sum = output(curl + " -o " + curlFile.string() + " " + url + " && sha256sum " +
                     curlFile.string());
        curlSha.push_back(seconds(Clock::now() - start));
        kesh::bench::invokeOnMain<&MainSide::finish>(&side);
      });
    });
    waiter.join();
    lateCurlSha.insert(lateCurlSha.end(), lateCurl.begin(), lateCurl.end());
    fs::remove(curlFile);
    if (sum.substr(0, 64) != digest) {
      std::fprintf(stderr, "curl+sha256sum: digest %s\n", sum.c_str());
      failed = true;
    }

    // The transfer alone, for scale.
    start = Clock::now();
    if (run(curl + " -o /dev/null " + url) != 0) failed = true;
    curlAlone.push_back(seconds(Clock::now() - start));

    std::printf(
        "round %d: ReleaseDownload %.3f s (%d progress updates on the main loop; timer late by "
        "up to %.1f ms (%.1f ms not waiting for a processor), %.1f ms idle, %.1f ms during "
        "curl+sha256sum)   curl+sha256sum %.3f s   "
        "curl alone %.3f s\n",
        round + 1, ours.back(), side.progressUpdates, maxOf(late), maxOf(own), maxOf(idle),
        maxOf(lateCurl), curlSha.back(), curlAlone.back());
  }

  fs::remove_all(dir);
  if (failed) return 1;

  const double mb = size / 1e6;
  const double o = median(ours), c = median(curlSha), a = median(curlAlone);
  std::printf("\n%lld MB, %d rounds, medians:\n", static_cast<long long>(megabytes), rounds);
  std::printf("  ReleaseDownload (digest, fsync)  %7.3f s  %7.1f MB/s\n", o, mb / o);
  std::printf("  curl -o + sha256sum              %7.3f s  %7.1f MB/s\n", c, mb / c);
  std::printf("  curl -o /dev/null                %7.3f s  %7.1f MB/s\n", a, mb / a);
  std::printf("  throughput ratio ReleaseDownload / (curl + sha256sum): %.2f (target >= 0.8)\n",
              c / o);
  std::printf("  lateness of a 10 ms timer on the main loop (target: largest <= 5 ms):\n");
  kesh::bench::printQuantiles("    during ReleaseDownload", lateDownload, "ms");
  kesh::bench::printQuantiles("      less run-queue waits", ownDownload, "ms");
  kesh::bench::printQuantiles("    during curl + sha256sum", lateCurlSha, "ms");
  kesh::bench::printQuantiles("    idle, as long", lateIdle, "ms");
  return 0;
}
