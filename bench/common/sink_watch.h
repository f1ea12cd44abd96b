// SinkWatch: a libpulse client of its own that reports every change event of
// the default sink with the time it arrived, for the benchmarks that run
// against the real sound server.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/bench_support.h"

namespace kesh::bench {

using MainloopFree = Release<pa_threaded_mainloop_free>;
using ContextUnref = Release<pa_context_unref>;
using OperationUnref = Release<pa_operation_unref>;

// A libpulse client of its own that reports, on its own thread, every change
// event of the sink that was the default when it started.
class SinkWatch {
 public:
  using OnChange = std::function<void(Clock::time_point)>;

  explicit SinkWatch(OnChange onChange) : onChange_(std::move(onChange)) {}
  ~SinkWatch() {
    if (!loop_) return;
    if (context_) {
      pa_threaded_mainloop_lock(loop_.get());
      pa_context_set_subscribe_callback(context_.get(), nullptr, nullptr);
      pa_context_disconnect(context_.get());
      pa_threaded_mainloop_unlock(loop_.get());
    }
    pa_threaded_mainloop_stop(loop_.get());
    context_.reset();
  }
  SinkWatch(const SinkWatch&) = delete;
  SinkWatch& operator=(const SinkWatch&) = delete;

  // Connects, finds the default sink and subscribes; an error text on failure.
  std::optional<std::string> start() {
    loop_.reset(pa_threaded_mainloop_new());
    if (!loop_) return "no mainloop";
    context_.reset(pa_context_new(pa_threaded_mainloop_get_api(loop_.get()), "kesh-bench-watch"));
    if (!context_) return "no context";
    pa_context_set_state_callback(context_.get(), &SinkWatch::onState, this);
    pa_context_set_subscribe_callback(context_.get(), &SinkWatch::onEvent, this);
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0 ||
        pa_threaded_mainloop_start(loop_.get()) < 0) {
      return "cannot connect";
    }
    Lock lock(loop_.get());
    for (;;) {
      const pa_context_state_t s = pa_context_get_state(context_.get());
      if (s == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(s)) return "connection failed";
      pa_threaded_mainloop_wait(loop_.get());
    }
    std::string sinkName;
    wait(pa_context_get_server_info(
        context_.get(),
        [](pa_context*, const pa_server_info* info, void* self) {
          auto* w = static_cast<Waiter*>(self);
          if (info && info->default_sink_name) *w->text = info->default_sink_name;
          w->done();
        },
        Waiter::make(this, &sinkName)));
    if (sinkName.empty()) return "no default sink";
    wait(pa_context_get_sink_info_by_name(
        context_.get(), sinkName.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* self) {
          auto* w = static_cast<Waiter*>(self);
          if (info) w->owner->sink_ = info->index;
          if (eol) w->done();
        },
        Waiter::make(this, nullptr)));
    if (sink_ == PA_INVALID_INDEX) return "default sink not found";
    wait(pa_context_subscribe(
        context_.get(), PA_SUBSCRIPTION_MASK_SINK,
        [](pa_context*, int, void* self) { static_cast<Waiter*>(self)->done(); },
        Waiter::make(this, nullptr)));
    return std::nullopt;
  }

 private:
  struct Lock {
    explicit Lock(pa_threaded_mainloop* m) : m(m) { pa_threaded_mainloop_lock(m); }
    ~Lock() { pa_threaded_mainloop_unlock(m); }
    pa_threaded_mainloop* m;
  };
  // One pending query: the callback fills it in and wakes the waiting thread.
  struct Waiter {
    SinkWatch* owner;
    std::string* text;
    bool finished = false;
    static Waiter* make(SinkWatch* owner, std::string* text) {
      owner->waiter_ = Waiter{owner, text};
      return &owner->waiter_;
    }
    void done() {
      finished = true;
      pa_threaded_mainloop_signal(owner->loop_.get(), 0);
    }
  };

  // Waits (with the loop locked) until the query finishes or the context fails.
  void wait(pa_operation* raw) {
    std::unique_ptr<pa_operation, OperationUnref> op(raw);
    if (!op) return;
    while (!waiter_.finished && pa_operation_get_state(op.get()) == PA_OPERATION_RUNNING) {
      pa_threaded_mainloop_wait(loop_.get());
    }
  }

  static void onState(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<SinkWatch*>(self)->loop_.get(), 0);
  }
  static void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* self) {
    const auto at = Clock::now();  // first, before anything else here
    auto* watch = static_cast<SinkWatch*>(self);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK &&
        (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_CHANGE &&
        index == watch->sink_) {
      watch->onChange_(at);
    }
  }

  OnChange onChange_;
  std::unique_ptr<pa_threaded_mainloop, MainloopFree> loop_;
  std::unique_ptr<pa_context, ContextUnref> context_;
  Waiter waiter_{nullptr, nullptr};
  uint32_t sink_ = PA_INVALID_INDEX;
};

}  // namespace kesh::bench
