#include "hud/gio_hud_link.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "desktop/gobject_ptr.h"
#include "desktop/main_context.h"
#include "hud/glib_frame_socket.h"

namespace kesh {

namespace {

using desktop::GObjectPtr;
namespace wire = hud_wire;

// How much the HUD's processes step back when the machine is busy. The
// scenes animate for as long as the panel shows, and WebKit may draw them in
// software: at an equal share, on a two-core machine, that starved the
// desktop's own key handling while a volume key was held (on GNOME one
// command per key repeat queued up in gsd-media-keys, and steps kept coming
// for a second after the release). The volume itself is set by the program,
// which keeps its priority; a busy machine only makes the drawing slower.
constexpr int kHudNice = 10;
constexpr char kHudNiceText[] = "10";  // as /proc/self/autogroup takes it

// Runs in the child between fork and exec, so only async-signal-safe calls.
// The helper must not outlive the program, even when the program is killed
// outright. It leads a session (and so a process group) of its own, which
// WebKit's processes join: one signal ends a hung helper together with a page
// that may be hung as well, and where the kernel groups scheduling by session
// (autogroup) the nice value below counts against the rest of the desktop,
// not only against the program.
void childSetup(gpointer) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  setsid();
  setpriority(PRIO_PROCESS, 0, kHudNice);
  // Absent where the kernel has no autogroups; then the nice value above is
  // what counts.
  if (const int fd = open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC); fd >= 0) {
    (void)!write(fd, kHudNiceText, sizeof kHudNiceText - 1);
    close(fd);
  }
}

class GioHudLink final : public HudLink {
 public:
  GioHudLink(const std::filesystem::path& helper, HudLinkEvents events)
      : events_(std::move(events)), cancel_(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      failLater("cannot make the connection");
      return;
    }
    auto launcher =
        GObjectPtr<GSubprocessLauncher>::adopt(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
    g_subprocess_launcher_take_fd(launcher.get(), fds[1], 3);  // closed in this process
    g_subprocess_launcher_set_child_setup(launcher.get(), childSetup, nullptr, nullptr);
    GError* raw = nullptr;
    process_ = GObjectPtr<GSubprocess>::adopt(g_subprocess_launcher_spawn(
        launcher.get(), &raw, helper.c_str(), "--fd=3", static_cast<const char*>(nullptr)));
    desktop::GErrorPtr error(raw);
    if (!process_) {
      close(fds[0]);
      failLater("cannot start " + helper.string() + ": " + (error ? error->message : "?"));
      return;
    }
    socket_ = std::make_unique<GLibFrameSocket>(
        fds[0], wire::kMaxFromHelperBytes,
        GLibFrameSocket::Events{[this](std::string payload) { received(payload); },
                                [this](const std::string& why, bool refused) {
                                  finish(refused ? HelperEnd::refused : HelperEnd::exited, why);
                                }});
    if (const char* id = g_subprocess_get_identifier(process_.get())) group_ = std::atoi(id);
    g_subprocess_wait_async(process_.get(), cancel_.get(), &GioHudLink::exited, this);
  }

  ~GioHudLink() override {
    // Nothing is reported from here on; a late exit only reaps the process.
    g_cancellable_cancel(cancel_.get());
    socket_.reset();
    // The helper also ends by itself when its connection closes; the signal
    // covers a helper that is not reading, and its WebKit processes.
    if (!ended_) signalGroup(SIGTERM);
  }

  void send(const wire::ToHelper& message) override {
    if (socket_ && !ended_) socket_->send(wire::encode(message));
  }

  void kill() override {
    if (ended_) return;
    killRequested_ = true;
    signalGroup(SIGKILL);
  }

 private:
  void received(const std::string& payload) {
    auto message = wire::decodeFromHelper(payload);
    if (!message) {
      // The helper is not trusted beyond the types it may send.
      finish(HelperEnd::refused, wire::describe(message.error()));
      return;
    }
    if (events_.message) events_.message(*message);
  }

  static void exited(GObject* source, GAsyncResult* result, gpointer self) {
    GError* raw = nullptr;
    const gboolean done = g_subprocess_wait_finish(G_SUBPROCESS(source), result, &raw);
    desktop::GErrorPtr error(raw);
    if (!done && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto* link = static_cast<GioHudLink*>(self);
    GSubprocess* p = G_SUBPROCESS(source);
    std::string how = "it ended";
    if (g_subprocess_get_if_signaled(p))
      how = "it was killed by signal " + std::to_string(g_subprocess_get_term_sig(p));
    else if (g_subprocess_get_if_exited(p))
      how = "it exited with status " + std::to_string(g_subprocess_get_exit_status(p));
    link->finish(HelperEnd::exited, how);
  }

  // The first end is reported; the process is made sure to be gone.
  void finish(HelperEnd end, const std::string& detail) {
    if (ended_) return;
    ended_ = true;
    // Whatever is left of the helper's group (a page it leaves behind) goes too.
    signalGroup(SIGKILL);
    if (killRequested_) end = HelperEnd::killed;
    // Moved out first: the handler may destroy this link.
    auto ended = std::move(events_.ended);
    events_.message = nullptr;
    if (ended) ended(end, detail);
  }

  // The group's number stays taken while any member lives, so it names no
  // stranger: signalled only until the end is known, or at that moment.
  void signalGroup(int signal) {
    if (group_ > 0) ::kill(-group_, signal);
  }

  void failLater(std::string why) {
    pendingFailure_ =
        desktop::addIdle([this, why = std::move(why)] { finish(HelperEnd::exited, why); });
  }

  HudLinkEvents events_;
  GObjectPtr<GCancellable> cancel_;
  GObjectPtr<GSubprocess> process_;
  std::unique_ptr<GLibFrameSocket> socket_;
  desktop::Source pendingFailure_;
  pid_t group_ = 0;
  bool ended_ = false;
  bool killRequested_ = false;
};

}  // namespace

HudLinkFactory makeGioHudLinkFactory(std::filesystem::path helper) {
  return [helper = std::move(helper)](HudLinkEvents events) -> std::unique_ptr<HudLink> {
    return std::make_unique<GioHudLink>(helper, std::move(events));
  };
}

std::filesystem::path hudHelperPath(const std::filesystem::path& prefix) {
  return prefix / "libexec" / "kesh-volume" / "kesh-volume-hud";
}

}  // namespace kesh
