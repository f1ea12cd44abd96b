// The test's end of the inspection channel of the test build of the HUD
// process (tests/support/inspectable_hud_helper.cpp): the test listens on a
// unix socket whose path it puts in the environment, every helper started
// from then on connects to it, and the test reads the page and the panel's X
// window through the helper that connected last. Answers are awaited while
// this thread's default main context runs, so the controller in the test
// process keeps running meanwhile.
//
// The wire: frames as on the HUD connection (hud_wire::frame), each one JSON
// object. Helper to test: {"hello": {"pid", "memoryLimitMB"}} once, then
// {"id", "value"} (the script's value as text, "" when it failed) or
// {"id", "xid"} (0 while the panel has no window). Test to helper:
// {"id", "eval": script} or {"id", "xid": true}.
#pragma once

#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "desktop/main_context.h"
#include "hud/glib_frame_socket.h"
#include "support/session_support.h"

namespace kesh::test {

// Where the helper finds the test's socket.
inline constexpr const char kHudInspectVariable[] = "KESH_TEST_HUD_INSPECT";
// The largest inspection frame either side reads.
inline constexpr std::size_t kHudInspectMaxFrame = 1u << 20;

// A unix stream socket listening at `path` (replaced if present); -1 with the
// reason on stderr when it cannot be had.
inline int listenAt(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "socket path too long: %s\n", path.c_str());
    return -1;
  }
  std::strcpy(address.sun_path, path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 8) != 0) {
    std::perror(("listen at " + path.string()).c_str());
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Runs `ready` on this thread's default main context whenever `fd` is
// readable, until it returns false or the Source goes.
inline desktop::Source watchReadable(int fd, std::function<bool()> ready) {
  using Handler = std::function<bool()>;
  GSource* raw = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP));
  desktop::Source source(raw);
  g_source_set_callback(
      raw, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
        return (*static_cast<Handler*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      }),
      std::make_unique<Handler>(std::move(ready)).release(),
      [](gpointer data) { std::unique_ptr<Handler>(static_cast<Handler*>(data)); });
  g_source_attach(raw, g_main_context_get_thread_default());
  return source;
}

class HudInspector {
 public:
  // Listens at `path` and names it in the environment, for the helpers
  // started from now on.
  explicit HudInspector(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = listenAt(path_);
    if (fd_ < 0) return;
    setenv(kHudInspectVariable, path_.c_str(), 1);
    accepting_ = watchReadable(fd_, [this] {
      accept();
      return true;
    });
  }
  ~HudInspector() {
    accepting_.cancel();
    helpers_.clear();
    if (fd_ >= 0) close(fd_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    unsetenv(kHudInspectVariable);
  }
  HudInspector(const HudInspector&) = delete;
  HudInspector& operator=(const HudInspector&) = delete;

  bool listening() const { return fd_ >= 0; }

  // The helper that introduced itself last and is still connected; 0 when none.
  pid_t helperPid() const {
    const Helper* h = current();
    return h ? h->pid : 0;
  }
  // The view's memory limit, as the helper reported it; 0 before any helper.
  unsigned memoryLimitMB() const { return memoryLimitMB_; }

  // Waits, running the main context, until a helper other than `other` is
  // connected.
  bool waitForHelper(double seconds, pid_t other = 0) {
    return pumpUntil(
        [&] {
          const pid_t pid = helperPid();
          return pid != 0 && pid != other;
        },
        seconds);
  }

  // The value of `script` in the current helper's page, as text; "" when no
  // helper is connected, the script failed, or no answer came in 5 s.
  std::string eval(const std::string& script) {
    const auto answer = ask({{"eval", script}});
    return answer && (*answer)["value"].is_string() ? (*answer)["value"].get<std::string>() : "";
  }
  // The X window of the current helper's panel; 0 when it has none (yet).
  unsigned long panelXid() {
    const auto answer = ask({{"xid", true}});
    return answer && (*answer)["xid"].is_number_unsigned() ? (*answer)["xid"].get<unsigned long>()
                                                           : 0;
  }

 private:
  struct Helper {
    std::unique_ptr<GLibFrameSocket> socket;
    pid_t pid = 0;
    std::uint64_t introduced = 0;  // order of the hellos; 0 before its hello
  };

  const Helper* current() const {
    const Helper* latest = nullptr;
    for (const auto& h : helpers_)
      if (h->introduced && h->socket->open() && (!latest || h->introduced > latest->introduced))
        latest = h.get();
    return latest;
  }

  void accept() {
    for (;;) {
      const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      auto helper = std::make_unique<Helper>();
      Helper* h = helper.get();
      helper->socket = std::make_unique<GLibFrameSocket>(
          fd, kHudInspectMaxFrame,
          GLibFrameSocket::Events{[this, h](std::string payload) { received(*h, payload); },
                                  [this, h](const std::string&, bool) { gone(h); }});
      helpers_.push_back(std::move(helper));
    }
  }

  void received(Helper& helper, const std::string& payload) {
    auto message = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object()) return;
    if (message.contains("hello")) {
      const auto& hello = message["hello"];
      helper.pid = hello.value("pid", 0);
      memoryLimitMB_ = hello.value("memoryLimitMB", 0u);
      helper.introduced = ++introductions_;
      return;
    }
    if (!message["id"].is_number_unsigned()) return;
    const auto id = message["id"].get<std::uint64_t>();
    answers_[id] = std::move(message);
  }

  // Called from inside the helper's own socket, which may be destroyed there.
  void gone(Helper* helper) {
    helpers_.remove_if([helper](const auto& h) { return h.get() == helper; });
  }

  std::optional<nlohmann::json> ask(nlohmann::json request) {
    const Helper* helper = current();
    if (!helper) return std::nullopt;
    const pid_t pid = helper->pid;
    const std::uint64_t id = ++nextId_;
    request["id"] = id;
    helper->socket->send(request.dump());
    pumpUntil([&] { return answers_.contains(id) || helperPid() != pid; }, 5);
    auto node = answers_.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  }

  std::filesystem::path path_;
  int fd_ = -1;
  desktop::Source accepting_;
  std::list<std::unique_ptr<Helper>> helpers_;
  std::map<std::uint64_t, nlohmann::json> answers_;
  std::uint64_t introductions_ = 0;
  std::uint64_t nextId_ = 0;
  unsigned memoryLimitMB_ = 0;
};

}  // namespace kesh::test
