/*
 * Runs a framed connection over a file descriptor from GLib sources on the thread-default main
 * context. Incoming bytes go from readable through the frame reader to the frame handler. Outgoing
 * frames join one buffer, which flush writes as far as the socket takes it and writable finishes
 * later. Failures on both paths meet in end, which closes the descriptor and then reports.
 */
#include "hud/glib_frame_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace kesh {

namespace {

using Handler = std::function<bool()>;

gboolean runHandler(gint, GIOCondition, gpointer data) {
  return (*static_cast<Handler*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}
void freeHandler(gpointer data) { std::unique_ptr<Handler>(static_cast<Handler*>(data)); }

desktop::Source watchFd(int fd, GIOCondition condition, Handler handler) {
  GSource* raw = g_unix_fd_source_new(fd, condition);
  desktop::Source source(raw);
  // GLib's documented way to give a typed callback to a source.
  g_source_set_callback(raw, G_SOURCE_FUNC(runHandler),
                        std::make_unique<Handler>(std::move(handler)).release(), freeHandler);
  g_source_attach(raw, g_main_context_get_thread_default());
  return source;
}

// Past this much unsent, the peer is not reading: the connection is ended
// rather than growing without bound.
constexpr std::size_t kMaxQueued = 2 * hud_wire::kMaxToHelperBytes;

}  // namespace

GLibFrameSocket::GLibFrameSocket(int fd, std::size_t maxFrame, Events events)
    : fd_(fd), reader_(maxFrame), events_(std::move(events)) {
  // The loops in readable and flush run until EAGAIN; on a blocking descriptor they would stall
  // the main context.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  // A copy inherited by a program executed later would keep the connection open after this side
  // closes it.
  fcntl(fd_, F_SETFD, FD_CLOEXEC);
  in_ = watchFd(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                [this] { return readable(); });
}

GLibFrameSocket::~GLibFrameSocket() {
  *alive_ = false;
  in_.cancel();
  outSource_.cancel();
  if (fd_ >= 0) close(fd_);
}

void GLibFrameSocket::send(std::string_view payload) {
  if (fd_ < 0) return;
  out_ += hud_wire::frame(payload);
  if (queued() > kMaxQueued) {
    end("the other side stopped reading");
    return;
  }
  // With a writable watch active the socket was already full, so the frame waits behind the older
  // bytes.
  if (!outSource_.active()) flush();
}

GLibFrameSocket::Flush GLibFrameSocket::flush() {
  while (sent_ < out_.size()) {
    const ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
    if (n > 0) {
      // A send may take part of the buffer: of 10 bytes with 4 taken, sent_ becomes 4, queued()
      // gives 6 and the next pass starts at offset 4.
      sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!outSource_.active()) outSource_ = watchFd(fd_, G_IO_OUT, [this] { return writable(); });
      return Flush::pending;
    }
    end(std::string("cannot send: ") + std::strerror(errno));
    return Flush::ended;  // this object may be gone
  }
  out_.clear();
  sent_ = 0;
  return Flush::done;
}

bool GLibFrameSocket::writable() {
  switch (flush()) {
    case Flush::pending:
      return true;
    case Flush::done:
      outSource_.release();  // the source removes itself on return
      return false;
    case Flush::ended:
      break;
  }
  return false;
}

bool GLibFrameSocket::readable() {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      in_.release();  // removed by returning false
      end(n == 0 ? "the connection closed" : std::string("cannot read: ") + std::strerror(errno));
      return false;
    }
    auto frames = reader_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!frames) {
      in_.release();
      end(hud_wire::describe(frames.error()), /*refused=*/true);
      return false;
    }
    // The frame handler may destroy this object, which expires this local weak pointer; it is
    // tested before fd_, which would be gone too. If the handler merely ended the connection, fd_
    // is -1 and the remaining frames are dropped.
    const std::weak_ptr<bool> alive = alive_;
    for (auto& payload : *frames) {
      events_.frame(std::move(payload));
      if (alive.expired() || fd_ < 0) return false;
    }
  }
}

void GLibFrameSocket::end(const std::string& why, bool refused) {
  if (fd_ < 0) return;
  in_.cancel();
  outSource_.cancel();
  // fd_ is -1 before the handler runs, so open() is already false there and a nested send or end
  // returns at once.
  close(std::exchange(fd_, -1));
  // Moved out first: the handler may destroy this object.
  auto closed = std::move(events_.closed);
  if (closed) closed(why, refused);
}

}  // namespace kesh
