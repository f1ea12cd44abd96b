// One end of the HUD connection on the GLib main context: a non-blocking
// stream socket that delivers whole frames (hud_protocol's framing) up to a
// size limit, sends frames without ever blocking (a queue drains behind the
// socket), and reports once when the stream ends or is refused. Callbacks run
// on the thread that iterates the thread-default context; the object may be
// destroyed from inside any of them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/main_context.h"
#include "hud/hud_protocol.h"

namespace kesh {

class GLibFrameSocket {
 public:
  struct Events {
    std::function<void(std::string payload)> frame;
    // The peer closed or the socket failed; or, `refused`, the peer broke
    // the framing (a frame over the limit).
    std::function<void(const std::string& why, bool refused)> closed;
  };

  // Takes `fd` (a connected stream socket) over; `maxFrame` bounds what is read.
  GLibFrameSocket(int fd, std::size_t maxFrame, Events events);
  ~GLibFrameSocket();
  GLibFrameSocket(const GLibFrameSocket&) = delete;
  GLibFrameSocket& operator=(const GLibFrameSocket&) = delete;

  // Frames and queues `payload`; after the end it is dropped.
  void send(std::string_view payload);
  bool open() const { return fd_ >= 0; }
  // Bytes queued and not yet taken by the socket.
  std::size_t queued() const { return out_.size() - sent_; }

 private:
  enum class Flush { done, pending, ended };
  bool readable();
  bool writable();
  Flush flush();
  void end(const std::string& why, bool refused = false);

  int fd_ = -1;
  hud_wire::FrameReader reader_;
  Events events_;
  std::string out_;
  std::size_t sent_ = 0;
  desktop::Source in_;
  desktop::Source outSource_;
  // Tells a callback whether the object survived the handler it called.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kesh
