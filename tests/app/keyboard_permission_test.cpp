// The volume-keys permission flow through the controller, on the fake clock:
// taking the keys at once, the settings hand-off, the one polling timer and its
// 90-second deadline.
#include "app_test_support.h"

namespace kesh {
namespace {

using nlohmann::json;

class KeyboardPermissionTest : public VolumeAppTest {};

// The direct call and the tray entry must both do nothing once the keys are held, so the test
// tries each in turn.
TEST_F(KeyboardPermissionTest, WithTheKeysTakenNothingHappens) {
  startReady();
  ASSERT_TRUE(app_->keys().active());
  // Baselines are read after start-up, so whatever start-up itself installed or scheduled does not
  // count against the request.
  const int installs = tap_->installs;
  const auto timers = loop_->liveTimers();
  app_->requestPermission();
  app_->menuEntryChosen(*tray_->find("permission"));
  EXPECT_EQ(dialogs_->settingsOpened, 0);
  EXPECT_FALSE(app_->permissionPolling());
  EXPECT_EQ(loop_->liveTimers(), timers);
  EXPECT_EQ(tap_->installs, installs);
}

TEST_F(KeyboardPermissionTest, KeysThatCanBeTakenAreTakenWithoutSettingsOrTimer) {
  // Refusing only during start-up leaves the keys untaken; with the refusal lifted, the request's
  // own first attempt succeeds, so neither the settings nor a timer is needed.
  tap_->refuse = true;
  startReady();
  tap_->refuse = false;
  app_->requestPermission();
  EXPECT_TRUE(app_->keys().active());
  EXPECT_EQ(dialogs_->settingsOpened, 0);
  EXPECT_FALSE(app_->permissionPolling());
  EXPECT_EQ(tray_->find("permission")->label, "键盘音量键已接管") << "pushed to the host";
}

TEST_F(KeyboardPermissionTest, HeldKeysOpenTheSettingsAndAreTakenAtTheTickAfterTheyAreFreed) {
  tap_->refuse = true;
  startReady();
  const auto timers = loop_->liveTimers();
  app_->requestPermission();
  EXPECT_EQ(dialogs_->settingsOpened, 1);
  EXPECT_TRUE(app_->permissionPolling());
  // Ticks fall on whole seconds after the request: 29.5 + 0.4 = 29.9 s is still before tick 30,
  // and a further 0.6 s reaches 30.5 s, just past it.
  loop_->advance(29.5);
  EXPECT_FALSE(app_->keys().active());
  tap_->refuse = false;  // the user frees the keys 30 s in
  loop_->advance(0.4);
  EXPECT_FALSE(app_->keys().active()) << "not before the next tick";
  loop_->advance(0.6);
  EXPECT_TRUE(app_->keys().active());
  EXPECT_FALSE(app_->permissionPolling());
  EXPECT_EQ(loop_->liveTimers(), timers);
  EXPECT_EQ(tray_->find("permission")->label, "键盘音量键已接管");
}

TEST_F(KeyboardPermissionTest, TheLaunchPromptOpensNoSettings) {
  tap_->refuse = true;
  startReady();
  // Passing false holds back only the settings window; polling starts all the same.
  app_->beginKeyboardPermission(false);
  EXPECT_EQ(dialogs_->settingsOpened, 0);
  EXPECT_TRUE(app_->permissionPolling());
}

TEST_F(KeyboardPermissionTest, BeforeThePageIsReadyItPollsAndTakesTheKeysOnceReady) {
  make();
  app_->startUp();
  app_->requestPermission();
  EXPECT_EQ(dialogs_->settingsOpened, 1);
  EXPECT_TRUE(app_->permissionPolling());
  // The tap is not refusing here, so zero installs after five seconds means that no attempt was
  // made, not that attempts failed.
  loop_->advance(5);
  EXPECT_EQ(tap_->installs, 0) << "no attempt while the page is not ready";
  message(json{{"type", "ready"}});
  loop_->advance(1);
  EXPECT_TRUE(app_->keys().active());
  EXPECT_FALSE(app_->permissionPolling());
}

TEST_F(KeyboardPermissionTest, PollingEndsSilentlyAtTheDeadline) {
  tap_->refuse = true;
  startReady();
  const int before = tap_->installs;
  app_->requestPermission();
  // The two steps add up to exactly 90 s. The tick that falls on the deadline still makes its
  // attempt, hence 90 ticks and not 89.
  loop_->advance(89.5);
  EXPECT_TRUE(app_->permissionPolling());
  loop_->advance(0.5);
  EXPECT_FALSE(app_->permissionPolling());
  EXPECT_EQ(tap_->installs - before, 1 + 90) << "the first attempt, then one per tick";
  EXPECT_TRUE(dialogs_->alerts.empty());
  EXPECT_EQ(tray_->find("permission")->label, "启用键盘音量键…");
}

TEST_F(KeyboardPermissionTest, StartingAgainReplacesTheTimerAndItsDeadline) {
  tap_->refuse = true;
  startReady();
  const auto timers = loop_->liveTimers();
  app_->requestPermission();
  loop_->advance(60);
  app_->requestPermission();
  EXPECT_EQ(dialogs_->settingsOpened, 2);
  // One timer above the baseline shows that the second request replaced the first timer instead of
  // adding another.
  EXPECT_EQ(loop_->liveTimers(), timers + 1);
  // 60 + 89 = 149 s is well past the first deadline at 90 s; the new one falls at 60 + 90 = 150 s.
  loop_->advance(89);
  EXPECT_TRUE(app_->permissionPolling()) << "149 s after the first start";
  loop_->advance(1);
  EXPECT_FALSE(app_->permissionPolling());
}

// The entry opens the help page (or the desktop's settings) once, however
// often it is chosen while that window is on its way; later, it opens again.
TEST_F(KeyboardPermissionTest, AClickBurstOpensOneSettingsWindow) {
  tap_->refuse = true;
  startReady();
  // Twenty clicks 0.05 s apart run from 0 to 0.95 s and leave the clock at 1.0 s.
  for (int i = 0; i < 20; ++i) {
    app_->menuEntryChosen(*tray_->find("permission"));
    loop_->advance(0.05);
  }
  EXPECT_EQ(dialogs_->settingsOpened, 1);
  EXPECT_TRUE(app_->permissionPolling());
  loop_->advance(8.9);
  app_->menuEntryChosen(*tray_->find("permission"));
  EXPECT_EQ(dialogs_->settingsOpened, 1) << "9.9 s after the first click";
  // Now 10.1 s after the first click but only 0.2 s after the last ignored one, so ignored clicks
  // must not extend the wait.
  loop_->advance(0.2);
  app_->menuEntryChosen(*tray_->find("permission"));
  EXPECT_EQ(dialogs_->settingsOpened, 2);
}

TEST_F(KeyboardPermissionTest, QuittingWhilePollingStopsTheTimer) {
  tap_->refuse = true;
  startReady();
  app_->requestPermission();
  app_->shutDown();
  EXPECT_FALSE(app_->permissionPolling());
  // Zero, not a baseline as in the other tests: shutting down must leave no timer of the
  // controller's, polling or otherwise.
  EXPECT_EQ(loop_->liveTimers(), 0u);
}

}  // namespace
}  // namespace kesh
