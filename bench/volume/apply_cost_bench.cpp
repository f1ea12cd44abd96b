// The cost of one AudioOutput::apply and one read against a real sound server.
// Run it inside the private headless session, never against a desktop's own
// server (it moves the default sink's volume):
//
//   B=build/bench/volume
//   tests/harness/headless-session -- $B/kesh_bench_volume_apply [rounds] [isolated]
//
// (headless-session --sound pipewire runs it on PipeWire's pulse service, and
// --sinks N on a graph of N sinks.)
//
// Prints median, 95th percentile and maximum per operation, and the first
// operation (which also connects) on its own. Last, `isolated` (default 20)
// presses each after a pause of 1.1 s: on PipeWire the adapter renews a
// connection left idle for a second, so these pay for a fresh one there.
#include "volume/audio_output.h"
#include "volume/pulse_output_device.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Times `rounds` calls, each `pause` after the one before ended; false when
// any call gave no state.
bool measure(const char* name, int rounds, const std::function<bool(int)>& op,
             Clock::duration pause = {}) {
  std::vector<double> samples;
  samples.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    if (pause > Clock::duration{}) std::this_thread::sleep_for(pause);
    const auto start = Clock::now();
    const bool ok = op(i);
    samples.push_back(micros(Clock::now() - start));
    if (!ok) {
      std::fprintf(stderr, "%s: no state at round %d\n", name, i);
      return false;
    }
  }
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) { return samples[static_cast<size_t>(q * (samples.size() - 1))]; };
  std::printf("%-28s n=%-5d median %7.1f us   p95 %7.1f us   max %8.1f us\n", name, rounds, at(0.5),
              at(0.95), samples.back());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int isolated = argc > 2 ? std::max(0, std::atoi(argv[2])) : 20;
  kesh::AudioOutput output(kesh::makePulseOutputDevice());

  const auto start = Clock::now();
  if (!output.set(0.5f)) {
    std::fprintf(stderr, "no sound server answers (run inside tests/harness/headless-session)\n");
    return 1;
  }
  std::printf("%-28s %7.1f us\n", "first set (connects)", micros(Clock::now() - start));

  // Alternating keys keep the level in the middle, so every press writes.
  const auto step = [&](int i) {
    return output.apply(i % 2 ? kesh::VolumeKey::down : kesh::VolumeKey::up, false).has_value();
  };
  const bool ok =
      measure("apply(up/down)", rounds, step) &&
      measure("apply(up/down, fine)", rounds,
              [&](int i) {
                return output.apply(i % 2 ? kesh::VolumeKey::down : kesh::VolumeKey::up, true)
                    .has_value();
              }) &&
      measure("apply(mute)", rounds,
              [&](int) { return output.apply(kesh::VolumeKey::mute, false).has_value(); }) &&
      measure("read()", rounds, [&](int) { return output.read().has_value(); }) &&
      (isolated == 0 ||
       measure("apply(up/down) after 1.1 s", isolated, step, std::chrono::milliseconds(1100)));
  return ok ? 0 : 1;
}
