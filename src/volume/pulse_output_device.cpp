#include "volume/pulse_output_device.h"

#include <pulse/pulseaudio.h>

#include <cmath>
#include <cstring>
#include <optional>

namespace kesh {
namespace {

// The time one operation (a key press, a refresh) may spend on the server,
// below the 250 ms after which a key press would feel frozen.
constexpr pa_usec_t kOperationBudget = 200 * PA_USEC_PER_MSEC;

// When an operation on PipeWire starts on a fresh connection: after a pause,
// so a press after a missed change of default sink (see the header) sees the
// change, and after a while in any case, so a long burst of presses or a
// slider drag sees it too.
constexpr pa_usec_t kIdleReconnect = PA_USEC_PER_SEC;
constexpr pa_usec_t kConnectionLifetime = 5 * PA_USEC_PER_SEC;

struct LoopDeleter {
  // Freeing stops the loop thread first.
  void operator()(pa_threaded_mainloop* loop) const { pa_threaded_mainloop_free(loop); }
};
struct ContextDeleter {
  // Called with the loop locked.
  void operator()(pa_context* context) const {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
struct OperationDeleter {
  // Called with the loop locked. A request still unanswered is cancelled, so
  // its callback never reaches a reply that has left the stack.
  void operator()(pa_operation* op) const {
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
};
struct TimeEventDeleter {
  pa_mainloop_api* api;
  void operator()(pa_time_event* event) const { api->time_free(event); }
};

using OperationPtr = std::unique_ptr<pa_operation, OperationDeleter>;

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Replies land in these on libpulse's thread, with the loop locked; the
// waiting thread reads them after being signalled.
struct Timer {
  pa_threaded_mainloop* loop;
  bool expired = false;
};
struct SinkReply {
  pa_threaded_mainloop* loop;
  bool done = false;
  bool found = false;
  std::uint32_t index = PA_INVALID_INDEX;
  pa_cvolume volume{};
  bool muted = false;
};
struct SuccessReply {
  pa_threaded_mainloop* loop;
  bool done = false;
  bool success = false;
};
struct ServerReply {
  pa_threaded_mainloop* loop;
  bool done = false;
  std::optional<bool> pipewire{};  // unset when the server gave no answer
};

void onTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
  auto* timer = static_cast<Timer*>(data);
  timer->expired = true;
  pa_threaded_mainloop_signal(timer->loop, 0);
}

void onContextState(pa_context*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* reply = static_cast<SinkReply*>(data);
  if (eol != 0) {  // 1: end of the list, negative: error
    reply->done = true;
    pa_threaded_mainloop_signal(reply->loop, 0);
    return;
  }
  if (info != nullptr) {
    reply->found = true;
    reply->index = info->index;
    reply->volume = info->volume;
    reply->muted = info->mute != 0;
  }
}

void onServerInfo(pa_context*, const pa_server_info* info, void* data) {
  auto* reply = static_cast<ServerReply*>(data);
  // pipewire-pulse calls itself "PulseAudio (on PipeWire 0.3.65)", PulseAudio
  // "pulseaudio"; desktop mixers (plasma-pa) tell them apart the same way.
  if (info != nullptr) {
    reply->pipewire =
        info->server_name != nullptr && std::strstr(info->server_name, "PipeWire") != nullptr;
  }
  reply->done = true;
  pa_threaded_mainloop_signal(reply->loop, 0);
}

void onSuccess(pa_context*, int success, void* data) {
  auto* reply = static_cast<SuccessReply*>(data);
  reply->success = success != 0;
  reply->done = true;
  pa_threaded_mainloop_signal(reply->loop, 0);
}

class PulseOutputDevice final : public OutputDevice {
 public:
  PulseOutputDevice() : loop_(pa_threaded_mainloop_new()) {
    if (loop_ && pa_threaded_mainloop_start(loop_.get()) < 0) loop_.reset();
  }

  ~PulseOutputDevice() override {
    if (!loop_) return;
    LoopLock lock(loop_.get());
    context_.reset();
  }

  PulseOutputDevice(const PulseOutputDevice&) = delete;
  PulseOutputDevice& operator=(const PulseOutputDevice&) = delete;

  std::optional<DeviceId> defaultDevice() override {
    if (!loop_) return std::nullopt;
    LoopLock lock(loop_.get());
    const pa_usec_t now = pa_rtclock_now();
    deadline_ = now + kOperationBudget;
    snapshot_.reset();
    const bool stale =
        now - lastOperation_ >= kIdleReconnect || now - connectedAt_ >= kConnectionLifetime;
    const bool reuse = connected() && !(renews_ && stale);
    lastOperation_ = now;
    ServerReply server{loop_.get()};
    OperationPtr serverInfo;
    if (!reuse) {
      if (!connect()) return std::nullopt;
      // Whether to renew this connection depends on the server, asked once per
      // connection: the request goes out just before the sink lookup below and
      // its reply comes back ahead of the lookup's, in the same round trip.
      serverInfo.reset(pa_context_get_server_info(context_.get(), onServerInfo, &server));
    }
    // The server resolves the name to its current default sink (or the one it
    // falls back to) in the same round trip as the lookup.
    snapshot_ = querySink([&](SinkReply& reply) {
      return pa_context_get_sink_info_by_name(context_.get(), "@DEFAULT_SINK@", onSinkInfo, &reply);
    });
    // Without an answer the connection stays one to renew, the safe side.
    if (serverInfo && awaitReply(server, serverInfo)) renews_ = server.pipewire.value_or(true);
    if (!snapshot_) return std::nullopt;
    return snapshot_->index;
  }

  bool isSettable(DeviceId, Control) override { return loop_ != nullptr; }

  std::optional<float> readVolume(DeviceId device, Control) override {
    if (!loop_) return std::nullopt;
    LoopLock lock(loop_.get());
    const auto sink = sinkByIndex(device);
    if (!sink) return std::nullopt;
    return static_cast<float>(static_cast<double>(pa_cvolume_max(&sink->volume)) / PA_VOLUME_NORM);
  }

  std::optional<std::uint32_t> readMute(DeviceId device) override {
    if (!loop_) return std::nullopt;
    LoopLock lock(loop_.get());
    const auto sink = sinkByIndex(device);
    if (!sink) return std::nullopt;
    return sink->muted ? 1u : 0u;
  }

  bool writeVolume(DeviceId device, Control, float level) override {
    if (!loop_) return false;
    LoopLock lock(loop_.get());
    // The channels are scaled together from their current values, so a
    // balance set elsewhere survives the change.
    auto sink = sinkByIndex(device);
    if (!sink || !pa_cvolume_valid(&sink->volume)) return false;
    const float clamped = std::isnan(level) ? 0.0f : std::fmin(std::fmax(level, 0.0f), 1.0f);
    const auto target =
        static_cast<pa_volume_t>(std::lround(static_cast<double>(clamped) * PA_VOLUME_NORM));
    pa_cvolume_scale(&sink->volume, target);
    snapshot_.reset();
    return succeeds([&](SuccessReply& reply) {
      return pa_context_set_sink_volume_by_index(context_.get(), device, &sink->volume, onSuccess,
                                                 &reply);
    });
  }

  bool writeMute(DeviceId device, std::uint32_t value) override {
    if (!loop_) return false;
    LoopLock lock(loop_.get());
    snapshot_.reset();
    return succeeds([&](SuccessReply& reply) {
      return pa_context_set_sink_mute_by_index(context_.get(), device, value != 0 ? 1 : 0,
                                               onSuccess, &reply);
    });
  }

 private:
  // Everything below runs with the loop locked.

  bool connected() const {
    return context_ && pa_context_get_state(context_.get()) == PA_CONTEXT_READY;
  }

  // One attempt per operation: a dead or unfinished connection, or on PipeWire
  // an idle or old one, is dropped and a fresh one is made, bounded by the
  // operation's budget.
  bool connect() {
    renews_ = true;  // until the server has said which it is
    context_.reset(pa_context_new(pa_threaded_mainloop_get_api(loop_.get()), "KeshVolume"));
    if (!context_) return false;
    pa_context_set_state_callback(context_.get(), onContextState, loop_.get());
    // No autospawn: starting a sound server is not a key press's business.
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        !wait([&] { return pa_context_get_state(context_.get()) == PA_CONTEXT_READY; })) {
      context_.reset();
      return false;
    }
    connectedAt_ = pa_rtclock_now();
    return true;
  }

  // Waits on libpulse's thread until done() holds; false when the connection
  // fails or the operation's budget runs out first.
  template <class Done>
  bool wait(Done done) {
    Timer timer{loop_.get()};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_.get());
    std::unique_ptr<pa_time_event, TimeEventDeleter> event(
        pa_context_rttime_new(context_.get(), deadline_, onTimer, &timer), TimeEventDeleter{api});
    if (!event) return false;
    while (!done()) {
      if (timer.expired || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) return false;
      pa_threaded_mainloop_wait(loop_.get());
    }
    return true;
  }

  // Starts a request and waits for its reply.
  template <class Reply, class Start>
  bool request(Reply& reply, Start start) {
    if (!connected()) return false;
    OperationPtr op(start(reply));
    return op && awaitReply(reply, op);
  }

  // Waits for the reply to a request already sent. A request that gets no
  // reply in time is cancelled (its callback must not outlive the reply on our
  // stack), and its connection is dropped: the server is hung or gone, so the
  // rest of this operation fails at once and the next one reconnects.
  template <class Reply>
  bool awaitReply(Reply& reply, OperationPtr& op) {
    // A connection that failed or was dropped has cancelled its requests.
    if (!connected()) return false;
    if (wait([&] { return reply.done; })) return true;
    pa_operation_cancel(op.get());
    context_.reset();
    snapshot_.reset();
    return false;
  }

  template <class Start>
  std::optional<SinkReply> querySink(Start start) {
    SinkReply reply{loop_.get()};
    if (!request(reply, start) || !reply.found) return std::nullopt;
    return reply;
  }

  // The sink as last fetched in this operation, or fetched now. A write
  // forgets it, so a read after a write always asks the server.
  std::optional<SinkReply> sinkByIndex(DeviceId device) {
    if (snapshot_ && snapshot_->index == device) return snapshot_;
    snapshot_ = querySink([&](SinkReply& reply) {
      return pa_context_get_sink_info_by_index(context_.get(), device, onSinkInfo, &reply);
    });
    return snapshot_;
  }

  template <class Start>
  bool succeeds(Start start) {
    SuccessReply reply{loop_.get()};
    return request(reply, start) && reply.success;
  }

  std::unique_ptr<pa_threaded_mainloop, LoopDeleter> loop_;
  std::unique_ptr<pa_context, ContextDeleter> context_;  // reset only with the loop locked
  pa_usec_t deadline_ = 0;
  pa_usec_t lastOperation_ = 0;  // start of the last operation
  pa_usec_t connectedAt_ = 0;
  // Whether the connection is renewed after a pause or with age: on PipeWire,
  // or while the server has not said which it is. PulseAudio's is kept until
  // it fails.
  bool renews_ = true;
  // The default sink's volume and mute, fetched once per operation and shared
  // by its reads until the first write: one round trip instead of four.
  std::optional<SinkReply> snapshot_;
};

}  // namespace

std::unique_ptr<OutputDevice> makePulseOutputDevice() {
  return std::make_unique<PulseOutputDevice>();
}

}  // namespace kesh
