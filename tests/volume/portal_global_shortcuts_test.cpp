// The GlobalShortcuts portal tap against a stand-in portal on the session's
// private bus: the Register / CreateSession / BindShortcuts exchange, what the
// portal's answers make of enabled() and the unbound keys, the key events
// from Activated and Deactivated, and a session the portal closes.
#include "volume/portal_global_shortcuts.h"
#include "volume/fake_shortcuts_portal.h"
#include "volume/volume_keys.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <functional>
#include <future>
#include <utility>
#include <vector>

namespace kesh {
namespace {

using namespace std::chrono_literals;
using test::FakeShortcutsPortal;
using Behaviour = FakeShortcutsPortal::Behaviour;

constexpr char kAppId[] = "com.quorbel.keshvolume";

// Runs the main context until `done` holds or `limit` has passed.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Lets queued bus traffic arrive when the test expects nothing to happen.
void settle() {
  waitFor([] { return false; }, 200ms);
}

struct Decoded {
  unsigned code;
  unsigned state;
  bool repeat;
  std::uint64_t modifiers;
  friend bool operator==(const Decoded&, const Decoded&) = default;
};

Decoded decode(const AuxKeyEvent& e) {
  const auto word = static_cast<std::uint32_t>(e.data1);
  return {word >> 16, (word >> 8) & 0xFFu, (word & 1u) != 0, e.modifiers};
}

constexpr std::uint64_t kFine = aux_key::kShift | aux_key::kOption;

struct Fixture {
  explicit Fixture(FakeShortcutsPortal::Behaviour behaviour) : portal(std::move(behaviour)) {}

  bool install() {
    return tap->install([this](const AuxKeyEvent& e) {
      events.push_back(decode(e));
      return true;
    });
  }
  bool answered() {
    return waitFor([this] { return tap->answer() != ShortcutsPortal::pending; });
  }

  FakeShortcutsPortal portal;
  std::unique_ptr<PortalKeyTap> tap = makePortalGlobalShortcutsTap(kAppId);
  std::vector<Decoded> events;
};

TEST(PortalGlobalShortcuts, RegistersFirstThenBindsTheFiveShortcutsWithTheirTriggers) {
  Fixture f({});
  EXPECT_EQ(f.tap->answer(), ShortcutsPortal::pending);
  ASSERT_TRUE(f.install());
  // install() only starts the exchange.
  EXPECT_FALSE(f.tap->enabled());
  ASSERT_TRUE(f.answered());

  EXPECT_EQ(f.portal.calls(),
            (std::vector<std::string>{"Register", "CreateSession", "BindShortcuts"}));
  EXPECT_EQ(f.portal.registeredId(), kAppId);
  std::vector<std::pair<std::string, std::string>> asked;
  for (const auto& a : f.portal.asked()) {
    EXPECT_FALSE(a.description.empty()) << a.id;
    asked.emplace_back(a.id, a.preferredTrigger);
  }
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{
                       {"volume-up", "XF86AudioRaiseVolume"},
                       {"volume-down", "XF86AudioLowerVolume"},
                       {"mute", "XF86AudioMute"},
                       {"volume-up-fine", "SHIFT+ALT+XF86AudioRaiseVolume"},
                       {"volume-down-fine", "SHIFT+ALT+XF86AudioLowerVolume"},
                   }));
  EXPECT_EQ(f.tap->answer(), ShortcutsPortal::bound);
  EXPECT_TRUE(f.tap->enabled());
  EXPECT_TRUE(f.tap->unboundKeys().empty());
}

TEST(PortalGlobalShortcuts, APortalWithoutTheRegistryStillBinds) {
  Fixture f(Behaviour().withoutRegistry());
  ASSERT_TRUE(f.install());
  ASSERT_TRUE(f.answered());
  // The bus answered Register with UnknownMethod before the stand-in saw it.
  EXPECT_EQ(f.portal.calls(), (std::vector<std::string>{"CreateSession", "BindShortcuts"}));
  EXPECT_TRUE(f.tap->enabled());
}

TEST(PortalGlobalShortcuts, ActivationsArriveAsKeyDownsAndUpsWithRepeatsAndTheFineModifiers) {
  Fixture f({});
  ASSERT_TRUE(f.install());
  ASSERT_TRUE(f.answered());

  f.portal.activate("volume-up");
  f.portal.activate("volume-up");  // held: the portal activates again
  f.portal.deactivate("volume-up");
  f.portal.activate("volume-down-fine");
  f.portal.deactivate("volume-down-fine");
  f.portal.activate("mute");
  f.portal.deactivate("mute");
  // Neither another session's shortcut nor an id of nobody's is a key.
  f.portal.activate("volume-up", "/org/freedesktop/portal/desktop/session/1_99/other");
  f.portal.activate("brightness-up");
  ASSERT_TRUE(waitFor([&] { return f.events.size() >= 7; }));
  settle();

  EXPECT_EQ(f.events, (std::vector<Decoded>{
                          {0, aux_key::kDown, false, 0},
                          {0, aux_key::kDown, true, 0},
                          {0, aux_key::kUp, false, 0},
                          {1, aux_key::kDown, false, kFine},
                          {1, aux_key::kUp, false, kFine},
                          {7, aux_key::kDown, false, 0},
                          {7, aux_key::kUp, false, 0},
                      }));
}

struct AnswerCase {
  const char* name;
  Behaviour behaviour;
  ShortcutsPortal answer;
  bool enabled;
  std::vector<VolumeShortcut> unbound;
};

class PortalAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(PortalAnswers, ReadAsTheRowSays) {
  const AnswerCase& c = GetParam();
  Fixture f(c.behaviour);
  ASSERT_TRUE(f.install());
  ASSERT_TRUE(f.answered());
  EXPECT_EQ(f.tap->answer(), c.answer);
  EXPECT_EQ(f.tap->enabled(), c.enabled);
  EXPECT_EQ(f.tap->unboundKeys(), c.unbound);
}

const std::vector<VolumeShortcut> kAll = {{VolumeKey::up, false},
                                          {VolumeKey::down, false},
                                          {VolumeKey::mute, false},
                                          {VolumeKey::up, true},
                                          {VolumeKey::down, true}};

INSTANTIATE_TEST_SUITE_P(
    Binds, PortalAnswers,
    ::testing::Values(
        AnswerCase{"AllBound", Behaviour(), ShortcutsPortal::bound, true, {}},
        // Plasma after its dialog: the answer has no list; ListShortcuts has
        // it, with mute left without a key and the fine steps not taken.
        AnswerCase{
            "SomeBoundListedAfterTheDialog",
            Behaviour()
                .binding({{"volume-up", "Volume Up"}, {"volume-down", "Volume Down"}, {"mute", ""}})
                .listingAfterTheBind(),
            ShortcutsPortal::partlyBound,
            true,
            {{VolumeKey::mute, false}, {VolumeKey::up, true}, {VolumeKey::down, true}}},
        AnswerCase{"SomeBoundInTheAnswer",
                   Behaviour().binding({{"volume-up", "Volume Up"}}),
                   ShortcutsPortal::partlyBound,
                   true,
                   {{VolumeKey::down, false},
                    {VolumeKey::mute, false},
                    {VolumeKey::up, true},
                    {VolumeKey::down, true}}},
        // Hyprland lists every shortcut with an empty trigger: the user binds
        // them in its configuration.
        AnswerCase{"ListedWithoutTriggers",
                   Behaviour().binding({{"volume-up", ""},
                                        {"volume-down", ""},
                                        {"mute", ""},
                                        {"volume-up-fine", ""},
                                        {"volume-down-fine", ""}}),
                   ShortcutsPortal::unbound, false, kAll},
        AnswerCase{"UserCancelled", Behaviour().answering(1), ShortcutsPortal::unbound, false,
                   kAll},
        AnswerCase{"PortalFailed", Behaviour().answering(2), ShortcutsPortal::unbound, false,
                   kAll}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortalGlobalShortcuts, KeysAssignedLaterInTheDesktopSettingsEnableTheTap) {
  Fixture f(Behaviour().answering(1));
  ASSERT_TRUE(f.install());
  ASSERT_TRUE(f.answered());
  ASSERT_FALSE(f.tap->enabled());

  f.portal.changeShortcuts({{"volume-up", "Volume Up"}, {"volume-down", "Volume Down"}});
  ASSERT_TRUE(waitFor([&] { return f.tap->enabled(); }));
  EXPECT_EQ(f.tap->answer(), ShortcutsPortal::partlyBound);
  f.portal.activate("volume-down");
  ASSERT_TRUE(waitFor([&] { return !f.events.empty(); }));
  EXPECT_EQ(f.events.front(), (Decoded{1, aux_key::kDown, false, 0}));
}

TEST(PortalGlobalShortcuts, ASessionClosedByThePortalDisablesTheTapAndTheNextInstallOpensANewOne) {
  Fixture f({});
  ASSERT_TRUE(f.install());
  ASSERT_TRUE(f.answered());
  ASSERT_TRUE(f.tap->enabled());

  f.portal.closeSession();
  ASSERT_TRUE(waitFor([&] { return !f.tap->enabled(); }));
  EXPECT_EQ(f.tap->answer(), ShortcutsPortal::closed);
  EXPECT_EQ(f.tap->unboundKeys(), kAll);
  f.portal.activate("volume-up");
  settle();
  EXPECT_TRUE(f.events.empty());

  f.tap->remove();
  ASSERT_TRUE(f.install());
  ASSERT_TRUE(waitFor([&] { return f.tap->enabled(); }));
  EXPECT_EQ(f.portal.sessionsCreated(), 2);
  // A fresh connection registers before its first call again.
  EXPECT_EQ(f.portal.calls(),
            (std::vector<std::string>{"Register", "CreateSession", "BindShortcuts", "Register",
                                      "CreateSession", "BindShortcuts"}));
}

// VolumeKeys retries start() while the dialog is open (the permission flow
// polls every second): that must neither open a second session nor ask again,
// and the keys count once the user has answered.
TEST(PortalGlobalShortcuts, UnderVolumeKeysRetriesWaitForTheOpenDialog) {
  FakeShortcutsPortal portal(Behaviour().holdingTheBind());
  std::vector<std::pair<VolumeKey, bool>> keys;
  VolumeKeys volumeKeys(makePortalGlobalShortcutsTap(kAppId), [&](VolumeKey key, bool fine) {
    keys.emplace_back(key, fine);
    return true;
  });
  EXPECT_FALSE(volumeKeys.start());
  ASSERT_TRUE(waitFor([&] { return portal.asked().size() == 5; }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(volumeKeys.start());
    settle();
  }
  EXPECT_EQ(portal.sessionsCreated(), 1);
  EXPECT_EQ(portal.asked().size(), 5u);

  portal.answerBind();
  ASSERT_TRUE(waitFor([&] { return volumeKeys.active(); }));
  EXPECT_TRUE(volumeKeys.start());
  portal.activate("volume-up-fine");
  portal.deactivate("volume-up-fine");
  ASSERT_TRUE(waitFor([&] { return !keys.empty() && volumeKeys.swallowed().empty(); }));
  EXPECT_EQ(keys, (std::vector<std::pair<VolumeKey, bool>>{{VolumeKey::up, true}}));
}

TEST(PortalGlobalShortcuts, RemoveStopsTheDeliveryButKeepsTheBinding) {
  Fixture f({});
  ASSERT_TRUE(f.install());
  ASSERT_TRUE(f.answered());
  f.tap->remove();
  EXPECT_FALSE(f.tap->enabled());
  f.portal.activate("volume-up");
  settle();
  EXPECT_TRUE(f.events.empty());

  ASSERT_TRUE(f.install());
  EXPECT_TRUE(f.tap->enabled());
  f.portal.activate("mute");
  ASSERT_TRUE(waitFor([&] { return !f.events.empty(); }));
  EXPECT_EQ(f.events, (std::vector<Decoded>{{7, aux_key::kDown, false, 0}}));
  EXPECT_EQ(f.portal.sessionsCreated(), 1);
}

TEST(PortalGlobalShortcuts, DestroyingTheTapClosesItsSession) {
  FakeShortcutsPortal portal(Behaviour().holdingTheBind());
  auto tap = makePortalGlobalShortcutsTap(kAppId);
  ASSERT_TRUE(tap->install([](const AuxKeyEvent&) { return true; }));
  // The dialog is up: the bind has come, so the tap knows its session.
  ASSERT_TRUE(waitFor([&] { return portal.asked().size() == 5; }));
  tap.reset();
  ASSERT_TRUE(waitFor([&] { return portal.session().empty(); }));
  EXPECT_EQ(portal.calls().back(), "Session.Close");
}

// The presence check blocks its thread, so it runs on another one while this
// thread serves the stand-in.
std::optional<bool> presenceWhileServing() {
  auto answer = std::async(std::launch::async, [] { return globalShortcutsPortalPresent(2s); });
  waitFor([&] { return answer.wait_for(0s) == std::future_status::ready; });
  return answer.get();
}

TEST(PortalGlobalShortcuts, PresenceAndAnAbsentPortal) {
  {
    FakeShortcutsPortal portal({});
    EXPECT_EQ(presenceWhileServing(), std::optional<bool>(true));
  }
  // The stand-in is gone: nothing owns the portal's name on this bus.
  EXPECT_EQ(presenceWhileServing(), std::optional<bool>(false));
  auto tap = makePortalGlobalShortcutsTap(kAppId);
  ASSERT_TRUE(tap->install([](const AuxKeyEvent&) { return true; }));
  ASSERT_TRUE(waitFor([&] { return tap->answer() != ShortcutsPortal::pending; }));
  EXPECT_EQ(tap->answer(), ShortcutsPortal::absent);
  EXPECT_FALSE(tap->enabled());
}

}  // namespace
}  // namespace kesh
