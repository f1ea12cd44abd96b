// AudioOutput on the PulseAudio adapter, against the session's own sound
// server (null sinks test_a and test_b): PulseAudio, or PipeWire through
// pipewire-pulse, which keeps volumes as cubic floats and applies a new default
// sink a moment after it is asked to. Levels are checked through pactl as
// well, so the server itself is the witness, not the adapter's read-back.
#include "volume/pulse_output_device.h"

#include "step_cases.h"
#include "volume/audio_output.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kesh {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kNorm = 65536;  // PA_VOLUME_NORM

struct PipeCloser {
  void operator()(FILE* f) const { pclose(f); }
};

// Runs a shell command of the test's own making (always a pactl call); its
// standard output. A stalled sound server fails the case in seconds instead
// of hanging the whole test to its timeout.
std::string run(const std::string& command) {
  FILE* pipe = popen(("timeout -k 2 10 " + command).c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return out;
}

void pactl(const std::string& args) { run("pactl " + args + " 2>&1"); }

struct Sink {
  std::vector<std::uint32_t> channels;
  bool muted = false;
};

// The sink as the server reports it to pactl.
Sink sink(const std::string& name) {
  const auto sinks = nlohmann::json::parse(run("pactl -f json list sinks"));
  for (const auto& s : sinks) {
    if (s["name"] != name) continue;
    Sink result;
    result.muted = s["mute"].get<bool>();
    // Channel order in the JSON object does not matter for these checks
    // except for balance, where front-left sorts before front-right.
    for (const auto& [channel, volume] : s["volume"].items()) {
      result.channels.push_back(volume["value"].get<std::uint32_t>());
    }
    return result;
  }
  ADD_FAILURE() << "no sink " << name;
  return {};
}

// Sets the server's default sink and waits until the server reports it: on
// PipeWire the session manager applies the choice a moment after pactl ends.
void setDefaultSink(const std::string& name) {
  pactl("set-default-sink " + name);
  const auto end = Clock::now() + std::chrono::seconds(2);
  std::string current;
  while ((current = run("pactl get-default-sink")) != name + "\n" && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(current, name + "\n") << "the server kept its default sink";
}

void prepare(const std::string& name, std::uint32_t raw, bool muted) {
  pactl("set-sink-volume " + name + " " + std::to_string(raw));
  pactl("set-sink-mute " + name + (muted ? " 1" : " 0"));
}

std::uint32_t raw(float level) { return static_cast<std::uint32_t>(std::lround(level * kNorm)); }

class PulseOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(setDefaultSink("test_a"));
    prepare("test_a", kNorm / 2, false);
    prepare("test_b", kNorm / 2, false);
    ASSERT_NO_FATAL_FAILURE(awaitSeen());
  }

  // Waits until this client reads the state pactl reports for `name`, which
  // must be the default sink. pipewire-pulse keeps each client's view of the
  // graph on that client's own connection to PipeWire, so a change made by
  // another client (pactl) can reach this one up to a millisecond later; a
  // press in that moment would rightly act on the old state.
  void awaitSeen(const std::string& name = "test_a") {
    const auto server = sink(name);
    std::uint32_t loudest = 0;
    for (const auto channel : server.channels) loudest = std::max(loudest, channel);
    const VolumeState expected{std::fmin(static_cast<float>(loudest) / kNorm, 1.0f), server.muted};
    // Longer than the adapter's connections live, for a missed change of
    // default sink (see EveryChangeOfTheDefaultSinkIsFollowed).
    const auto end = Clock::now() + std::chrono::seconds(7);
    std::optional<VolumeState> seen;
    while ((seen = output.read()) != expected && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(seen, expected) << "this client never saw the state of " << name;
  }

  AudioOutput output{makePulseOutputDevice()};
};

// The 1/16 and 1/64 grids are exact in pa_volume_t (4096 and 1024 per step),
// and PipeWire's cubic floats give every pa_volume_t back as it was written.
TEST_F(PulseOutput, StepsOnTheGridOfARealSink) {
  for (const auto& c : test::stepCases()) {
    SCOPED_TRACE(c.name());
    prepare("test_a", raw(c.level), c.muted);
    ASSERT_NO_FATAL_FAILURE(awaitSeen());
    EXPECT_EQ(output.apply(c.key, c.fine), c.expected);
    const auto server = sink("test_a");
    EXPECT_EQ(server.muted, c.expected.muted);
    for (const auto channel : server.channels) EXPECT_EQ(channel, raw(c.expected.level));
  }
}

// Presses back to back, each reading the level the one before wrote: a stale
// or drifted read-back would repeat a level or skip one.
TEST_F(PulseOutput, EveryPressFromSilenceToFullAndBackMovesOneStep) {
  for (const bool fine : {false, true}) {
    SCOPED_TRACE(fine ? "fine" : "coarse");
    const int steps = fine ? 64 : 16;
    prepare("test_a", 0, false);
    ASSERT_NO_FATAL_FAILURE(awaitSeen());
    for (int i = 1; i <= steps; ++i) {
      const float level = static_cast<float>(i) / steps;
      ASSERT_EQ(output.apply(VolumeKey::up, fine), (VolumeState{level, false})) << "press " << i;
    }
    EXPECT_EQ(sink("test_a").channels, (std::vector<std::uint32_t>{kNorm, kNorm}));
    for (int i = steps - 1; i >= 0; --i) {
      const float level = static_cast<float>(i) / steps;
      ASSERT_EQ(output.apply(VolumeKey::down, fine), (VolumeState{level, false})) << "to " << i;
    }
    EXPECT_EQ(sink("test_a").channels, (std::vector<std::uint32_t>{0, 0}));
  }
}

// A level off the grid (the slider's percentages) is kept to the nearest
// pa_volume_t, and shows as the percentage it was set from.
TEST_F(PulseOutput, EveryPercentageReadsBackAsItself) {
  for (int percent = 0; percent <= 100; ++percent) {
    SCOPED_TRACE(percent);
    const float level = static_cast<float>(percent) / 100.0f;
    const auto state = output.set(level);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->webValue()["level"], percent);
    EXPECT_EQ(output.read(), state);
    const auto server = sink("test_a");
    for (const auto channel : server.channels) EXPECT_EQ(channel, raw(level));
  }
}

TEST_F(PulseOutput, MutePressedTwiceReturnsToTheStartAndKeepsTheLevel) {
  prepare("test_a", raw(0.3125f), false);
  ASSERT_NO_FATAL_FAILURE(awaitSeen());
  EXPECT_EQ(output.apply(VolumeKey::mute, false), (VolumeState{0.3125f, true}));
  EXPECT_TRUE(sink("test_a").muted);
  EXPECT_EQ(output.apply(VolumeKey::mute, true), (VolumeState{0.3125f, false}));
  const auto server = sink("test_a");
  EXPECT_FALSE(server.muted);
  for (const auto channel : server.channels) EXPECT_EQ(channel, raw(0.3125f));
}

TEST_F(PulseOutput, SetWritesTheLevelAndUnmutes) {
  prepare("test_a", raw(0.5f), true);
  ASSERT_NO_FATAL_FAILURE(awaitSeen());
  EXPECT_EQ(output.set(0.25f), (VolumeState{0.25f, false}));
  const auto server = sink("test_a");
  EXPECT_FALSE(server.muted);
  for (const auto channel : server.channels) EXPECT_EQ(channel, raw(0.25f));
}

TEST_F(PulseOutput, NewDefaultSinkTakesEffectAtTheNextOperation) {
  prepare("test_b", raw(0.25f), false);
  ASSERT_EQ(output.read(), (VolumeState{0.5f, false}));
  ASSERT_NO_FATAL_FAILURE(setDefaultSink("test_b"));
  ASSERT_NO_FATAL_FAILURE(awaitSeen("test_b"));
  EXPECT_EQ(output.apply(VolumeKey::up, false), (VolumeState{0.3125f, false}));
  EXPECT_EQ(sink("test_a").channels, (std::vector<std::uint32_t>{raw(0.5f), raw(0.5f)}));
  EXPECT_EQ(sink("test_b").channels, (std::vector<std::uint32_t>{raw(0.3125f), raw(0.3125f)}));
}

// Every change of default sink is followed. On PipeWire this also covers
// pipewire-pulse's per-client view of the default, which in a long-lived
// client now and then misses a change (about one in several hundred changes
// here) and keeps naming the old sink until a fresh connection: this run
// catches that fault only sometimes, and awaitSeen's polling keeps the
// connection busy, so a miss is seen once the connection's lifetime is up.
TEST_F(PulseOutput, EveryChangeOfTheDefaultSinkIsFollowed) {
  prepare("test_b", raw(0.25f), false);
  for (int i = 0; i < 100; ++i) {
    const std::string name = i % 2 == 0 ? "test_b" : "test_a";
    ASSERT_NO_FATAL_FAILURE(setDefaultSink(name));
    ASSERT_NO_FATAL_FAILURE(awaitSeen(name)) << "change " << i;
  }
}

// The server's clients that are this adapter's connections.
std::vector<long> adapterConnections() {
  std::vector<long> indexes;
  for (const auto& c : nlohmann::json::parse(run("pactl -f json list clients"))) {
    if (c["properties"].value("application.name", "") == "KeshVolume") {
      indexes.push_back(c["index"].get<long>());
    }
  }
  return indexes;
}

// Whether the session's sound server is PipeWire, as the harness started it:
// a witness apart from the server name the adapter goes by.
bool onPipeWire() {
  const char* sound = std::getenv("KESH_TEST_SOUND");
  if (sound == nullptr) ADD_FAILURE() << "KESH_TEST_SOUND is not set";
  return sound != nullptr && std::string(sound) == "pipewire";
}

// On PipeWire, presses in a burst share a connection; the first after a
// pause, and the first once a connection has lived five seconds, start on a
// new one, and the old one is closed. On PulseAudio, whose default sink no
// connection can miss, one connection serves them all.
TEST_F(PulseOutput, ConnectionsAreRenewedOnPipeWireOnly) {
  const bool pipewire = onPipeWire();
  ASSERT_TRUE(output.read());
  const auto first = adapterConnections();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(output.apply(VolumeKey::up, false));
  EXPECT_EQ(adapterConnections(), first) << "a burst";

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(output.apply(VolumeKey::down, false), (VolumeState{0.5f, false}));
  const auto afterPause = adapterConnections();
  ASSERT_EQ(afterPause.size(), 1u);
  if (pipewire) {
    EXPECT_NE(afterPause, first) << "a press after a pause on PipeWire";
  } else {
    EXPECT_EQ(afterPause, first) << "a press after a pause on PulseAudio";
  }

  // Presses 0.4 s apart, never a pause, for a little over five seconds.
  std::vector<long> seen = afterPause;
  for (int i = 0; i < 14; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(output.apply(i % 2 == 0 ? VolumeKey::up : VolumeKey::down, true));
    const auto now = adapterConnections();
    ASSERT_EQ(now.size(), 1u);
    if (now[0] != seen.back()) seen.push_back(now[0]);
  }
  EXPECT_EQ(seen.size(), pipewire ? 2u : 1u) << "connections in a burst of five seconds";
}

// The default sink goes away (a device unplugged): the server falls back to
// the other one, and the next press acts on that.
TEST_F(PulseOutput, RemovedDefaultSinkGivesWayToTheOther) {
  prepare("test_b", raw(0.25f), false);
  std::string module;
  for (const auto& s : nlohmann::json::parse(run("pactl -f json list sinks"))) {
    if (s["name"] == "test_a") module = std::to_string(s["owner_module"].get<long>());
  }
  ASSERT_FALSE(module.empty());
  pactl("unload-module " + module);
  const auto end = Clock::now() + std::chrono::seconds(2);
  while (run("pactl get-default-sink") != "test_b\n" && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NO_FATAL_FAILURE(awaitSeen("test_b"));
  EXPECT_EQ(output.apply(VolumeKey::up, false), (VolumeState{0.3125f, false}));
  EXPECT_EQ(sink("test_b").channels, (std::vector<std::uint32_t>{raw(0.3125f), raw(0.3125f)}));

  // The sink comes back for the tests after this one.
  pactl("load-module module-null-sink sink_name=test_a");
  const auto back = Clock::now() + std::chrono::seconds(2);
  while (run("pactl list short sinks").find("test_a") == std::string::npos && Clock::now() < back) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NO_FATAL_FAILURE(setDefaultSink("test_a"));
}

TEST_F(PulseOutput, StepKeepsTheBalanceOfUnequalChannels) {
  pactl("set-sink-volume test_a 40% 80%");
  ASSERT_NO_FATAL_FAILURE(awaitSeen());
  const auto before = sink("test_a").channels;
  ASSERT_EQ(before.size(), 2u);
  // The loudest channel is the level.
  EXPECT_EQ(output.apply(VolumeKey::up, false), (VolumeState{0.8125f, false}));
  const auto after = sink("test_a").channels;
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1], raw(0.8125f));
  EXPECT_NEAR(static_cast<double>(after[0]) / after[1], static_cast<double>(before[0]) / before[1],
              1e-3);
}

TEST_F(PulseOutput, SinkAboveFullReadsAsFull) {
  pactl("set-sink-volume test_a 130%");
  ASSERT_NO_FATAL_FAILURE(awaitSeen());
  EXPECT_EQ(output.read(), (VolumeState{1.0f, false}));
  EXPECT_EQ(output.apply(VolumeKey::down, false), (VolumeState{0.9375f, false}));
}

// Resumes a stopped server even when the test fails half-way.
struct ContinueGuard {
  pid_t pid;
  ~ContinueGuard() { kill(pid, SIGCONT); }
};

// The process that serves the PulseAudio protocol.
pid_t serverPid() {
  const char* pid = std::getenv("KESH_TEST_PULSE_PID");
  return pid != nullptr ? static_cast<pid_t>(std::atol(pid)) : 0;
}

// Every process of the sound server (on PipeWire: pipewire, wireplumber and
// pipewire-pulse).
std::vector<pid_t> serverPids() {
  std::vector<pid_t> pids;
  const char* list = std::getenv("KESH_TEST_SOUND_PIDS");
  for (const char* p = list != nullptr ? list : ""; *p != '\0';) {
    char* end = nullptr;
    const long pid = std::strtol(p, &end, 10);
    if (end == p) break;
    pids.push_back(static_cast<pid_t>(pid));
    p = end;
  }
  return pids;
}

TEST_F(PulseOutput, HungServerGivesNoStateWithoutHanging) {
  ASSERT_TRUE(output.read());
  const pid_t pid = serverPid();
  ASSERT_GT(pid, 0) << "KESH_TEST_PULSE_PID is not set";
  {
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    ContinueGuard resume{pid};
    const auto start = Clock::now();
    EXPECT_EQ(output.apply(VolumeKey::up, false), std::nullopt);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    const auto again = Clock::now();
    EXPECT_EQ(output.read(), std::nullopt);
    EXPECT_LT(Clock::now() - again, std::chrono::seconds(1));
  }
  EXPECT_TRUE(output.read());
}

// Last: it replaces the session's sound server.
TEST_F(PulseOutput, KilledServerGivesNoStateAndARestartedOneWorks) {
  ASSERT_EQ(output.read(), (VolumeState{0.5f, false}));
  const auto pids = serverPids();
  ASSERT_FALSE(pids.empty()) << "KESH_TEST_SOUND_PIDS is not set";
  // SIGTERM, not SIGKILL: nothing in this session reaps the dead server, and
  // a killed PulseAudio leaves its PID file naming the zombie, so no new server
  // would start. For the client both are the same: the connection ends.
  for (const pid_t pid : pids) ASSERT_EQ(kill(pid, SIGTERM), 0) << pid;

  // The server's socket closes as the process exits; give that a moment.
  std::optional<VolumeState> state = VolumeState{};
  for (int i = 0; i < 100 && state; ++i) {
    const auto start = Clock::now();
    state = output.read();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    if (state) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(state, std::nullopt);
  EXPECT_EQ(output.apply(VolumeKey::up, false), std::nullopt);
  EXPECT_EQ(output.set(0.25f), std::nullopt);

  const char* restart = std::getenv("KESH_TEST_PULSE_RESTART");
  ASSERT_NE(restart, nullptr) << "KESH_TEST_PULSE_RESTART is not set";
  run(restart);
  ASSERT_NO_FATAL_FAILURE(setDefaultSink("test_a"));
  prepare("test_a", raw(0.25f), false);
  ASSERT_NO_FATAL_FAILURE(awaitSeen());
  EXPECT_EQ(output.apply(VolumeKey::up, false), (VolumeState{0.3125f, false}));
}

}  // namespace
}  // namespace kesh
