// End-to-end latency of a volume key: from a key press injected with XTest to
// the new volume arriving as a sink change event at a separate libpulse client.
// The real X11 key tap feeds VolumeKeys, whose handler runs AudioOutput::apply
// on the real PulseAudio device, all on this thread's GLib main loop, as in the
// application. Run it inside the private headless session, never on a desktop
// (it grabs the volume keys and moves the default sink's volume):
//
//   tests/harness/headless-session -- build/bench/volume/kesh_bench_key_to_sink [presses] [gap_ms]
//
// presses (default 300) alternate volume up and down so the level stays in the
// middle; each press is released once its event has arrived, and the next one
// follows gap_ms (default 20) later, so presses never queue. Prints median, 95th
// percentile and maximum in microseconds for the whole path and its parts:
// press -> handler called, handler called -> event (apply's sink lookup and
// volume write), and the whole apply (which reads the sink back after the
// write, so it usually ends after the event has arrived).
#include "desktop/main_context.h"
#include "volume/audio_output.h"
#include "volume/pulse_output_device.h"
#include "volume/volume_keys.h"
#include "volume/x11_key_grabber.h"

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <glib.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Releases a C handle with its library's own function.
template <auto release>
struct Release {
  void operator()(auto* handle) const { release(handle); }
};
using MainloopFree = Release<pa_threaded_mainloop_free>;
using ContextUnref = Release<pa_context_unref>;
using OperationUnref = Release<pa_operation_unref>;
using LoopUnref = Release<g_main_loop_unref>;
using DisplayClose = Release<XCloseDisplay>;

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

struct Sample {
  Clock::time_point press, handlerIn, handlerOut, event;
};

// Presses one key after another, each once the previous one's event arrived.
class Bench {
 public:
  Bench(int warmup, int presses, std::chrono::milliseconds gap)
      : warmup_(warmup), total_(warmup + presses), gap_(gap) {}

  int run() {
    keyboard_.reset(XOpenDisplay(nullptr));
    if (!keyboard_) return fail("no X display (run inside tests/harness/headless-session)");
    up_ = XKeysymToKeycode(keyboard_.get(), XF86XK_AudioRaiseVolume);
    down_ = XKeysymToKeycode(keyboard_.get(), XF86XK_AudioLowerVolume);
    if (!up_ || !down_) return fail("the keymap has no volume keys");

    kesh::AudioOutput output(kesh::makePulseOutputDevice());
    if (!output.set(0.5f)) return fail("no sound server answers");
    kesh::VolumeKeys keys(kesh::makeX11KeyTap(), [&](kesh::VolumeKey key, bool fine) {
      current_.handlerIn = Clock::now();
      const bool ok = output.apply(key, fine).has_value();
      current_.handlerOut = Clock::now();
      return ok;
    });
    if (!keys.start()) return fail("cannot grab the volume keys");

    SinkWatch watch([this](Clock::time_point at) { onSinkChange(at); });
    if (auto error = watch.start()) return fail(("sound server watch: " + *error).c_str());
    // The set() above may still be on its way; let it land before counting.
    g_usleep(100'000);
    extraEvents_ = 0;

    loop_.reset(g_main_loop_new(nullptr, FALSE));
    next_ = kesh::desktop::addOnce(gap_, [this] { press(); });
    g_main_loop_run(loop_.get());
    keys.stop();
    return report();
  }

 private:
  static int fail(const char* what) {
    std::fprintf(stderr, "kesh_bench_key_to_sink: %s\n", what);
    return 1;
  }

  void press() {
    if (done_ == total_) return g_main_loop_quit(loop_.get());
    current_ = {};
    key_ = done_ % 2 ? down_ : up_;
    waiting_.store(true);
    current_.press = Clock::now();
    XTestFakeKeyEvent(keyboard_.get(), key_, True, CurrentTime);
    XFlush(keyboard_.get());
    guard_ = kesh::desktop::addOnce(std::chrono::seconds(1), [this] {
      if (!waiting_.exchange(false)) return;
      ++lost_;
      finishPress();
    });
  }

  // Libpulse's thread: the first change after a press completes it.
  void onSinkChange(Clock::time_point at) {
    if (!waiting_.exchange(false)) {
      ++extraEvents_;
      return;
    }
    eventAt_ = at;  // published to the main thread by g_main_context_invoke
    g_main_context_invoke(
        nullptr,
        [](gpointer self) {
          static_cast<Bench*>(self)->onEvent();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void onEvent() {
    guard_.cancel();
    current_.event = eventAt_;
    if (done_ >= warmup_) samples_.push_back(current_);
    finishPress();
  }

  void finishPress() {
    XTestFakeKeyEvent(keyboard_.get(), key_, False, CurrentTime);
    XFlush(keyboard_.get());
    ++done_;
    next_ = kesh::desktop::addOnce(gap_, [this] { press(); });
  }

  int report() const {
    std::printf("presses %zu measured (+%d warm-up), %d lost, %d stray sink events\n",
                samples_.size(), warmup_, lost_, extraEvents_.load());
    if (samples_.empty()) return 1;
    const auto line = [&](const char* name, auto part) {
      std::vector<double> v;
      for (const Sample& s : samples_) v.push_back(micros(part(s)));
      std::sort(v.begin(), v.end());
      const auto at = [&](double q) { return v[static_cast<size_t>(q * (v.size() - 1))]; };
      std::printf("%-26s median %8.1f us   p95 %8.1f us   max %8.1f us\n", name, at(0.5), at(0.95),
                  v.back());
    };
    line("press -> sink event", [](const Sample& s) { return s.event - s.press; });
    line("press -> handler called", [](const Sample& s) { return s.handlerIn - s.press; });
    line("handler called -> event", [](const Sample& s) { return s.event - s.handlerIn; });
    line("handler (whole apply)", [](const Sample& s) { return s.handlerOut - s.handlerIn; });
    return lost_ ? 1 : 0;
  }

  const int warmup_, total_;
  const std::chrono::milliseconds gap_;
  std::unique_ptr<Display, DisplayClose> keyboard_;
  std::unique_ptr<GMainLoop, LoopUnref> loop_;
  KeyCode up_ = 0, down_ = 0, key_ = 0;
  kesh::desktop::Source next_, guard_;
  Sample current_;
  Clock::time_point eventAt_;
  std::atomic<bool> waiting_{false};
  std::atomic<int> extraEvents_{0};
  int done_ = 0, lost_ = 0;
  std::vector<Sample> samples_;
};

}  // namespace

int main(int argc, char** argv) {
  const int presses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const int gapMs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  return Bench(10, presses, std::chrono::milliseconds(gapMs)).run();
}
