// The GlobalShortcuts portal tap against a stand-in portal on the session's
// private bus: the exchange as each kind of portal wants it (the shortcuts in
// CreateSession, a bind only for what the desktop lacks), what the answers
// make of the tap's state and its observer, no new session without
// askAgain(), a portal that restarts, and the key events from Activated and
// Deactivated.
#include "volume/portal_global_shortcuts.h"
#include "volume/fake_shortcuts_portal.h"
#include "volume/volume_keys.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <iterator>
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

// Counts the warnings logged while it lives.
class Warnings {
 public:
  Warnings() : previous_(g_log_set_default_handler(&Warnings::count, this)) {}
  ~Warnings() { g_log_set_default_handler(previous_, nullptr); }
  Warnings(const Warnings&) = delete;
  Warnings& operator=(const Warnings&) = delete;
  int seen() const { return seen_; }

 private:
  static void count(const gchar* domain, GLogLevelFlags level, const gchar* message,
                    gpointer data) {
    if (level & G_LOG_LEVEL_WARNING) ++static_cast<Warnings*>(data)->seen_;
    g_log_default_handler(domain, level, message, nullptr);
  }
  GLogFunc previous_;
  int seen_ = 0;
};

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

  EXPECT_EQ(f.portal.calls(), (std::vector<std::string>{"Register", "CreateSession",
                                                        "ListShortcuts", "BindShortcuts"}));
  EXPECT_EQ(f.portal.registeredId(), kAppId);
  // Plasma's portal names the component after the session's token.
  EXPECT_TRUE(f.portal.lastSession().ends_with("/KeshVolume")) << f.portal.lastSession();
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
  // Granted, but no key has proved it yet.
  EXPECT_EQ(f.tap->answer(), ShortcutsPortal::granted);
  EXPECT_TRUE(f.tap->enabled());
  EXPECT_TRUE(f.tap->unboundKeys().empty());
  f.portal.activate("mute");
  ASSERT_TRUE(waitFor([&] { return f.tap->answer() == ShortcutsPortal::bound; }));
}

// Each kind of portal binds all five, and a bind (which opens Plasma 5.27's
// settings window, or asks the user elsewhere) comes only where the desktop
// lacks the shortcuts: not at the second start.
struct VersionCase {
  const char* name;
  Behaviour behaviour;
  std::vector<std::string> firstStart;
  std::vector<std::string> secondStart;
};

class PortalVersions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(PortalVersions, BindAllFiveAndBindNothingTheDesktopHas) {
  const VersionCase& c = GetParam();
  FakeShortcutsPortal portal(c.behaviour);
  for (const auto* expected : {&c.firstStart, &c.secondStart}) {
    const std::size_t before = portal.calls().size();
    auto tap = makePortalGlobalShortcutsTap(kAppId);
    ASSERT_TRUE(tap->install([](const AuxKeyEvent&) { return true; }));
    ASSERT_TRUE(waitFor([&] { return tap->answer() != ShortcutsPortal::pending; }));
    EXPECT_EQ(tap->answer(), ShortcutsPortal::granted);
    EXPECT_TRUE(tap->unboundKeys().empty());
    // The first tap's goodbye may come in between.
    std::vector<std::string> calls;
    std::copy_if(portal.calls().begin() + static_cast<long>(before), portal.calls().end(),
                 std::back_inserter(calls),
                 [](const std::string& c) { return c != "Session.Close"; });
    EXPECT_EQ(calls, *expected);
  }
  EXPECT_EQ(portal.asked().size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Portals, PortalVersions,
                         ::testing::Values(
                             // Plasma 5.27 behind xdg-desktop-portal 1.16: the session's answer
                             // lists what it bound.
                             VersionCase{"Plasma527",
                                         Behaviour().likePlasma527(),
                                         {"Register", "CreateSession"},
                                         {"Register", "CreateSession"}},
                             // The same backend behind a portal that drops the list from the
                             // answer: ListShortcuts has it.
                             VersionCase{"Plasma527ListedLater",
                                         Behaviour().readingCreateSessionOnly(),
                                         {"Register", "CreateSession", "ListShortcuts"},
                                         {"Register", "CreateSession", "ListShortcuts"}},
                             // Plasma 6.1 on, GNOME: the bind takes the list; the desktop keeps it.
                             VersionCase{
                                 "BindTakesTheList",
                                 Behaviour(),
                                 {"Register", "CreateSession", "ListShortcuts", "BindShortcuts"},
                                 {"Register", "CreateSession", "ListShortcuts"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PortalGlobalShortcuts, APortalWithoutTheRegistryStillBinds) {
  Fixture f(Behaviour().withoutRegistry());
  ASSERT_TRUE(f.install());
  ASSERT_TRUE(f.answered());
  // The bus answered Register with UnknownMethod before the stand-in saw it.
  EXPECT_EQ(f.portal.calls(),
            (std::vector<std::string>{"CreateSession", "ListShortcuts", "BindShortcuts"}));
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

// kglobalaccel's invokeShortcut sends Activated alone: each one a second
// apart is a press of its own (two mutes toggle twice), while a held key's
// quick Activateds still repeat.
TEST(PortalGlobalShortcuts, ActivatedWithoutDeactivatedIsAPressUnlessItFollowsClosely) {
  FakeShortcutsPortal portal({});
  std::vector<std::pair<VolumeKey, bool>> keys;
  VolumeKeys volumeKeys(makePortalGlobalShortcutsTap(kAppId), [&](VolumeKey key, bool fine) {
    keys.emplace_back(key, fine);
    return true;
  });
  volumeKeys.start();
  ASSERT_TRUE(waitFor([&] { return volumeKeys.start(); }));

  portal.activate("mute");
  ASSERT_TRUE(waitFor([&] { return keys.size() == 1; }));
  waitFor([] { return false; }, 800ms);
  portal.activate("mute");
  ASSERT_TRUE(waitFor([&] { return keys.size() == 2; }));
  // Held: the volume steps with every repeat, mute does not toggle again.
  for (const char* id : {"volume-up", "volume-up", "volume-up", "mute", "mute"})
    portal.activate(id);
  portal.deactivate("volume-up");
  settle();
  using K = VolumeKey;
  EXPECT_EQ(
      keys,
      (std::vector<std::pair<VolumeKey, bool>>{
          {K::mute, false}, {K::mute, false}, {K::up, false}, {K::up, false}, {K::up, false}}));
}

struct AnswerCase {
  const char* name;
  Behaviour behaviour;
  ShortcutsPortal answer;
  bool enabled;
  std::vector<VolumeShortcut> unbound;
  bool asksAgain;
};

class PortalAnswers : public ::testing::TestWithParam<AnswerCase> {};

// Each answer reads as its row says. Looking at the keys again (VolumeKeys
// reinstalls the tap at each menu opening) neither opens a new session nor
// warns again; only askAgain() does, where the keys are not granted.
TEST_P(PortalAnswers, ReadAsTheRowSaysAndOnlyAskAgainAsksAgain) {
  const AnswerCase& c = GetParam();
  Warnings warnings;
  Fixture f(c.behaviour);
  ASSERT_TRUE(f.install());
  ASSERT_TRUE(f.answered());
  EXPECT_EQ(f.tap->answer(), c.answer);
  EXPECT_EQ(f.tap->enabled(), c.enabled);
  EXPECT_EQ(f.tap->unboundKeys(), c.unbound);

  for (int i = 0; i < 3; ++i) {
    f.tap->remove();
    EXPECT_EQ(f.install(), c.answer != ShortcutsPortal::absent);
    settle();
  }
  EXPECT_EQ(f.portal.count("CreateSession"), 1);
  EXPECT_EQ(f.tap->answer(), c.answer);
  EXPECT_LE(warnings.seen(), 1);

  ASSERT_EQ(f.tap->askAgain(), c.asksAgain);
  if (!c.asksAgain) return;
  EXPECT_EQ(f.tap->answer(), ShortcutsPortal::pending);
  ASSERT_TRUE(f.answered());
  EXPECT_EQ(f.portal.count("CreateSession"), 2);
  EXPECT_EQ(f.tap->answer(), c.answer);
}

const std::vector<VolumeShortcut> kAll = {{VolumeKey::up, false},
                                          {VolumeKey::down, false},
                                          {VolumeKey::mute, false},
                                          {VolumeKey::up, true},
                                          {VolumeKey::down, true}};

INSTANTIATE_TEST_SUITE_P(
    Binds, PortalAnswers,
    ::testing::Values(
        AnswerCase{"AllBound", Behaviour(), ShortcutsPortal::granted, true, {}, false},
        // Plasma after its dialog: the answer has no list; ListShortcuts has
        // it, with mute left without a key and the fine steps not taken.
        AnswerCase{
            "SomeBoundListedAfterTheDialog",
            Behaviour()
                .binding({{"volume-up", "Volume Up"}, {"volume-down", "Volume Down"}, {"mute", ""}})
                .listingAfterTheBind(),
            ShortcutsPortal::partlyBound,
            true,
            {{VolumeKey::mute, false}, {VolumeKey::up, true}, {VolumeKey::down, true}},
            true},
        AnswerCase{"SomeBoundInTheAnswer",
                   Behaviour().binding({{"volume-up", "Volume Up"}}),
                   ShortcutsPortal::partlyBound,
                   true,
                   {{VolumeKey::down, false},
                    {VolumeKey::mute, false},
                    {VolumeKey::up, true},
                    {VolumeKey::down, true}},
                   true},
        // Hyprland lists every shortcut with an empty trigger: the user binds
        // them in its configuration.
        AnswerCase{"ListedWithoutTriggers",
                   Behaviour().binding({{"volume-up", ""},
                                        {"volume-down", ""},
                                        {"mute", ""},
                                        {"volume-up-fine", ""},
                                        {"volume-down-fine", ""}}),
                   ShortcutsPortal::unbound, false, kAll, true},
        AnswerCase{"BindCancelled", Behaviour().answering(1), ShortcutsPortal::cancelled, false,
                   kAll, true},
        AnswerCase{
            "BindFailed", Behaviour().answering(2), ShortcutsPortal::absent, false, {}, true},
        AnswerCase{"SessionCancelled", Behaviour().creating(1), ShortcutsPortal::cancelled, false,
                   kAll, true},
        // A portal without a backend for the desktop (a KDE portal installed
        // on sway).
        AnswerCase{"NoBackend", Behaviour().creating(2), ShortcutsPortal::absent, false, {}, true}),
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

TEST(PortalGlobalShortcuts, ASessionClosedByThePortalStaysClosedUntilAskedAgain) {
  Fixture f({});
  ASSERT_TRUE(f.install());
  ASSERT_TRUE(f.answered());
  ASSERT_TRUE(f.tap->enabled());

  f.portal.closeSession();
  ASSERT_TRUE(waitFor([&] { return !f.tap->enabled(); }));
  EXPECT_EQ(f.tap->answer(), ShortcutsPortal::closed);
  EXPECT_EQ(f.tap->unboundKeys(), kAll);
  f.portal.activate("volume-up");
  f.tap->remove();
  ASSERT_TRUE(f.install());
  settle();
  EXPECT_TRUE(f.events.empty());
  EXPECT_EQ(f.portal.sessionsCreated(), 1);

  ASSERT_TRUE(f.tap->askAgain());
  ASSERT_TRUE(waitFor([&] { return f.tap->enabled(); }));
  EXPECT_EQ(f.portal.sessionsCreated(), 2);
  // A fresh connection registers before its first call again; the desktop
  // still has the shortcuts, so nothing is bound twice.
  EXPECT_EQ(f.portal.calls(),
            (std::vector<std::string>{"Register", "CreateSession", "ListShortcuts", "BindShortcuts",
                                      "Register", "CreateSession", "ListShortcuts"}));
}

// A restarted portal has forgotten the session: the tap opens a new one by
// itself, and binds nothing again where the desktop kept the shortcuts, so no
// settings window opens. A portal that stays away leaves the tap absent until
// it comes back.
class PortalRestarts : public ::testing::TestWithParam<Behaviour> {};

TEST_P(PortalRestarts, BindAgainWithoutABind) {
  Fixture f(GetParam());
  std::vector<ShortcutsPortal> told;
  f.tap->observeAnswer([&] { told.push_back(f.tap->answer()); });
  // The observer has been told `answer`, as the last news.
  auto toldOf = [&](ShortcutsPortal answer) {
    return waitFor([&] { return !told.empty() && told.back() == answer; }, 10s);
  };
  ASSERT_TRUE(f.install());
  ASSERT_TRUE(toldOf(ShortcutsPortal::granted));
  const int binds = f.portal.count("BindShortcuts");

  f.portal.vanish();
  ASSERT_TRUE(toldOf(ShortcutsPortal::pending));
  EXPECT_FALSE(f.tap->enabled());
  f.portal.appear();
  ASSERT_TRUE(toldOf(ShortcutsPortal::granted));
  EXPECT_EQ(f.portal.sessionsCreated(), 2);
  f.portal.activate("volume-down");
  ASSERT_TRUE(toldOf(ShortcutsPortal::bound));
  EXPECT_EQ(f.events, (std::vector<Decoded>{{1, aux_key::kDown, false, 0}}));

  f.portal.vanish();
  ASSERT_TRUE(toldOf(ShortcutsPortal::absent));
  f.portal.appear();
  ASSERT_TRUE(toldOf(ShortcutsPortal::granted));
  EXPECT_EQ(f.portal.count("BindShortcuts"), binds);
  EXPECT_TRUE(std::adjacent_find(told.begin(), told.end()) == told.end());
}

INSTANTIATE_TEST_SUITE_P(Portals, PortalRestarts,
                         ::testing::Values(Behaviour(), Behaviour().likePlasma527()));

// The observer hears each change once, at a later turn of the main loop,
// never from inside a call to the tap: it may call the tap itself.
TEST(PortalGlobalShortcuts, TheObserverHearsEachChangeOnceAndNeverFromInsideACall) {
  Fixture f(Behaviour().creating(1));
  std::vector<ShortcutsPortal> told;
  bool inCall = false;
  bool reentered = false;
  f.tap->observeAnswer([&] {
    reentered = reentered || inCall;
    told.push_back(f.tap->answer());
  });
  auto calling = [&](auto&& action) {
    inCall = true;
    action();
    inCall = false;
  };
  calling([&] { f.install(); });
  ASSERT_TRUE(f.answered());
  ASSERT_TRUE(waitFor([&] { return !told.empty(); }));
  EXPECT_EQ(told, (std::vector<ShortcutsPortal>{ShortcutsPortal::cancelled}));

  for (int i = 0; i < 2; ++i) {
    bool asked = false;
    calling([&] { asked = f.tap->askAgain(); });
    ASSERT_TRUE(asked);
    ASSERT_TRUE(waitFor([&] { return f.portal.count("CreateSession") == i + 2; }));
    ASSERT_TRUE(f.answered());
    settle();
    calling([&] {
      f.tap->remove();
      f.install();
    });
    settle();
  }
  EXPECT_FALSE(reentered);
  EXPECT_EQ(told.back(), ShortcutsPortal::cancelled);
  EXPECT_TRUE(std::adjacent_find(told.begin(), told.end()) == told.end());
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
  // Nobody to ask, until a portal appears.
  EXPECT_FALSE(tap->install([](const AuxKeyEvent&) { return true; }));
  EXPECT_FALSE(tap->askAgain());
}

}  // namespace
}  // namespace kesh
