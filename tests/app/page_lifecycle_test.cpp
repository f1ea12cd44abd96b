// The page's life through the controller on the fake clock: asleep while the
// HUD is idle, woken by what needs the HUD, stopped when it hangs, and an
// imported scene that keeps ending its page set aside for the run.
#include "app_test_support.h"

namespace kesh {
namespace {

using nlohmann::json;

// The full string is both the scene's file name and its ID. The notices asserted below show only
// "Sunset", without the leading identifier or the extension.
const std::string kSunset = "3f2b6c1e-8d4a-4f5b-9c2d-1a2b3c4d5e6f-Sunset.html";

class PageLifecycleTest : public VolumeAppTest {
 protected:
  void ready() { message(json{{"type", "ready"}}); }
  // Writes the scene and the selection straight to disk instead of going through the import
  // command. Call it before startReady(), so that the controller finds the choice already
  // remembered when it starts.
  void importSunset() {
    std::filesystem::create_directories(root_ / "scenes");
    std::ofstream(root_ / "scenes" / kSunset) << "<p>sunset</p>";
    std::ofstream(root_ / "scenes" / "selected") << kSunset;
  }
  // The whole file is returned and compared exactly, so a trailing newline in the stored selection
  // would fail the tests. A file that cannot be opened reads as an empty string.
  std::string remembered() const {
    std::ifstream in(root_ / "scenes" / "selected");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

TEST_F(PageLifecycleTest, ThePageSleepsAfterTheHudHasBeenIdleAndStaysReady) {
  startReady();
  EXPECT_TRUE(app_->sleepPending());
  // Uses up 200 s of the default wait of 300 s. Had opening the HUD only paused the wait, sleep
  // would come 100 s after hiding, and the check after 299 s would fail.
  loop_->advance(200);
  app_->openVolume();  // shown: no sleep while up, and the wait starts again when it hides
  EXPECT_FALSE(app_->sleepPending());
  loop_->advance(8.2);
  EXPECT_FALSE(panel_->visible);
  loop_->advance(299);
  EXPECT_FALSE(app_->asleep());
  // The HUD hid somewhere between 8.0 and 8.2 s after opening, so a 300 s wait ends between 308.0
  // and 308.2 s. The two checks stand at 307.2 and 308.2 s, on either side of it.
  loop_->advance(1);
  EXPECT_TRUE(app_->asleep());
  EXPECT_EQ(view_->alive, 0) << "no web view, so no WebKit processes";
  EXPECT_TRUE(app_->ready());
  EXPECT_TRUE(app_->keys().active());
  EXPECT_EQ(loop_->liveTimers(), 0u) << "nothing of ours wakes up while asleep";
  app_->menuWillOpen();
  EXPECT_EQ(tray_->find("permission")->label, "键盘音量键已接管");
}

TEST_F(PageLifecycleTest, TheSleepDelayComesFromTheDefaultsAndZeroMeansNever) {
  (*defaults_)["HudSleepSeconds"] = 5;
  startReady();
  loop_->advance(5);
  EXPECT_TRUE(app_->asleep());

  (*defaults_)["HudSleepSeconds"] = 0;
  startReady();
  EXPECT_FALSE(app_->sleepPending());
  // Far beyond the default 300 s, so a zero that fell back to the default would show up here.
  loop_->advance(100000);
  EXPECT_FALSE(app_->asleep());
}

TEST_F(PageLifecycleTest, TheSleepDelayIsClampedToThirtyDaysAndNothingBelowZeroSleeps) {
  // 2,592,000 s, or 2,592,000,000 ms. That is over the signed 32-bit limit of 2,147,483,647 but
  // fits an unsigned 32-bit count.
  constexpr double kThirtyDays = 30 * 24 * 60 * 60;
  struct Case {
    double stored;       // what the file says (the fake keeps numbers as doubles)
    double sleepsAfter;  // 0: never
  };
  // Covers both sides of each limit. The values of 9.2e18 still fit a signed 64-bit integer as
  // seconds but would overflow it once multiplied by 1000, so the clamp has to come before any
  // such conversion. 4294968 s is 4,294,968,000 ms, which wraps to 704 ms in 32 bits.
  const Case cases[] = {
      {5, 5},
      {0, 0},
      {-1, 0},
      {-9.2e18, 0},
      {kThirtyDays, kThirtyDays},
      {kThirtyDays + 1, kThirtyDays},
      // 49.7 days is 2^32 ms, which a 32-bit count of milliseconds wraps to
      // under a second.
      {4294968, kThirtyDays},
      {9.2e18, kThirtyDays},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    (*defaults_)["HudSleepSeconds"] = c.stored;
    startReady();
    if (c.sleepsAfter == 0) {
      EXPECT_FALSE(app_->sleepPending()) << "never";
      continue;
    }
    // Looks half a second before the deadline and then exactly on it, so a delay that is too short
    // fails as surely as one that is too long.
    loop_->advance(c.sleepsAfter - 0.5);
    EXPECT_FALSE(app_->asleep());
    loop_->advance(0.5);
    EXPECT_TRUE(app_->asleep());
  }
}

TEST_F(PageLifecycleTest, DraggingKeepsThePageAwake) {
  (*defaults_)["HudSleepSeconds"] = 5;
  startReady();
  app_->openVolume();
  message(json{{"type", "drag-start"}});
  // Without the drag the HUD would hide after about 8 s and the page would sleep 5 s later, at
  // about 13 s. At 19 s both deadlines are past, so only the drag can be holding them off.
  loop_->advance(19);
  EXPECT_TRUE(panel_->visible);
  EXPECT_FALSE(app_->sleepPending());
  message(json{{"type", "drag-end"}});
  loop_->advance(2.7);  // hidden at the first tick past the 2.5 s
  EXPECT_FALSE(panel_->visible);
  loop_->advance(5);
  EXPECT_TRUE(app_->asleep());
}

TEST_F(PageLifecycleTest, AKeyWhileAsleepStepsAtOnceWakesOnceAndShowsTheLatestState) {
  (*defaults_)["HudSleepSeconds"] = 5;
  device_->level = 0.5f;
  startReady();
  loop_->advance(5);
  ASSERT_TRUE(app_->asleep());
  // Counted after the first load, so the check below sees only what the wake adds. The scripts are
  // cleared for the same reason.
  const auto loads = view_->loads.size();
  view_->scripts.clear();

  EXPECT_TRUE(press(VolumeKey::up)) << "asleep counts as ready: the key is ours";
  // A step is 1/16, so 0.5 becomes 0.5625. Sixteenths are exact in a float, which is why plain
  // equality works here and after the next two presses (0.625, then 0.6875).
  EXPECT_EQ(device_->level, 0.5625f) << "the volume changes at once";
  // The press itself only steps the device. The wake is posted to the loop, so the new view can be
  // checked only after the posted work has run.
  loop_->runPosted();
  EXPECT_EQ(view_->made, 2);
  EXPECT_EQ(view_->loads.size(), loads + 1) << "the page is loaded again";
  EXPECT_FALSE(panel_->visible) << "the HUD waits for the page";
  press(VolumeKey::up);
  press(VolumeKey::up);
  loop_->runPosted();
  EXPECT_EQ(device_->level, 0.6875f);
  EXPECT_EQ(view_->made, 2) << "one wake for all the presses";
  // Nothing may be sent to a page that has not reported ready. The presses leave only the device
  // level behind, and the page gets that level once it is ready.
  EXPECT_TRUE(view_->scripts.empty());

  ready();
  EXPECT_TRUE(panel_->visible);
  EXPECT_EQ(view_->calls("setKeshScene"), std::vector<std::string>{R"({"kind":"room"})"});
  // 0.6875 is 68.75 percent, shown as 69. The page gets the level after all three presses, not the
  // one that woke it.
  EXPECT_EQ(json::parse(view_->calls("setKeshVolume").back())["level"], 69);
  // The 2.5 s count from the moment the HUD appears, so a slow wake does not shorten the time it
  // is seen.
  EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 2.5);
}

TEST_F(PageLifecycleTest, OtherUsersOfTheHudWakeThePageToo) {
  (*defaults_)["HudSleepSeconds"] = 5;
  startReady();
  loop_->advance(5);
  app_->activated();  // the tray item: open the HUD
  EXPECT_FALSE(app_->asleep());
  ready();
  EXPECT_TRUE(panel_->visible);
  EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 8.0);

  // 8.2 s carry the HUD past its 8 s showing, and 5 s more complete the sleep delay.
  loop_->advance(8.2 + 5);
  ASSERT_TRUE(app_->asleep());
  app_->pickScene("village");  // remembered now, delivered when the page is back
  EXPECT_EQ(remembered(), "village");
  ready();
  EXPECT_EQ(view_->calls("setKeshScene").back(), R"({"kind":"village"})");
  EXPECT_TRUE(panel_->visible);
}

TEST_F(PageLifecycleTest, APageThatFailsToWakeFollowsTheCrashRules) {
  (*defaults_)["HudSleepSeconds"] = 5;
  startReady();
  loop_->advance(5);
  press(VolumeKey::up);
  loop_->runPosted();
  // The view exists again but has not reported ready. A crash at this point ends the "asleep
  // counts as ready" state, so the keys are released until a page really reports ready.
  app_->webProcessTerminated(WebProcessEnd::crashed);
  EXPECT_FALSE(app_->ready());
  EXPECT_FALSE(app_->keys().active()) << "the keys go back to the system";
  EXPECT_FALSE(press(VolumeKey::up));
  ready();  // the page loaded again by the recovery
  EXPECT_TRUE(app_->keys().active());
}

TEST_F(PageLifecycleTest, AHungPageOrALostHudProcessCostsOnlyThePicture) {
  // Unlike a crash, these two ends leave the keys taken: the volume still steps without a page,
  // and only the picture has to wait.
  for (auto why : {WebProcessEnd::stopped, WebProcessEnd::hostEnded}) {
    startReady();
    press(VolumeKey::up);
    loop_->runPosted();
    app_->webProcessTerminated(why);
    EXPECT_FALSE(panel_->visible);
    EXPECT_TRUE(app_->keys().active()) << "the keys stay taken while the page comes back";
    // Set anew in each pass, so the step gives 0.5625 and the page is told 56 (56.25 rounded)
    // whatever the earlier presses did.
    device_->level = 0.5f;
    EXPECT_TRUE(press(VolumeKey::up));
    EXPECT_FLOAT_EQ(device_->level, 0.5625f) << "the press stepped the volume at once";
    loop_->runPosted();
    EXPECT_FALSE(panel_->visible);
    ready();  // the page loaded again by the recovery
    EXPECT_TRUE(panel_->visible) << "the HUD the press owed";
    EXPECT_EQ(json::parse(view_->calls("setKeshVolume").back())["level"], 56);
  }
}

TEST_F(PageLifecycleTest, WhenTheReloadsGiveUpTheKeysGoBackToTheSystem) {
  startReady();
  // No ready arrives between the ends, so none of the reloads counts as a recovery. The test fixes
  // that they have given up after six ends, not at which one.
  for (int end = 0; end < 6; ++end) {
    app_->webProcessTerminated(WebProcessEnd::hostEnded);
    loop_->advance(20);  // past every back-off delay, never ready again
  }
  EXPECT_FALSE(app_->ready());
  EXPECT_FALSE(app_->keys().active());
  EXPECT_FALSE(press(VolumeKey::up)) << "left to the system";
}

TEST_F(PageLifecycleTest, AHungPageIsStoppedAfterThreeSecondsAndRecovered) {
  startReady();
  loop_->advance(5);
  EXPECT_EQ(view_->terminations, 0) << "a page that answers is left alone";
  view_->hung = true;
  loop_->advance(1);  // the ping that never comes back
  // The three seconds run from the unanswered ping, not from the moment the page hung: 2.9 s is
  // still too early, 3.1 s is past the limit.
  loop_->advance(2.9);
  EXPECT_EQ(view_->terminations, 0);
  loop_->advance(0.2);
  EXPECT_EQ(view_->terminations, 1);
  loop_->advance(5);
  EXPECT_EQ(view_->terminations, 1) << "stopped once";
  const auto loads = view_->loads.size();
  // Stopping the page does not reload it. The reload comes with the report that the process has
  // ended, which the fake leaves to the test.
  app_->webProcessTerminated(WebProcessEnd::stopped);
  EXPECT_EQ(view_->loads.size(), loads + 1);

  // WebKit's own report counts the same.
  view_->hung = false;
  view_->pings.clear();
  ready();
  // The page answers pings again here, so this report alone has to start the three-second wait.
  app_->webProcessResponsive(false);
  loop_->advance(3.1);
  EXPECT_EQ(view_->terminations, 2);
}

TEST_F(PageLifecycleTest, AnImportedSceneEndingItsPageTwiceInAMinuteIsSetAsideOnce) {
  importSunset();
  startReady();
  ASSERT_EQ(app_->sceneID(), kSunset);
  app_->webProcessTerminated(WebProcessEnd::memoryLimit);
  ready();
  EXPECT_EQ(app_->sceneID(), kSunset) << "one end is forgiven";
  loop_->advance(30);
  // 30 s after the first end, so inside the minute. The ready in between does not wipe the first
  // end from the count.
  app_->webProcessTerminated(WebProcessEnd::memoryLimit);
  EXPECT_EQ(app_->sceneID(), "room");
  ASSERT_EQ(dialogs_->notifications.size(), 1u);
  EXPECT_EQ(dialogs_->notifications[0].first, "柯什音量");
  EXPECT_EQ(dialogs_->notifications[0].second,
            "导入场景「Sunset」占用内存过多，本次运行改用「柯什房间」。");
  view_->scripts.clear();
  ready();
  EXPECT_EQ(view_->calls("setKeshScene"), std::vector<std::string>{R"({"kind":"room"})"});
  // Setting aside changes only the scene in use. The stored selection still names the import,
  // while the menu ticks the room.
  EXPECT_EQ(remembered(), kSunset) << "the user's choice is kept";
  app_->menuWillOpen();
  EXPECT_EQ(tray_->labels("scenes")[0], "✓柯什房间");

  // From now on the room is shown: further ends are not the scene's.
  app_->webProcessTerminated(WebProcessEnd::crashed);
  app_->webProcessTerminated(WebProcessEnd::crashed);
  EXPECT_EQ(dialogs_->notifications.size(), 1u);

  // Chosen again by the user, it is shown again.
  loop_->advance(20);
  ready();
  // An explicit choice lifts the setting aside within the same run.
  app_->pickScene(kSunset);
  EXPECT_EQ(app_->sceneID(), kSunset);
}

TEST_F(PageLifecycleTest, EndsFarApartOrOfBuiltInScenesSetNothingAside) {
  importSunset();
  startReady();
  app_->webProcessTerminated(WebProcessEnd::crashed);
  ready();
  loop_->advance(61);
  view_->hung = true;
  // One second for the ping to go out and three for the answer that never comes. With the 61 s
  // before, the first end is over a minute old.
  loop_->advance(4.1);  // stopped as hung, 65 s after the first end
  app_->webProcessTerminated(WebProcessEnd::stopped);
  EXPECT_EQ(app_->sceneID(), kSunset);
  EXPECT_TRUE(dialogs_->notifications.empty());

  view_->hung = false;
  view_->pings.clear();
  ready();
  app_->pickScene("village");
  app_->webProcessTerminated(WebProcessEnd::crashed);
  ready();
  app_->webProcessTerminated(WebProcessEnd::crashed);
  EXPECT_EQ(app_->sceneID(), "village");
  EXPECT_TRUE(dialogs_->notifications.empty());
}

TEST_F(PageLifecycleTest, TheNoticeSaysTheSceneHung) {
  importSunset();
  startReady();
  view_->hung = true;
  loop_->advance(4.1);
  app_->webProcessTerminated(WebProcessEnd::stopped);
  view_->pings.clear();
  ready();
  // The second hang ends about 4 s after the first, well inside the minute. The notice takes its
  // wording from the kind of end: here not responding, in the memory test too much memory.
  loop_->advance(4.1);
  app_->webProcessTerminated(WebProcessEnd::stopped);
  ASSERT_EQ(dialogs_->notifications.size(), 1u);
  EXPECT_EQ(dialogs_->notifications[0].second,
            "导入场景「Sunset」停止响应，本次运行改用「柯什房间」。");
}

}  // namespace
}  // namespace kesh

namespace kesh {
namespace {

TEST_F(PageLifecycleTest, AnActionBeforeThePageIsReadyStepsAtOnceAndShowsTheHudOnReady) {
  make();
  app_->startUp();
  app_->volumeAction(VolumeKey::up, false);
  app_->volumeAction(VolumeKey::up, true);
  // A normal step of 1/16 and a fine one of 1/64, a quarter of it, give 0.578125. All three terms
  // are exact in a float.
  EXPECT_EQ(device_->level, 0.5f + 0.0625f + 0.015625f);
  EXPECT_FALSE(panel_->visible);
  message(nlohmann::json{{"type", "ready"}});
  EXPECT_TRUE(panel_->visible);
  EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 2.5);

  app_->volumeAction(VolumeKey::mute, false);  // once ready, the key path
  EXPECT_TRUE(device_->muted);
}

}  // namespace
}  // namespace kesh
