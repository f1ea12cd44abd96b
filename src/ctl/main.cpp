// kesh-volume-ctl up|down|mute [--fine]: the command that a Wayland
// compositor's key binding runs (--version and --help only answer); keys
// take|give-back hand GNOME's volume keys over and back, and wait for the
// outcome. It sends one action call to the running program and ends; when
// the program does not run, it starts it quietly first (as the login launcher
// does) and sends the call once the program is on the bus, so the first press
// after login still moves the volume. A key binding must never hang: the bus
// and the program get five seconds in all, and no bus is ever started.
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "ctl/ctl_request.h"
#include "ctl/gio_action_call.h"
#include "ctl/gio_session_bus.h"
#include "desktop/gobject_ptr.h"
#include "launcher/gio_launch.h"

namespace {

// While alive, the standard output and error are /dev/null where they are
// pipes, so that a program started meanwhile does not inherit them: whoever
// reads this command's output (`$(kesh-volume-ctl up)`, a status bar's
// script) would otherwise wait until that program ends. Files, terminals and
// the journal's socket are kept for the program's messages.
class PipesWithheld {
 public:
  PipesWithheld() {
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      struct stat st;
      if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
      const int saved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (saved >= 0 && null >= 0 && dup2(null, fd) >= 0) {
        saved_.push_back({fd, saved});
      } else if (saved >= 0) {
        close(saved);
      }
      if (null >= 0) close(null);
    }
  }
  ~PipesWithheld() {
    for (const auto& [fd, saved] : saved_) {
      dup2(saved, fd);
      close(saved);
    }
  }
  PipesWithheld(const PipesWithheld&) = delete;
  PipesWithheld& operator=(const PipesWithheld&) = delete;

 private:
  std::vector<std::pair<int, int>> saved_;
};

// How long the command waits, from its start, for the bus to connect and the
// program to run and take the call.
constexpr std::chrono::seconds kAnswerWithin{5};

// Writes `text` to the standard output; a full disk or a closed reader is
// an error, not a silent success.
bool printAll(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
    return true;
  std::fprintf(stderr, "kesh-volume-ctl: cannot write to standard output: %s\n",
               std::strerror(errno));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kesh;
  const std::int64_t startedAt = g_get_monotonic_time();
  const auto request = ctl::parseArguments(std::vector<std::string_view>(argv + 1, argv + argc));
  const std::string_view usage = ctl::usage();
  if (!request) {
    std::fprintf(stderr, "kesh-volume-ctl: %s\n%.*s", request.error().c_str(),
                 static_cast<int>(usage.size()), usage.data());
    return 2;
  }
  if (request->help) return printAll(usage) ? 0 : 1;
  if (request->version) return printAll("kesh-volume-ctl " KESH_VERSION "\n") ? 0 : 1;

  const ctl::Deadline deadline = std::chrono::steady_clock::now() + kAnswerWithin;
  const auto address = ctl::sessionBusAddress();
  if (!address) {
    std::fprintf(stderr, "kesh-volume-ctl: no session bus: %s\n", address.error().c_str());
    return 1;
  }
  const auto bus = ctl::connectSessionBus(*address, deadline);
  if (!bus) {
    std::fprintf(stderr, "kesh-volume-ctl: %s\n", bus.error().c_str());
    return 1;
  }
  const auto running = ctl::nameHasOwner(bus->get(), ctl::kBusName, deadline);
  if (!running) {
    std::fprintf(stderr, "kesh-volume-ctl: %s\n", running.error().c_str());
    return 1;
  }

  if (!*running) {
    // The program of this installation sits beside this command in bin/;
    // links to the command elsewhere are resolved first.
    desktop::GCharPtr self(g_file_read_link("/proc/self/exe", nullptr));
    const std::filesystem::path program =
        self ? std::filesystem::path(self.get()).parent_path() / "kesh-volume"
             : std::filesystem::path("kesh-volume");
    const int launched = [&] {
      PipesWithheld withheld;
      return launcher::runLaunch(program,
                                 std::chrono::milliseconds(ctl::millisecondsLeft(deadline)));
    }();
    if (launched != 0) {
      std::fprintf(stderr,
                   "kesh-volume-ctl: KeshVolume is not running, and %s did not start and take "
                   "its bus name within %lld s\n",
                   program.c_str(), static_cast<long long>(kAnswerWithin.count()));
      return 1;
    }
  }
  Expected<void, std::string> sent;
  if (request->awaitOutcome) {
    sent = ctl::runOutcomeAction(bus->get(), request->action);
  } else if (*running) {
    sent = ctl::sendActivateAction(bus->get(), request->action, startedAt);
  } else {
    // A program that has just taken its name may still end in its start-up
    // (no display, a broken installation): only its reply tells that it
    // lived to take the call.
    sent = ctl::callActivateAction(bus->get(), request->action, startedAt,
                                   ctl::millisecondsLeft(deadline));
    if (!sent)
      sent = unexpected("KeshVolume was started but did not take the request: " + sent.error());
  }
  if (!sent) {
    std::fprintf(stderr, "kesh-volume-ctl: %s\n", sent.error().c_str());
    return 1;
  }
  return 0;
}
