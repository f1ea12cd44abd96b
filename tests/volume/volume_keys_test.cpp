/*
 * Drives VolumeKeys through a fake tap, with no display or keyboard involved. The fixture hands
 * the tap to VolumeKeys but keeps a shared pointer to the tap's state, so a test can feed events
 * into the installed callback, switch the tap off and count installs and removes. Each event is
 * checked twice over: by the callback's answer, which says whether the event is removed, and by
 * the calls the volume handler recorded. Events can be delivered only after a successful start,
 * since that is what stores the callback.
 */
#include "volume/volume_keys.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kesh {
namespace {

using namespace aux_key;

// A tap whose events the test delivers itself.
struct FakeTap : KeyTap {
  // Lives outside the tap because VolumeKeys owns the tap through a unique_ptr; the fixture still
  // needs to read and change these values.
  struct State {
    int installs = 0;
    int removes = 0;
    bool allowInstall = true;
    bool enabled = false;
    Handler handler;
  };
  explicit FakeTap(std::shared_ptr<State> s) : state(std::move(s)) {}
  bool install(Handler h) override {
    ++state->installs;
    // A refused install is still counted, but leaves the handler and the enabled flag as they
    // were.
    if (!state->allowInstall) return false;
    state->handler = std::move(h);
    state->enabled = true;
    return true;
  }
  void remove() override {
    ++state->removes;
    // Delivering an event after this would call an empty std::function, which throws, so tests
    // must start again first.
    state->handler = nullptr;
    state->enabled = false;
  }
  bool enabled() const override { return state->enabled; }
  std::shared_ptr<State> state;
};

struct Call {
  VolumeKey key;
  bool fine;
  friend bool operator==(const Call&, const Call&) = default;
};

class VolumeKeysTest : public ::testing::Test {
 protected:
  // Must be declared before keys, whose initializer copies this pointer. The handler also uses
  // calls and accept through this, so both have to outlive keys; members are destroyed in reverse
  // order.
  std::shared_ptr<FakeTap::State> tap = std::make_shared<FakeTap::State>();
  std::vector<Call> calls;
  bool accept = true;
  VolumeKeys keys{std::make_unique<FakeTap>(tap), [this](VolumeKey k, bool fine) {
                    calls.push_back({k, fine});
                    return accept;
                  }};

  // What the tap's callback answers for the event (true: removed).
  bool deliver(const AuxKeyEvent& e) { return tap->handler(e); }
};

constexpr unsigned kUpCode = 0, kDownCode = 1, kMuteCode = 7;

TEST_F(VolumeKeysTest, DecodesPressesAndSwallowsTheirKeyUps) {
  struct Case {
    std::string name;
    unsigned code;
    std::uint64_t modifiers;
    bool accept;
    std::vector<Call> calls;  // what the handler is asked
    // What the callback should answer for the press, and below for the release: true takes the
    // event away from other programs.
    bool downRemoved;
    bool upRemoved;
  };
  const std::vector<Case> cases = {
      {"plain up", kUpCode, 0, true, {{VolumeKey::up, false}}, true, true},
      {"plain down", kDownCode, 0, true, {{VolumeKey::down, false}}, true, true},
      {"plain mute", kMuteCode, 0, true, {{VolumeKey::mute, false}}, true, true},
      {"shift+option is fine",
       kDownCode,
       kShift | kOption,
       true,
       {{VolumeKey::down, true}},
       true,
       true},
      {"fine ignores other modifiers",
       kUpCode,
       kShift | kOption | kControl | kCommand,
       true,
       {{VolumeKey::up, true}},
       true,
       true},
      {"option alone goes to the system", kUpCode, kOption, true, {}, false, false},
      {"option+control goes to the system", kUpCode, kOption | kControl, true, {}, false, false},
      {"shift alone is not fine", kUpCode, kShift, true, {{VolumeKey::up, false}}, true, true},
      {"control is not fine", kUpCode, kControl, true, {{VolumeKey::up, false}}, true, true},
      {"command is not fine", kUpCode, kCommand, true, {{VolumeKey::up, false}}, true, true},
      {"declined press and its key-up pass",
       kUpCode,
       0,
       false,
       {{VolumeKey::up, false}},
       false,
       false},
  };
  ASSERT_TRUE(keys.start());
  // One VolumeKeys serves all the cases, so each must release its key and leave the swallowed set
  // empty, or it would affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    accept = c.accept;
    EXPECT_EQ(deliver(make(c.code, kDown, false, c.modifiers)), c.downRemoved);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(deliver(make(c.code, kUp, false, c.modifiers)), c.upRemoved);
    EXPECT_TRUE(keys.swallowed().empty());
  }
}

TEST_F(VolumeKeysTest, LetsEverythingElsePassWithoutAsking) {
  ASSERT_TRUE(keys.start());
  std::vector<std::pair<std::string, AuxKeyEvent>> events;
  for (unsigned code : {2u, 3u, 4u, 5u, 6u, 8u, 16u, 0xFFFFu}) {
    events.push_back({"code " + std::to_string(code), make(code, kDown)});
  }
  // A valid volume-up press with one field changed, so only that field can be the reason it
  // passes.
  AuxKeyEvent wrongType = make(kUpCode, kDown);
  wrongType.type = 10;
  AuxKeyEvent wrongSubtype = make(kUpCode, kDown);
  wrongSubtype.subtype = 7;
  events.push_back({"wrong type", wrongType});
  events.push_back({"wrong subtype", wrongSubtype});
  events.push_back({"other key state", make(kUpCode, 0x0C)});
  for (const auto& [name, e] : events) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(deliver(e));
  }
  // Has to come before the last delivery, which is a real volume-up press and does reach the
  // handler.
  EXPECT_TRUE(calls.empty());
  // The upper half of the data word is not part of the key code.
  EXPECT_TRUE(deliver({kSystemDefined, kControlButtons,
                       (std::uint64_t{0xABCD} << 32) | data1(kUpCode, kDown, false), 0}));
}

TEST_F(VolumeKeysTest, HeldMuteTogglesOnceAndItsRepeatsFollowTheFirstPress) {
  ASSERT_TRUE(keys.start());
  // In the second round the press is declined, accept turns true, and the three repeats and the
  // key-up still answer false with one call recorded. It also shows that the key-up ended the
  // first round's hold.
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "first press handled" : "first press declined");
    calls.clear();
    accept = first;
    EXPECT_EQ(deliver(make(kMuteCode, kDown)), first);
    accept = !first;  // the handler would now answer the other way; it is not asked
    for (int i = 0; i < 3; ++i) EXPECT_EQ(deliver(make(kMuteCode, kDown, true)), first);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(deliver(make(kMuteCode, kUp)), first);
  }
}

TEST_F(VolumeKeysTest, HeldVolumeKeysStepOnEveryRepeat) {
  ASSERT_TRUE(keys.start());
  EXPECT_TRUE(deliver(make(kUpCode, kDown)));
  // The modifiers are read anew from each event: the plain first press gives a normal step, the
  // repeats with shift and option give fine ones.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(deliver(make(kUpCode, kDown, true, kShift | kOption)));
  EXPECT_EQ(calls, (std::vector<Call>{{VolumeKey::up, false},
                                      {VolumeKey::up, true},
                                      {VolumeKey::up, true},
                                      {VolumeKey::up, true}}));
  EXPECT_TRUE(deliver(make(kUpCode, kUp)));
}

TEST_F(VolumeKeysTest, KeyUpWithoutHandledKeyDownPasses) {
  ASSERT_TRUE(keys.start());
  EXPECT_FALSE(deliver(make(kDownCode, kUp)));
  // Swallowing one key does not swallow another key's key-up.
  EXPECT_TRUE(deliver(make(kUpCode, kDown)));
  EXPECT_FALSE(deliver(make(kDownCode, kUp)));
  EXPECT_TRUE(deliver(make(kUpCode, kUp)));
}

TEST_F(VolumeKeysTest, StartInstallsOnceAndStopForgetsSwallowedKeys) {
  EXPECT_FALSE(keys.active());
  EXPECT_TRUE(keys.start());
  // With a working tap a second start reports success without installing again.
  EXPECT_TRUE(keys.start());
  EXPECT_EQ(tap->installs, 1);
  EXPECT_TRUE(keys.active());

  EXPECT_TRUE(deliver(make(kUpCode, kDown)));
  EXPECT_TRUE(keys.swallowed().contains(VolumeKey::up));
  keys.stop();
  EXPECT_FALSE(keys.active());
  EXPECT_EQ(tap->removes, 1);
  EXPECT_TRUE(keys.swallowed().empty());

  // The first key-up after a restart passes.
  ASSERT_TRUE(keys.start());
  // This key was swallowed before the stop, so its key-up would be removed if the set had
  // survived.
  EXPECT_FALSE(deliver(make(kUpCode, kUp)));
  keys.stop();
  keys.stop();
  // One remove from the first stop and one from the second; the third found nothing installed.
  EXPECT_EQ(tap->removes, 2);
}

TEST_F(VolumeKeysTest, StartReplacesATapThatStoppedWorking) {
  ASSERT_TRUE(keys.start());
  EXPECT_TRUE(deliver(make(kUpCode, kDown)));
  // Set directly, without remove(), so VolumeKeys can learn of it only by asking the tap.
  tap->enabled = false;  // e.g. the display connection went away
  EXPECT_FALSE(keys.active());
  EXPECT_TRUE(keys.start());
  EXPECT_EQ(tap->installs, 2);
  // The dead tap is removed once even though it had already stopped working.
  EXPECT_EQ(tap->removes, 1);
  EXPECT_TRUE(keys.swallowed().empty());
}

TEST_F(VolumeKeysTest, StartFailsWhenTheKeysCannotBeTaken) {
  tap->allowInstall = false;
  EXPECT_FALSE(keys.start());
  EXPECT_FALSE(keys.active());
  keys.stop();
  EXPECT_EQ(tap->removes, 0);  // nothing was installed, nothing to remove
  // A failed start leaves the tap usable, so the same object can be tried again.
  tap->allowInstall = true;
  EXPECT_TRUE(keys.start());
}

}  // namespace
}  // namespace kesh
