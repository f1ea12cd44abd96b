// AudioOutput on the PulseAudio adapter, against the session's own sound
// server (null sinks test_a and test_b). Levels are checked through pactl as
// well, so the server itself is the witness, not the adapter's read-back.
#include "volume/pulse_output_device.h"

#include "step_cases.h"
#include "volume/audio_output.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

// Runs a shell command of the test's own making; its standard output.
std::string run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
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

void prepare(const std::string& name, std::uint32_t raw, bool muted) {
  pactl("set-sink-volume " + name + " " + std::to_string(raw));
  pactl("set-sink-mute " + name + (muted ? " 1" : " 0"));
}

std::uint32_t raw(float level) { return static_cast<std::uint32_t>(std::lround(level * kNorm)); }

class PulseOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    pactl("set-default-sink test_a");
    prepare("test_a", kNorm / 2, false);
    prepare("test_b", kNorm / 2, false);
  }

  AudioOutput output{makePulseOutputDevice()};
};

// The 1/16 and 1/64 grids are exact in pa_volume_t (4096 and 1024 per step).
TEST_F(PulseOutput, StepsOnTheGridOfARealSink) {
  for (const auto& c : test::stepCases()) {
    SCOPED_TRACE(c.name());
    prepare("test_a", raw(c.level), c.muted);
    EXPECT_EQ(output.apply(c.key, c.fine), c.expected);
    const auto server = sink("test_a");
    EXPECT_EQ(server.muted, c.expected.muted);
    for (const auto channel : server.channels) EXPECT_EQ(channel, raw(c.expected.level));
  }
}

TEST_F(PulseOutput, MutePressedTwiceReturnsToTheStartAndKeepsTheLevel) {
  prepare("test_a", raw(0.3125f), false);
  EXPECT_EQ(output.apply(VolumeKey::mute, false), (VolumeState{0.3125f, true}));
  EXPECT_TRUE(sink("test_a").muted);
  EXPECT_EQ(output.apply(VolumeKey::mute, true), (VolumeState{0.3125f, false}));
  const auto server = sink("test_a");
  EXPECT_FALSE(server.muted);
  for (const auto channel : server.channels) EXPECT_EQ(channel, raw(0.3125f));
}

TEST_F(PulseOutput, SetWritesTheLevelAndUnmutes) {
  prepare("test_a", raw(0.5f), true);
  EXPECT_EQ(output.set(0.25f), (VolumeState{0.25f, false}));
  const auto server = sink("test_a");
  EXPECT_FALSE(server.muted);
  for (const auto channel : server.channels) EXPECT_EQ(channel, raw(0.25f));
}

TEST_F(PulseOutput, NewDefaultSinkTakesEffectAtTheNextOperation) {
  prepare("test_b", raw(0.25f), false);
  ASSERT_EQ(output.read(), (VolumeState{0.5f, false}));
  pactl("set-default-sink test_b");
  EXPECT_EQ(output.apply(VolumeKey::up, false), (VolumeState{0.3125f, false}));
  EXPECT_EQ(sink("test_a").channels, (std::vector<std::uint32_t>{raw(0.5f), raw(0.5f)}));
  EXPECT_EQ(sink("test_b").channels, (std::vector<std::uint32_t>{raw(0.3125f), raw(0.3125f)}));
}

TEST_F(PulseOutput, StepKeepsTheBalanceOfUnequalChannels) {
  pactl("set-sink-volume test_a 40% 80%");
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
  EXPECT_EQ(output.read(), (VolumeState{1.0f, false}));
  EXPECT_EQ(output.apply(VolumeKey::down, false), (VolumeState{0.9375f, false}));
}

// Resumes a stopped server even when the test fails half-way.
struct ContinueGuard {
  pid_t pid;
  ~ContinueGuard() { kill(pid, SIGCONT); }
};

pid_t serverPid() {
  const char* pid = std::getenv("KESH_TEST_PULSE_PID");
  return pid != nullptr ? static_cast<pid_t>(std::atol(pid)) : 0;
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
  const pid_t pid = serverPid();
  ASSERT_GT(pid, 0) << "KESH_TEST_PULSE_PID is not set";
  // SIGTERM, not SIGKILL: nothing in this session reaps the dead server, and
  // a killed one leaves its PID file naming the zombie, so no new server would
  // start. For the client both are the same: the connection ends.
  ASSERT_EQ(kill(pid, SIGTERM), 0);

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
  pactl("set-default-sink test_a");
  prepare("test_a", raw(0.25f), false);
  EXPECT_EQ(output.read(), (VolumeState{0.25f, false}));
  EXPECT_EQ(output.apply(VolumeKey::up, false), (VolumeState{0.3125f, false}));
}

}  // namespace
}  // namespace kesh
