// The key path that follows the shortcuts portal's answer: what the welcome
// window and the tray entry show for each answer, the line the terminal gets
// once per answer, asking the portal again from the tray entry and the
// window, and GNOME's hold on the keys counted in.
#include "app_test_support.h"

namespace kesh {
namespace {

using enum ShortcutsPortal;

class PortalAnswerTest : public VolumeAppTest {
 protected:
  void SetUp() override {
    VolumeAppTest::SetUp();
    tap_->answer = pending;  // a Wayland session with a shortcuts portal
    desktopShortcuts_ = DesktopShortcuts::kde;
  }
  // Started with the welcome window open and the portal asked.
  void startAsked() {
    startReady();
    ASSERT_TRUE(welcome_->visible);
    ASSERT_EQ(tap_->installs, 1);
  }
  const MenuEntry& permission() { return *tray_->find("permission"); }
};

struct AnswerCase {
  ShortcutsPortal answer;
  WelcomeKeySetup setup;
  bool taken;
  const char* status;
  const char* keysButton;
};

TEST_F(PortalAnswerTest, EachAnswerSetsTheWindowAndTheTrayEntryOfTheOpenWindow) {
  const std::string ctl = ctlPath_.string();
  const AnswerCase cases[] = {
      {pending, WelcomeKeySetup::portal, false, "等待桌面答复", "打开键盘快捷键设置"},
      // Granted is the portal's word only; the first key through is the proof.
      {granted, WelcomeKeySetup::portal, false, "桌面已同意，等待第一次按下音量键",
       "打开键盘快捷键设置"},
      {bound, WelcomeKeySetup::portal, true, "已完成，可以直接使用音量键", "音量键已接管"},
      {partlyBound, WelcomeKeySetup::portal, false,
       "桌面只交出了部分音量键，其余的请在系统设置 › 快捷键中设置", "打开键盘快捷键设置"},
      {heldByDesktop, WelcomeKeySetup::portal, false,
       "桌面自带的音量快捷键仍占着这些键，请在系统设置 › 快捷键中更改", "打开键盘快捷键设置"},
      {cancelled, WelcomeKeySetup::compositorBinding, false,
       "桌面的询问已取消，音量键未交给柯什音量", "再次请求音量键"},
      {absent, WelcomeKeySetup::compositorBinding, false,
       "桌面无法处理快捷键请求，音量键未交给柯什音量", "再次请求音量键"},
      {unbound, WelcomeKeySetup::compositorBinding, false, "桌面没有交出任何音量键",
       "再次请求音量键"},
      {closed, WelcomeKeySetup::compositorBinding, false,
       "桌面已结束快捷键会话，音量键不再交给柯什音量", "再次请求音量键"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    *welcome_ = WelcomeState{};
    *tray_ = TrayState{};
    *tap_ = TapState{};
    tap_->answer = pending;
    startAsked();
    EXPECT_EQ(welcome_->keySetup.setup, WelcomeKeySetup::portal);
    tap_->answers(c.answer);

    EXPECT_EQ(welcome_->keySetup.setup, c.setup);
    EXPECT_EQ(app_->keysShownTaken(), c.taken);
    const WelcomeView v = welcome_->view();
    EXPECT_EQ(v.permission, c.status);
    EXPECT_EQ(v.keysButton, c.keysButton);
    if (c.setup == WelcomeKeySetup::compositorBinding) {
      // The command to bind, by its absolute path, with all five arguments.
      EXPECT_EQ(v.stepOneDescription, welcome_text::stepOneBindCommand(ctl));
      for (const char* argument : {" up", "down", "mute", "up --fine", "down --fine"})
        EXPECT_NE(v.stepOneDescription.find(argument), std::string::npos) << argument;
    } else {
      EXPECT_EQ(v.stepOneDescription, welcome_text::kStepOnePortal);
    }
    EXPECT_EQ(permission().label, c.taken ? "键盘音量键已接管" : "启用键盘音量键…");
    EXPECT_EQ(permission().checked, c.taken);
  }
}

TEST_F(PortalAnswerTest, TheTerminalGetsOneLinePerAnswerAndNoneAtMenuOpenings) {
  startAsked();
  tap_->answers(cancelled);
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_NE(reported_[0].find("cancelled"), std::string::npos) << reported_[0];
  EXPECT_NE(reported_[0].find(ctlPath_.string() + " up, down, mute, up --fine and down --fine"),
            std::string::npos)
      << reported_[0];

  // Menu openings neither report nor reinstall a tap whose portal left its
  // path (reinstalling could open a new session each time).
  const int installs = tap_->installs;
  for (int i = 0; i < 3; ++i) app_->menuWillOpen();
  app_->becameActive();
  tap_->answers(cancelled);  // told again, unchanged
  EXPECT_EQ(reported_.size(), 1u);
  EXPECT_EQ(tap_->installs, installs);

  tap_->answers(pending);
  tap_->answers(granted);
  tap_->answers(bound);
  ASSERT_EQ(reported_.size(), 4u);
  EXPECT_NE(reported_[3].find("come through"), std::string::npos) << reported_[3];
  app_->menuWillOpen();
  EXPECT_EQ(reported_.size(), 4u);
}

TEST_F(PortalAnswerTest, TheTrayEntryAndTheWindowsButtonAskAgainOnlyWhileNotBound) {
  struct Case {
    ShortcutsPortal answer;
    bool askStarts;
    int asks;
    int settingsOpened;
  };
  const Case cases[] = {
      // A new session is under way: nothing else opens.
      {cancelled, true, 1, 0},
      {closed, true, 1, 0},
      // Nothing to ask on the compositor's path: where to bind the keys.
      {absent, false, 1, 1},
      {unbound, false, 1, 1},
      // Granted but not through yet, or held: the desktop's settings.
      {granted, false, 1, 1},
      {heldByDesktop, false, 1, 1},
      // The question is still open.
      {pending, false, 1, 0},
      {bound, true, 0, 0},
  };
  for (const auto& c : cases) {
    for (bool fromWindow : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << static_cast<int>(c.answer) << (fromWindow ? " window" : " tray"));
      *tap_ = TapState{};
      *dialogs_ = DialogState{};
      tap_->answer = pending;
      tap_->askAgainStarts = c.askStarts;
      startAsked();
      tap_->answers(c.answer);
      if (fromWindow)
        welcome_->callbacks.enableKeys();
      else
        app_->menuEntryChosen(permission());
      EXPECT_EQ(tap_->asks, c.asks);
      EXPECT_EQ(dialogs_->settingsOpened, c.settingsOpened);
      EXPECT_FALSE(app_->permissionPolling()) << "the portal answers; nothing to poll";
      if (c.asks && c.askStarts) {
        // The new question shows as such at once.
        EXPECT_EQ(welcome_->view().permission, "等待桌面答复");
        EXPECT_EQ(welcome_->keySetup.setup, WelcomeKeySetup::portal);
      }
    }
  }
}

TEST_F(PortalAnswerTest, TheLaunchTimeOfferLeavesThePortalToItsQuestion) {
  keysAvailable_ = false;
  startAsked();
  tap_->answers(cancelled);
  loop_->advance(1);
  EXPECT_EQ(tap_->asks, 0);
  EXPECT_EQ(dialogs_->settingsOpened, 0);
  EXPECT_FALSE(app_->permissionPolling());
}

TEST_F(PortalAnswerTest, WithoutAPortalTheWindowNamesTheCommandByItsPath) {
  tap_->answer.reset();
  tap_->refuse = true;  // no tap of ours sees the keys
  compositorBindsKeys_ = true;
  startReady();
  const WelcomeView v = welcome_->view();
  EXPECT_EQ(welcome_->keySetup.setup, WelcomeKeySetup::compositorBinding);
  EXPECT_EQ(v.stepOneDescription, welcome_text::stepOneBindCommand(ctlPath_.string()));
  EXPECT_EQ(v.permission, "绑定后即可使用音量键") << "no portal, so no reason to give";
  EXPECT_EQ(v.keysButton, "打开键盘快捷键设置");
  EXPECT_TRUE(reported_.empty());
  const auto refused = app_->takeDesktopKeys();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(ctlPath_.string() + " up"), std::string::npos);

  // A portal that turned the keys down says the same on the command line.
  compositorBindsKeys_ = false;
  tap_->refuse = false;
  tap_->answer = pending;
  startReady();
  tap_->answers(unbound);
  const auto refusedToo = app_->takeDesktopKeys();
  ASSERT_FALSE(refusedToo);
  EXPECT_NE(refusedToo.error().find(ctlPath_.string() + " up"), std::string::npos);
}

TEST_F(PortalAnswerTest, OnGnomeAGrantWhileGnomeHoldsTheKeysCountsAsHeld) {
  desktopShortcuts_ = DesktopShortcuts::gnome;
  gnome_ = std::make_shared<DesktopKeysState>();
  gnome_->bindsKeys = false;  // the portal's path: GNOME lets go, the portal delivers
  startAsked();
  tap_->answers(granted);
  EXPECT_EQ(app_->portalAnswer(), heldByDesktop);
  EXPECT_EQ(welcome_->keySetup.setup, WelcomeKeySetup::desktopHandOff);
  EXPECT_EQ(welcome_->view().permission,
            "桌面自带的音量快捷键仍占着这些键，请在设置 › 键盘 › 查看及自定义快捷键中更改");
  EXPECT_EQ(welcome_->view().keysButton, "从 GNOME 接管音量键");
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_NE(reported_[0].find("still hold"), std::string::npos) << reported_[0];

  // Taken from GNOME: granted, and ours once the first key comes through.
  ASSERT_TRUE(app_->takeDesktopKeys());
  EXPECT_EQ(app_->portalAnswer(), granted);
  EXPECT_EQ(welcome_->view().permission, "桌面已同意，等待第一次按下音量键");
  EXPECT_FALSE(app_->keysShownTaken());
  tap_->answers(bound);
  EXPECT_TRUE(app_->keysShownTaken());
  EXPECT_EQ(permission().label, "键盘音量键已接管");
}

}  // namespace
}  // namespace kesh
