// GNOME's volume keys through the controller: asked before they are taken or
// given back, from the tray entry, the welcome window and the launch offer;
// the state read from the desktop's settings; and a held key's backlog of
// command-line steps dropped.
#include "app_test_support.h"

namespace kesh {
namespace {

using nlohmann::json;

class DesktopKeysTest : public VolumeAppTest {
 protected:
  void SetUp() override {
    VolumeAppTest::SetUp();
    gnome_ = std::make_shared<DesktopKeysState>();
    compositorBindsKeys_ = true;
  }
  std::string permissionLabel() { return tray_->find("permission")->label; }
};

TEST_F(DesktopKeysTest, TheTrayEntryAsksThenTakesAndLaterGivesBack) {
  startReady();
  app_->menuWillOpen();
  EXPECT_EQ(permissionLabel(), "启用键盘音量键…");

  dialogs_->confirmAnswer = false;
  app_->menuEntryChosen(*tray_->find("permission"));
  ASSERT_EQ(dialogs_->questions.size(), 1u);
  EXPECT_EQ(dialogs_->questions[0].first, "从 GNOME 接管音量键？");
  EXPECT_NE(dialogs_->questions[0].second.find("锁屏"), std::string::npos);
  EXPECT_NE(dialogs_->questions[0].second.find("kesh-volume-ctl keys give-back"),
            std::string::npos);
  EXPECT_EQ(gnome_->takes, 0) << "declined: nothing changes";
  EXPECT_EQ(dialogs_->settingsOpened, 0) << "no X11 advice for GNOME users";

  dialogs_->confirmAnswer = true;
  app_->menuEntryChosen(*tray_->find("permission"));
  EXPECT_EQ(gnome_->takes, 1);
  EXPECT_EQ(permissionLabel(), "键盘音量键已接管") << "pushed at once";
  EXPECT_TRUE(tray_->find("permission")->checked);

  app_->menuEntryChosen(*tray_->find("permission"));
  EXPECT_EQ(dialogs_->questions.back().first, "把音量键还给 GNOME？");
  EXPECT_EQ(gnome_->givebacks, 1);
  EXPECT_EQ(permissionLabel(), "启用键盘音量键…");
  EXPECT_TRUE(dialogs_->alerts.empty());
}

TEST_F(DesktopKeysTest, TheStateIsReadFromTheSettingsAtEveryOpening) {
  make();
  app_->startUp();
  // Bound by an earlier run: true before the page is even ready, since the
  // command-line path works from the start.
  gnome_->released = gnome_->bound = true;
  app_->menuWillOpen();
  EXPECT_EQ(permissionLabel(), "键盘音量键已接管");
  EXPECT_TRUE(welcome_->shown->keyboardActive);
  EXPECT_EQ(welcome_->keySetup.setup, WelcomeKeySetup::desktopHandOff);
  // The archive moved: the bindings run another path.
  gnome_->bound = false;
  app_->menuWillOpen();
  EXPECT_EQ(permissionLabel(), "启用键盘音量键…");
  EXPECT_FALSE(welcome_->shown->keyboardActive);
  // GNOME holds its keys again (changed by hand).
  gnome_->bound = true;
  gnome_->released = false;
  app_->menuWillOpen();
  EXPECT_EQ(permissionLabel(), "启用键盘音量键…");
}

TEST_F(DesktopKeysTest, FailuresShowTheReasonAndOneQuestionAtATime) {
  startReady();
  gnome_->failure = "the setting cannot be written";
  int nested = 0;
  dialogs_->whileOpen = [&] {
    // A second click while the question is open asks nothing more.
    if (nested++ == 0) app_->menuEntryChosen(*tray_->find("permission"));
  };
  app_->menuEntryChosen(*tray_->find("permission"));
  EXPECT_EQ(dialogs_->questions.size(), 1u);
  ASSERT_EQ(dialogs_->alerts.size(), 1u);
  EXPECT_EQ(dialogs_->alerts[0].first, "无法接管 GNOME 的音量键");
  EXPECT_EQ(dialogs_->alerts[0].second, "the setting cannot be written");
  EXPECT_EQ(permissionLabel(), "启用键盘音量键…");
}

TEST_F(DesktopKeysTest, OnX11TheGrabsFollowTheTakeAndGoBeforeTheGiveBack) {
  compositorBindsKeys_ = false;
  gnome_->bindsKeys = false;
  tap_->refuse = true;  // gsd holds the keys
  startReady();
  app_->menuEntryChosen(*tray_->find("permission"));
  EXPECT_EQ(gnome_->takes, 1);
  EXPECT_FALSE(app_->keys().active());
  EXPECT_TRUE(app_->permissionPolling()) << "gsd lets go after it has read the change";
  tap_->refuse = false;
  loop_->advance(1.0);
  EXPECT_TRUE(app_->keys().active());
  app_->menuWillOpen();
  EXPECT_EQ(permissionLabel(), "键盘音量键已接管");

  bool grabbedDuringGiveBack = true;
  gnome_->onGiveBack = [&] { grabbedDuringGiveBack = app_->keys().active(); };
  app_->menuEntryChosen(*tray_->find("permission"));
  EXPECT_EQ(gnome_->givebacks, 1);
  EXPECT_FALSE(grabbedDuringGiveBack);
  EXPECT_FALSE(app_->permissionPolling());
}

TEST_F(DesktopKeysTest, TheWelcomeButtonAndTheCommandLineUseTheSameHandOff) {
  make();
  app_->startUp();
  ASSERT_TRUE(welcome_->callbacks.enableKeys);
  welcome_->callbacks.enableKeys();
  EXPECT_EQ(gnome_->takes, 1);
  EXPECT_EQ(dialogs_->questions.size(), 1u);
  // The command line asks nothing: running it is the consent.
  ASSERT_TRUE(app_->giveBackDesktopKeys());
  ASSERT_TRUE(app_->takeDesktopKeys());
  EXPECT_EQ(dialogs_->questions.size(), 1u);
  EXPECT_EQ(gnome_->takes, 2);

  gnome_.reset();
  make();
  const auto refused = app_->takeDesktopKeys();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(ctlPath_.string() + " up"), std::string::npos)
      << "the command by its absolute path";
}

TEST_F(DesktopKeysTest, TheFirstLaunchAsksOnceAndNotWhenTheKeysAreOurs) {
  keysAvailable_ = false;
  startReady();
  loop_->advance(VolumeApp::kLaunchPromptSeconds);
  EXPECT_EQ(dialogs_->questions.size(), 1u);
  EXPECT_EQ(dialogs_->settingsOpened, 0);

  (*defaults_).clear();
  gnome_->released = gnome_->bound = true;
  startReady();
  loop_->advance(VolumeApp::kLaunchPromptSeconds);
  EXPECT_EQ(dialogs_->questions.size(), 1u);
}

TEST(RepeatBacklog, DropsAHeldKeysLateRepeatsButNeverAPress) {
  struct Step {
    int kind;
    double started;
    double arrives;
    bool applied;
  };
  const Step steps[] = {
      {0, 10.00, 10.60, true},                             // a press is applied however late
      {0, 10.53, 10.61, true},                             // a repeat that kept up
      {0, 10.56, 10.90, false},                            // a repeat 340 ms late: backlog
      {0, 10.59, 10.91, false}, {0, 10.55, 10.92, false},  // overtaken by a newer one
      {1, 10.60, 10.95, true},                             // another kind is a press of its own
      {0, 12.00, 12.40, true},                             // a new press after a pause
      {0, 12.20, 12.30, true},
  };
  RepeatBacklog backlog;
  for (const Step& s : steps) {
    EXPECT_EQ(backlog.accept(s.kind, s.started, s.arrives), s.applied)
        << s.kind << " started " << s.started << " arriving " << s.arrives;
  }
}

TEST_F(DesktopKeysTest, TheBacklogOfCommandLineStepsIsDropped) {
  // Presses made while the program was still starting all count.
  make();
  const double beforeStart = loop_->now();
  loop_->advance(0.8);
  app_->startUp();
  for (int i = 0; i < 3; ++i) app_->volumeAction(VolumeKey::down, false, beforeStart + 0.001 * i);
  EXPECT_FLOAT_EQ(device_->level, 0.5f - 3.0f / 16);
  device_->level = 0.5f;

  startReady();
  const double now = loop_->now();
  app_->volumeAction(VolumeKey::up, false, now - 0.05);
  app_->volumeAction(VolumeKey::up, false, now - 0.02);
  loop_->advance(0.5);
  app_->volumeAction(VolumeKey::up, false, now);  // 500 ms late
  app_->volumeAction(VolumeKey::up, false);       // gapplication action: always
  EXPECT_FLOAT_EQ(device_->level, 0.5f + 3.0f / 16);
}

}  // namespace
}  // namespace kesh
