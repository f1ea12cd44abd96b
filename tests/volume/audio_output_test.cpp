/*
 * Runs AudioOutput against a device held in memory and checks both the state it reports and the
 * writes it sends. A Rig gives the fake to AudioOutput but keeps a reference, so a test can script
 * readings and failures before the call and compare the write log after it. Tables hold the cases,
 * and a new Rig per row keeps one row's writes out of the next. The log keeps its order, so
 * comparing it whole also proves that the level is written before the unmute. The tests at the end
 * need no device: they cover the web form, equality and raw key values.
 */
#include "volume/audio_output.h"

#include "fake_output_device.h"
#include "step_cases.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace kesh {

namespace {

using test::FakeOutputDevice;
using Write = FakeOutputDevice::Write;
using Arrange = std::function<void(FakeOutputDevice&)>;

// The tables below expect kMain to be used while it is both readable and settable, and kScalar
// otherwise, so they switch the two separately.
constexpr Control kMain = Control::virtualMainVolume;
constexpr Control kScalar = Control::volumeScalar;
constexpr Control kMute = Control::mute;

// An AudioOutput over a fake device that the test keeps a handle on.
struct Rig {
  std::unique_ptr<FakeOutputDevice> owned = std::make_unique<FakeOutputDevice>();
  // Bound before the next member moves the pointer away. Members are initialised in declaration
  // order, so these three must keep theirs: bound after the move, the reference would come from a
  // null pointer.
  FakeOutputDevice& device = *owned;
  AudioOutput output{std::move(owned)};

  // setup runs last so that it can override the level and mute given here. An empty Arrange must
  // be skipped, because calling an empty std::function throws.
  explicit Rig(float level = 0.5f, bool muted = false, const Arrange& setup = {}) {
    device.volume[kMain] = level;
    device.mute = muted ? 1 : 0;
    if (setup) setup(device);
  }
};

TEST(AudioOutputApply, StepsOnTheGridAndUnmutesAboveZero) {
  for (const auto& c : test::stepCases()) {
    SCOPED_TRACE(c.name());
    Rig rig(c.level, c.muted);
    EXPECT_EQ(rig.output.apply(c.key, c.fine), c.expected);
    // The expected log is built in the order the device must see: level first, then unmute. A case
    // with neither flag set expects no write at all.
    std::vector<Write> writes;
    if (c.levelWritten) writes.push_back({kMain, c.expected.level});
    if (c.unmuteWritten) writes.push_back({kMute, 0.0f});
    EXPECT_EQ(rig.device.writes, writes);
  }
}

TEST(AudioOutputApply, NotANumberStepTargetIsSilence) {
  // A level that is not a number never reaches the arithmetic through read(),
  // but the step function itself must still land inside 0..1.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN fails every comparison, so an ordinary clamp would hand it back unchanged; it has to end
  // as 0. Infinity and -3 do compare, and land on the nearer end of the range.
  EXPECT_EQ(steppedLevel(nan, VolumeKey::up, false), 0.0f);
  EXPECT_EQ(steppedLevel(std::numeric_limits<float>::infinity(), VolumeKey::up, false), 1.0f);
  EXPECT_EQ(steppedLevel(-3.0f, VolumeKey::down, true), 0.0f);
}

// Device shapes and what read() makes of them; set() and apply() must give no
// state (and write nothing) exactly where read() gives none.
TEST(AudioOutputRead, DeviceShapes) {
  struct Case {
    std::string name;
    Arrange setup;
    std::optional<VolumeState> expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Finite values outside the range are clamped, 1.3 to 1.0 and -0.2 to 0.0, while NaN and
  // infinity count as no reading.
  const std::vector<Case> cases = {
      {"plain", {}, VolumeState{0.5f, false}},
      {"muted", [](auto& d) { d.mute = 1; }, VolumeState{0.5f, true}},
      {"any non-zero mute value is muted", [](auto& d) { d.mute = 3; }, VolumeState{0.5f, true}},
      {"no default device", [](auto& d) { d.device.reset(); }, std::nullopt},
      {"only per-channel volume", [](auto& d) { d.settable[kMain] = d.settable[kScalar] = false; },
       std::nullopt},
      {"main volume unreadable: scalar used",
       [](auto& d) {
         d.volume[kMain].reset();
         d.volume[kScalar] = 0.3f;
       },
       VolumeState{0.3f, false}},
      {"main volume read-only: scalar used",
       [](auto& d) {
         // The main volume still reads 0.5 here, so a result of 0.3 proves that being readable is
         // not enough: the control must be settable too.
         d.settable[kMain] = false;
         d.volume[kScalar] = 0.3f;
       },
       VolumeState{0.3f, false}},
      {"neither volume readable",
       [](auto& d) { d.volume[kMain].reset(), d.volume[kScalar].reset(); }, std::nullopt},
      {"read-only mute reads not muted",
       [](auto& d) {
         // The raw mute value is 1 on purpose. Left at 0, the row would pass even if the settable
         // check were missing.
         d.settable[kMute] = false;
         d.mute = 1;
       },
       VolumeState{0.5f, false}},
      {"failed mute read reads not muted",
       [](auto& d) {
         d.muteReadFails = true;
         d.mute = 1;
       },
       VolumeState{0.5f, false}},
      {"above full", [](auto& d) { d.volume[kMain] = 1.3f; }, VolumeState{1.0f, false}},
      {"below silent", [](auto& d) { d.volume[kMain] = -0.2f; }, VolumeState{0.0f, false}},
      {"not a number", [nan](auto& d) { d.volume[kMain] = nan; }, std::nullopt},
      {"infinite", [inf](auto& d) { d.volume[kMain] = inf; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig reader(0.5f, false, c.setup);
    EXPECT_EQ(reader.output.read(), c.expected);
    if (!c.expected) {
      for (const auto& op : std::vector<std::function<std::optional<VolumeState>(AudioOutput&)>>{
               [](AudioOutput& o) { return o.set(0.25f); },
               [](AudioOutput& o) { return o.apply(VolumeKey::up, false); },
               [](AudioOutput& o) { return o.apply(VolumeKey::mute, false); }}) {
        // A new device for each operation, so that the empty log speaks for that operation alone.
        Rig rig(0.5f, false, c.setup);
        EXPECT_EQ(op(rig.output), std::nullopt);
        EXPECT_TRUE(rig.device.writes.empty());
      }
    }
  }
}

TEST(AudioOutputSet, WritesLevelThenUnmutes) {
  struct Case {
    std::string name;
    bool muted;
    Arrange setup;
    float level;
    std::optional<VolumeState> expected;
    std::vector<Write> writes;
  };
  // The device starts at 0.5. A target of 0.50005 differs by only 0.00005, so no level is written
  // and the reported level stays 0.5, yet the unmute still happens. When the volume write fails,
  // the empty log also shows that no unmute was tried, since the fake would have accepted and
  // logged it.
  const std::vector<Case> cases = {
      {"change below the threshold: no write, still unmutes",
       true,
       {},
       0.50005f,
       VolumeState{0.5f, false},
       {{kMute, 0.0f}}},
      {"silence on a muted device stays muted",
       true,
       {},
       0.0f,
       VolumeState{0.0f, true},
       {{kMain, 0.0f}}},
      {"level on a muted device: level first, then unmute",
       true,
       {},
       0.25f,
       VolumeState{0.25f, false},
       {{kMain, 0.25f}, {kMute, 0.0f}}},
      {"unmuted device: only the level",
       false,
       {},
       0.25f,
       VolumeState{0.25f, false},
       {{kMain, 0.25f}}},
      {"volume write fails",
       true,
       [](auto& d) { d.volumeWriteFails = true; },
       0.25f,
       std::nullopt,
       {}},
      {"failed unmute keeps the level and the mute",
       true,
       [](auto& d) { d.muteWriteFails = true; },
       0.25f,
       VolumeState{0.25f, true},
       {{kMain, 0.25f}}},
      {"failed read-back: the level and the mute as written",
       true,
       [](auto& d) { d.readsFailAfterWrite = true; },
       0.25f,
       VolumeState{0.25f, false},
       {{kMain, 0.25f}, {kMute, 0.0f}}},
      {"failed read-back after a failed unmute",
       true,
       [](auto& d) {
         // The logged volume write makes every later read fail, and the refused unmute leaves no
         // entry. The expected 0.25 and muted can therefore come only from what set() wrote and
         // what it knew before.
         d.readsFailAfterWrite = true;
         d.muteWriteFails = true;
       },
       0.25f,
       VolumeState{0.25f, true},
       {{kMain, 0.25f}}},
      {"scalar fallback is the control written",
       false,
       [](auto& d) {
         d.volume[kMain].reset();
         d.volume[kScalar] = 0.5f;
       },
       0.25f,
       VolumeState{0.25f, false},
       {{kScalar, 0.25f}}},
      {"no mute control: nothing to unmute",
       true,
       [](auto& d) { d.settable[kMute] = false; },
       0.25f,
       VolumeState{0.25f, false},
       {{kMain, 0.25f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(0.5f, c.muted, c.setup);
    EXPECT_EQ(rig.output.set(c.level), c.expected);
    EXPECT_EQ(rig.device.writes, c.writes);
  }
}

TEST(AudioOutputMute, TogglesAndFallsBackToTheInvertedState) {
  struct Case {
    std::string name;
    bool muted;
    Arrange setup;
    std::optional<VolumeState> expected;
  };
  // In the last row the device can't be read after the write, so the result is the earlier state
  // inverted: not muted becomes muted, with the level still 0.5.
  const std::vector<Case> cases = {
      {"mutes", false, {}, VolumeState{0.5f, true}},
      {"unmutes", true, {}, VolumeState{0.5f, false}},
      {"no mute control", false, [](auto& d) { d.settable[kMute] = false; }, std::nullopt},
      {"write fails", false, [](auto& d) { d.muteWriteFails = true; }, std::nullopt},
      {"read-back fails", false, [](auto& d) { d.readsFailAfterWrite = true; },
       VolumeState{0.5f, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(0.5f, c.muted, c.setup);
    EXPECT_EQ(rig.output.apply(VolumeKey::mute, false), c.expected);
  }
}

TEST(AudioOutputMute, TwoPressesReturnToTheStartAndKeepTheLevel) {
  for (const bool startMuted : {false, true}) {
    Rig rig(0.3f, startMuted);
    // The fine flag means nothing to mute.
    ASSERT_EQ(rig.output.apply(VolumeKey::mute, true), (VolumeState{0.3f, !startMuted}));
    EXPECT_EQ(rig.output.apply(VolumeKey::mute, false), (VolumeState{0.3f, startMuted}));
    // Starting unmuted, the log is 1 then 0; starting muted, 0 then 1. No volume entry may appear,
    // as muting must leave the level alone.
    EXPECT_EQ(rig.device.writes, (std::vector<Write>{{kMute, startMuted ? 0.0f : 1.0f},
                                                     {kMute, startMuted ? 1.0f : 0.0f}}));
  }
}

TEST(AudioOutput, FindsTheDefaultDeviceAnewForEveryOperation) {
  Rig rig;
  ASSERT_TRUE(rig.output.apply(VolumeKey::up, false));
  rig.device.device = 9;
  ASSERT_TRUE(rig.output.apply(VolumeKey::up, false));
  // The fake starts as device 7. Each press from 0.5 unmuted makes one write, so a remembered
  // device would show up as 7 twice.
  EXPECT_EQ(rig.device.writtenDevices, (std::vector<DeviceId>{7, 9}));
}

TEST(VolumeStateWebForm, RoundsHalvesAwayFromZero) {
  // These levels are exact in binary, so the halves are true halves. 0.125 gives 12.5 and must
  // become 13, where rounding halves to even would give 12; 0.0625 gives 6.25 and becomes 6.
  const std::vector<std::pair<float, int>> cases = {{0.125f, 13}, {0.0625f, 6},    {0.5625f, 56},
                                                    {1.0f, 100},  {0.515625f, 52}, {0.0f, 0},
                                                    {0.375f, 38}, {0.0078125f, 1}};
  for (const auto& [level, percent] : cases) {
    SCOPED_TRACE(level);
    const auto web = VolumeState{level, false}.webValue();
    EXPECT_EQ(web, (nlohmann::json{{"level", percent}, {"muted", false}, {"available", true}}));
    // The JSON library treats 13 and 13.0 as equal, so the comparison above would not notice a
    // floating-point level.
    EXPECT_TRUE(web["level"].is_number_integer());
  }
  EXPECT_EQ((VolumeState{0.5f, true}).webValue()["muted"], true);
  EXPECT_EQ(unavailableWebValue(), (nlohmann::json{{"available", false}}));
}

TEST(VolumeStateValue, EqualityIsExact) {
  EXPECT_EQ((VolumeState{0.5f, true}), (VolumeState{0.5f, true}));
  EXPECT_NE((VolumeState{0.5f, false}), (VolumeState{0.5f, true}));
  EXPECT_NE((VolumeState{0.5f, false}), (VolumeState{std::nextafter(0.5f, 1.0f), false}));
}

TEST(VolumeKeyValue, RawValues) {
  // 1L << 16 has its low 16 bits all zero. Narrowed to 16 bits before the check, it would pass for
  // 0 and be taken as up.
  const std::vector<std::pair<long, std::optional<VolumeKey>>> cases = {
      {0, VolumeKey::up}, {1, VolumeKey::down}, {7, VolumeKey::mute}, {2, std::nullopt},
      {6, std::nullopt},  {8, std::nullopt},    {-1, std::nullopt},   {1L << 16, std::nullopt},
  };
  for (const auto& [raw, key] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(volumeKeyFromRaw(raw), key);
    if (key) {
      EXPECT_EQ(rawValue(*key), raw);
    }
  }
  EXPECT_EQ(std::hash<VolumeKey>{}(VolumeKey::mute), std::hash<int>{}(7));
}

}  // namespace
}  // namespace kesh
