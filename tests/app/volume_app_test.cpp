// The controller driven through fake ports (app_test_support.h).
#include "app_test_support.h"

namespace kesh {
namespace {

using nlohmann::json;

// Construction and startUp are checked apart: no scenes folder and no load exist until startUp,
// which then loads one page composed from the resource files.
TEST_F(VolumeAppTest, CreatingTouchesNothingAndStartUpLoadsTheComposedPage) {
  make();
  EXPECT_FALSE(std::filesystem::exists(root_ / "scenes"));
  EXPECT_TRUE(view_->loads.empty());
  app_->startUp();
  ASSERT_EQ(view_->loads.size(), 1u);
  EXPECT_NE(view_->loads[0].find("<!-- SliderResident.html --><!-- DesktopBridge.html -->"),
            std::string::npos);
  EXPECT_EQ(tap_->installs, 0) << "keys wait for the page";
}

// The resource is removed before make(), so the app never sees a complete set. With no page
// loaded, openVolume must not bring up an empty panel either.
TEST_F(VolumeAppTest, AMissingResourceLeavesNoPageAndTheKeysWithTheSystem) {
  std::filesystem::remove(root_ / "res" / "DesktopBridge.html");
  make();
  app_->startUp();
  EXPECT_TRUE(view_->loads.empty());
  EXPECT_FALSE(app_->pageLoaded());
  EXPECT_EQ(tap_->installs, 0);
  app_->openVolume();
  EXPECT_FALSE(panel_->visible);
}

TEST_F(VolumeAppTest, ReadySendsTheSceneAndStartsTheKeysOnce) {
  startReady();
  EXPECT_TRUE(app_->ready());
  EXPECT_EQ(view_->calls("setKeshScene"), std::vector<std::string>{R"({"kind":"room"})"});
  EXPECT_EQ(app_->sceneID(), "room");
  EXPECT_EQ(tap_->installs, 1);
  // A repeated ready from the same page must change nothing: a second install or a second scene
  // would show up in the counts below.
  message(json{{"type", "ready"}});
  EXPECT_EQ(view_->calls("setKeshScene").size(), 1u);
  EXPECT_EQ(tap_->installs, 1);
}

TEST_F(VolumeAppTest, RestoresTheRememberedSceneAndFallsBackToTheRoom) {
  std::filesystem::create_directories(root_ / "scenes");
  const std::string imported = "3f2b6c1e-8d4a-4f5b-9c2d-1a2b3c4d5e6f-mine.html";
  std::ofstream(root_ / "scenes" / imported) << "<p>mine</p>";
  struct Case {
    std::string selected;
    bool deleteFile;
    std::string scene;
    std::string id;
  };
  // The order matters, because the rounds share one folder: the last case deletes the file that
  // the case before it still needs to read.
  const Case cases[] = {
      {"village", false, R"({"kind":"village"})", "village"},
      {imported, false, R"({"html":"<p>mine</p>","kind":"html"})", imported},
      {imported, true, R"({"kind":"room"})", "room"},
  };
  for (const auto& c : cases) {
    std::ofstream(root_ / "scenes" / "selected") << c.selected;
    if (c.deleteFile) std::filesystem::remove(root_ / "scenes" / imported);
    // Scripts of the round before are dropped, so the comparison sees only the scene that this
    // start sent.
    view_->scripts.clear();
    startReady();
    EXPECT_EQ(view_->calls("setKeshScene"), std::vector<std::string>{c.scene}) << c.selected;
    EXPECT_EQ(app_->sceneID(), c.id);
  }
  // Falling back to the room must not rewrite the selection: the file still names the import that
  // was deleted in the last round.
  std::ifstream in(root_ / "scenes" / "selected");
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, imported) << "the failing selection is kept for the next load";
}

// A false result hands the key back to the system. Three reasons are covered in turn: the page is
// not ready, there is no output, and the output has no mute control. None of them may leave a HUD
// posted for a later turn, hence runPosted before the last check.
TEST_F(VolumeAppTest, KeysBeforeReadyOrWithoutAnOutputAreLeftToTheSystem) {
  make();
  app_->startUp();
  EXPECT_FALSE(app_->handleKey(VolumeKey::up, false));
  EXPECT_EQ(device_->level, 0.5f);
  message(json{{"type", "ready"}});
  device_->present = false;
  EXPECT_FALSE(press(VolumeKey::up));
  device_->present = true;
  device_->hasMute = false;
  EXPECT_FALSE(press(VolumeKey::mute));
  loop_->runPosted();
  EXPECT_FALSE(panel_->visible);
}

TEST_F(VolumeAppTest, AKeyPressStepsAtOnceAndShowsTheHudOnALaterTurn) {
  startReady();
  EXPECT_TRUE(press(VolumeKey::up));
  // One step is 1/16: 0.5 + 0.0625 = 0.5625, which reaches the page as the whole percentage 56.
  EXPECT_EQ(device_->level, 0.5625f);
  EXPECT_FALSE(panel_->visible) << "the HUD waits for a later turn";
  loop_->runPosted();
  EXPECT_TRUE(panel_->visible);
  EXPECT_EQ(panel_->x, 1280 + 640 - 174);
  EXPECT_EQ(panel_->y, 800 - 14 - 148);
  EXPECT_EQ(volumesSent(),
            (std::vector<json>{{{"level", 56}, {"muted", false}, {"available", true}}}));
  EXPECT_EQ(view_->calls("setKeshSceneVisibility"), std::vector<std::string>{"true"});
  EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 2.5);

  // A second press extends the time, is sent, and does not move the panel.
  loop_->advance(1.0);
  // The area moves while the panel is up. The expected x stays at 1746, since a position is chosen
  // when the panel comes up and not at each press.
  panel_->area = Rect{0, 0, 1280, 800};
  press(VolumeKey::up);
  loop_->runPosted();
  EXPECT_EQ(panel_->x, 1280 + 640 - 174);
  EXPECT_EQ(volumesSent().size(), 2u);
  EXPECT_EQ(view_->calls("setKeshSceneVisibility").size(), 1u);

  // The second press came 1.0 s after the first and moved the end from 2.5 s to 3.5 s. At 3.4 s
  // the panel is still up, past the first deadline; at 3.6 s it is gone.
  loop_->advance(2.4);
  EXPECT_TRUE(panel_->visible);
  loop_->advance(0.2);
  EXPECT_FALSE(panel_->visible);
  EXPECT_EQ(view_->calls("setKeshSceneVisibility"), (std::vector<std::string>{"true", "false"}));
  EXPECT_FALSE(app_->timerRunning());
  EXPECT_TRUE(app_->sleepPending());
  EXPECT_EQ(loop_->liveTimers(), 2u) << "only the page's sleep timer and its hang watch";
}

TEST_F(VolumeAppTest, UnchangedStatesAreNotResentWhileUpButAlwaysWhenComingUp) {
  // At full level a further volume-up leaves the state as it was, so a second push could only be a
  // needless resend.
  device_->level = 1.0f;
  startReady();
  press(VolumeKey::up);
  loop_->runPosted();
  press(VolumeKey::up);
  loop_->runPosted();
  loop_->advance(1.0);
  EXPECT_EQ(volumesSent().size(), 1u) << "volume-up at 1.0 sends nothing while up";
  loop_->advance(3.0);
  ASSERT_FALSE(panel_->visible);
  press(VolumeKey::up);
  loop_->runPosted();
  EXPECT_EQ(volumesSent().size(), 2u) << "a panel that comes up always gets its state";
}

TEST_F(VolumeAppTest, TheTickFollowsTheDeviceAndReportsItsLossOnce) {
  startReady();
  app_->openVolume();
  EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 8.0);
  device_->level = 0.25f;
  // An advance of 0.18 s is enough for a poll to run and notice a level changed behind the app's
  // back.
  loop_->advance(0.18);
  EXPECT_EQ(volumesSent().back()["level"], 25);
  device_->present = false;
  loop_->advance(0.5);
  EXPECT_EQ(volumesSent().back(), (json{{"available", false}}));
  // The count is taken after the loss was reported; further polls without a device must not add to
  // it.
  const auto sent = volumesSent().size();
  loop_->advance(0.5);
  EXPECT_EQ(volumesSent().size(), sent);
  device_->present = true;
  loop_->advance(0.18);
  EXPECT_EQ(volumesSent().back()["level"], 25);
  // A key press shortens the 8 s request to 2.5 s.
  press(VolumeKey::down);
  loop_->runPosted();
  // By now 1.36 s of the 8 s have passed and 6.64 s remain, so the press replaces the deadline
  // instead of keeping the later one.
  EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 2.5);
}

TEST_F(VolumeAppTest, OpenVolumeBeforeReadyDoesNothing) {
  make();
  app_->startUp();
  app_->openVolume();
  EXPECT_FALSE(panel_->visible);
  EXPECT_TRUE(view_->scripts.empty());
}

TEST_F(VolumeAppTest, TheSliderSetsTheOutputAndEchoesOnlyWhatThePageCannotKnow) {
  struct Case {
    const char* what;
    float level;
    bool muted;
    std::function<float(float)> settle;
    json request;
    float levelAfter;
    bool mutedAfter;
    std::optional<json> echoed;  // the forced push, if any
  };
  auto same = [](float x) { return x; };
  // The page already shows the level it asked for, so a push is due only if the result differs.
  // Asked for 50, an output at 0.498 still rounds to 50 and nothing is sent, while 0.4 gives 40
  // and is echoed. A request above zero lifts the mute silently; a request of zero leaves it on,
  // and that is echoed.
  const Case cases[] = {
      {"takes the level", 0.2f, false, same, 50, 0.5f, false, std::nullopt},
      {"settles close", 0.2f, false, [](float) { return 0.498f; }, 50, 0.498f, false, std::nullopt},
      {"settles elsewhere", 0.2f, false, [](float) { return 0.4f; }, 50, 0.4f, false,
       json{{"level", 40}, {"muted", false}, {"available", true}}},
      {"zero stays muted", 0.3f, true, same, 0, 0.0f, true,
       json{{"level", 0}, {"muted", true}, {"available", true}}},
      {"unmutes", 0.5f, true, same, 30, 0.3f, false, std::nullopt},
  };
  // The device is reset in each round, as a settle function or mute left from one case would alter
  // the next.
  for (const auto& c : cases) {
    *device_ = DeviceState{};
    device_->level = c.level;
    device_->muted = c.muted;
    device_->settle = c.settle;
    view_->scripts.clear();
    startReady();
    app_->openVolume();
    // Counted after openVolume, because a panel that comes up is sent its state and that push is
    // not an echo.
    const auto before = volumesSent().size();
    message(json{{"type", "volume"}, {"level", c.request}});
    EXPECT_FLOAT_EQ(device_->level, c.levelAfter) << c.what;
    EXPECT_EQ(device_->muted, c.mutedAfter) << c.what;
    auto sent = volumesSent();
    if (c.echoed) {
      ASSERT_EQ(sent.size(), before + 1) << c.what;
      EXPECT_EQ(sent.back(), *c.echoed) << c.what;
    } else {
      EXPECT_EQ(sent.size(), before) << c.what;
      // The state is recorded even when nothing is sent, with the level the output settled at:
      // 0.498 in the second case, not the requested 0.5.
      EXPECT_EQ(app_->lastState(), (VolumeState{c.levelAfter, c.mutedAfter})) << c.what;
    }
    EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 2.5) << c.what;
  }
}

TEST_F(VolumeAppTest, TheSliderReportsAnUnavailableOutputAndIgnoresBadOrHiddenRequests) {
  startReady();
  message(json{{"type", "volume"}, {"level", 30}});
  EXPECT_EQ(device_->level, 0.5f) << "ignored while the panel is hidden";
  app_->openVolume();
  // Out of range, fractional and text levels are dropped, not clamped or converted: 101 must not
  // become 100, so no write at all may reach the device.
  for (const json& bad : {json(101), json(-1), json(50.5), json("50")})
    message(json{{"type", "volume"}, {"level", bad}});
  EXPECT_EQ(device_->volumeWrites, 0);
  device_->present = false;
  message(json{{"type", "volume"}, {"level", 30}});
  EXPECT_EQ(volumesSent().back(), (json{{"available", false}}));
}

TEST_F(VolumeAppTest, DraggingHoldsTheHudAndPausesPolling) {
  startReady();
  message(json{{"type", "drag-start"}});
  EXPECT_FALSE(app_->dragging()) << "ignored while hidden";
  app_->openVolume();
  message(json{{"type", "drag-start"}});
  EXPECT_TRUE(app_->dragging());
  EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 20.0);
  // A volume request normally sets the end to 2.5 s; during a drag it must leave the 20 s alone,
  // or the HUD could vanish under a held slider.
  message(json{{"type", "volume"}, {"level", 30}});
  EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 20.0);
  const auto sent = volumesSent().size();
  device_->level = 0.9f;
  // Ten seconds outlast both the 8 s of openVolume and the usual 2.5 s, so only the drag can be
  // keeping the panel up. The level set to 0.9 meanwhile would have been pushed by a poll.
  loop_->advance(10.0);
  EXPECT_TRUE(panel_->visible);
  EXPECT_EQ(volumesSent().size(), sent) << "nothing is pushed while dragging";
  message(json{{"type", "drag-end"}});
  EXPECT_FALSE(app_->dragging());
  EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 2.5);
  loop_->advance(3.0);
  EXPECT_FALSE(panel_->visible);
}

TEST_F(VolumeAppTest, ACrashedPageHidesTheHudReturnsTheKeysAndComesBack) {
  startReady();
  press(VolumeKey::up);
  loop_->runPosted();
  ASSERT_TRUE(panel_->visible);
  app_->webProcessTerminated(WebProcessEnd::crashed);
  EXPECT_FALSE(app_->ready());
  EXPECT_FALSE(panel_->visible);
  EXPECT_EQ(tap_->removes, 1);
  EXPECT_EQ(view_->loads.size(), 2u) << "the composed page is loaded again";
  // The reload needs its own permission for about:blank, as the first load did.
  EXPECT_TRUE(app_->allowNavigation({false, true, "about:blank"}));
  EXPECT_FALSE(press(VolumeKey::up)) << "keys are with the system until ready";
  message(json{{"type", "ready"}});
  // The reloaded page knows nothing of the old one's state, so its ready sends the scene again and
  // installs the keys a second time.
  EXPECT_EQ(view_->calls("setKeshScene").size(), 2u);
  EXPECT_EQ(tap_->installs, 2);
  EXPECT_TRUE(press(VolumeKey::up));
}

TEST_F(VolumeAppTest, APageThatKeepsCrashingIsRetriedWithGrowingDelaysThenLeftAlone) {
  startReady();
  for (int i = 0; i < 8; ++i) {
    app_->webProcessTerminated(WebProcessEnd::crashed);
    // Twenty seconds let the delayed retry run before the page reports ready.
    loop_->advance(20.0);
    message(json{{"type", "ready"}});
  }
  // One first load and five reloads: the last three of the eight crashes bring no load, and the
  // ready after each crash does not start the count afresh.
  EXPECT_EQ(view_->loads.size(), 1u + 5u);
}

TEST_F(VolumeAppTest, PreviewShowsTheHudForEightSecondsOnceReady) {
  make({"kesh-volume", "--preview"});
  app_->startUp();
  EXPECT_FALSE(panel_->visible);
  // The preview request is held over from startUp until the page is ready.
  message(json{{"type", "ready"}});
  EXPECT_TRUE(panel_->visible);
  EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 8.0);
}

TEST_F(VolumeAppTest, OnlyTheOwnLoadMayNavigateToAboutBlank) {
  make();
  app_->startUp();
  EXPECT_TRUE(app_->allowNavigation({false, true, "about:blank"}));
  // The first about:blank used up the permission given by the load, so the same request is now
  // refused; about:srcdoc needs no such permission.
  EXPECT_FALSE(app_->allowNavigation({false, true, "about:blank"}));
  EXPECT_TRUE(app_->allowNavigation({false, true, "about:srcdoc"}));
}

TEST_F(VolumeAppTest, ShutdownStopsTheKeysTheTimerAndTheHandler) {
  startReady();
  // Opening the panel first gives shutDown a running poll timer to stop; zero live timers also
  // rules out a leftover sleep timer or hang watch.
  app_->openVolume();
  app_->shutDown();
  EXPECT_EQ(tap_->removes, 1);
  EXPECT_FALSE(app_->timerRunning());
  EXPECT_EQ(loop_->liveTimers(), 0u);
  EXPECT_TRUE(view_->handlerRemoved);
}

}  // namespace
}  // namespace kesh
