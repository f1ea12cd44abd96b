// End-to-end latency of a volume key: from a key press injected with XTest to
// the new volume arriving as a sink change event at a separate libpulse client.
// The real X11 key tap feeds VolumeKeys, whose handler runs AudioOutput::apply
// on the real PulseAudio device, all on this thread's GLib main loop, as in the
// application. Run it inside the private headless session, never on a desktop
// (it grabs the volume keys and moves the default sink's volume):
//
//   B=build/bench/volume
//   tests/harness/headless-session -- $B/kesh_bench_key_to_sink [presses] [gap_ms] [isolated]
//
// (headless-session --sound pipewire runs it on PipeWire's pulse service, and
// --sinks N on a graph of N sinks; bench/volume/key_to_sink_both runs it on
// both servers, one after the other.)
//
// Two phases, each reported on its own: a burst of presses (default 300), each
// following the one before by gap_ms (default 20), then isolated presses
// (default 30), each after a pause of 1.1 s, longer than the adapter keeps an
// idle connection on PipeWire, so there every one of them connects afresh.
// Presses alternate volume up and down so the level stays in the middle; each
// is released once its event has arrived, so presses never queue. Prints
// median, 95th percentile and maximum in microseconds for the whole path and
// its parts: press -> handler called, handler called -> event (apply's sink
// lookup and volume write), and the whole apply (which reads the sink back
// after the write, so it usually ends after the event has arrived).
#include "common/sink_watch.h"
#include "common/stats.h"
#include "common/volume_keyboard.h"
#include "desktop/main_context.h"
#include "volume/audio_output.h"
#include "volume/pulse_output_device.h"
#include "volume/volume_keys.h"
#include "volume/x11_key_grabber.h"

#include <X11/Xlib.h>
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

using kesh::bench::Clock;
using kesh::bench::LoopUnref;
using kesh::bench::micros;
using kesh::bench::SinkWatch;
using kesh::bench::VolumeKeyboard;

struct Sample {
  Clock::time_point press, handlerIn, handlerOut, event;
};

// A pause after which a press finds no connection to reuse on PipeWire: the
// adapter renews one left idle for a second.
constexpr std::chrono::milliseconds kIsolatedGap{1100};

// Presses one key after another, each once the previous one's event arrived.
class Bench {
 public:
  Bench(int warmup, int presses, std::chrono::milliseconds gap, int isolated)
      : warmup_(warmup), burstEnd_(warmup + presses), total_(burstEnd_ + isolated), gap_(gap) {}

  int run() {
    if (const char* why = keyboard_.open()) return fail(why);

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
    key_ = keyboard_.alternate(done_);
    waiting_.store(true);
    current_.press = Clock::now();
    keyboard_.press(key_);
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
    kesh::bench::invokeOnMain<&Bench::onEvent>(this);
  }

  void onEvent() {
    guard_.cancel();
    current_.event = eventAt_;
    if (done_ >= burstEnd_) {
      isolated_.push_back(current_);
    } else if (done_ >= warmup_) {
      burst_.push_back(current_);
    }
    finishPress();
  }

  void finishPress() {
    keyboard_.release(key_);
    ++done_;
    next_ = kesh::desktop::addOnce(done_ < burstEnd_ ? gap_ : kIsolatedGap, [this] { press(); });
  }

  int report() const {
    std::printf("presses %zu measured (+%d warm-up), %d lost, %d stray sink events\n",
                burst_.size() + isolated_.size(), warmup_, lost_, extraEvents_.load());
    std::printf("-- burst: a press every %lld ms\n", static_cast<long long>(gap_.count()));
    phase(burst_);
    if (total_ > burstEnd_) {
      std::printf("-- isolated: a press after %lld ms without one\n",
                  static_cast<long long>(kIsolatedGap.count()));
      phase(isolated_);
    }
    return lost_ || burst_.empty() ? 1 : 0;
  }

  static void phase(const std::vector<Sample>& samples) {
    const auto line = [&](const char* name, auto part) {
      std::vector<double> v;
      for (const Sample& s : samples) v.push_back(micros(part(s)));
      kesh::bench::printQuantiles(name, std::move(v), "us");
    };
    line("press -> sink event", [](const Sample& s) { return s.event - s.press; });
    line("press -> handler called", [](const Sample& s) { return s.handlerIn - s.press; });
    line("handler called -> event", [](const Sample& s) { return s.event - s.handlerIn; });
    line("handler (whole apply)", [](const Sample& s) { return s.handlerOut - s.handlerIn; });
  }

  const int warmup_, burstEnd_, total_;
  const std::chrono::milliseconds gap_;
  VolumeKeyboard keyboard_;
  std::unique_ptr<GMainLoop, LoopUnref> loop_;
  KeyCode key_ = 0;
  kesh::desktop::Source next_, guard_;
  Sample current_;
  Clock::time_point eventAt_;
  std::atomic<bool> waiting_{false};
  std::atomic<int> extraEvents_{0};
  int done_ = 0, lost_ = 0;
  std::vector<Sample> burst_, isolated_;
};

}  // namespace

int main(int argc, char** argv) {
  const int presses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const int gapMs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const int isolated = argc > 3 ? std::max(0, std::atoi(argv[3])) : 30;
  return Bench(10, presses, std::chrono::milliseconds(gapMs), isolated).run();
}
