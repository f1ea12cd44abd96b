// The welcome window's wiring through the controller: which launch shows it,
// the one launch-time offer to take the keys, reopening, becoming active, the
// window's callbacks and start at login.
#include "app_test_support.h"

namespace kesh {
namespace {

using nlohmann::json;
using Shown = WelcomeState::Shown;
const std::string kPrompted(defaults_key::kKeyboardPermissionOnboardingPrompted);

class WelcomeWiringTest : public VolumeAppTest {
 protected:
  void launch(std::vector<std::string> args = {"kesh-volume"}) {
    make(std::move(args));
    app_->startUp();
  }
};

TEST_F(WelcomeWiringTest, AFirstLaunchWithHeldKeysShowsTheWindowThenOffersTheKeysOnce) {
  keysAvailable_ = false;
  tap_->refuse = true;
  launch();
  EXPECT_EQ(welcome_->presents, 1);
  EXPECT_EQ(welcome_->shown, (Shown{false, false, LoginState::off}));
  EXPECT_EQ(welcome_->updateStatus, "当前版本 0.2.8");
  EXPECT_EQ(tap_->installs, 0) << "the window asks nothing of keys before the page is ready";
  loop_->advance(0.5);
  EXPECT_FALSE(app_->permissionPolling());
  loop_->advance(0.1);
  EXPECT_TRUE(defaults_->count(kPrompted) && defaults_->at(kPrompted) == 1);
  EXPECT_TRUE(app_->permissionPolling());
  EXPECT_EQ(dialogs_->settingsOpened, 0) << "the launch-time offer opens no settings";

  // The next launch shows the window and offers nothing.
  *welcome_ = WelcomeState{};
  launch();
  EXPECT_EQ(welcome_->presents, 1);
  EXPECT_FALSE(app_->launchPromptPending());
}

TEST_F(WelcomeWiringTest, NoOfferWhenTheWindowWasClosedOrTheKeysAreFree) {
  keysAvailable_ = false;
  launch();
  welcome_->visible = false;  // closed by the user within 0.6 s
  loop_->advance(1);
  EXPECT_FALSE(app_->permissionPolling());
  EXPECT_EQ(defaults_->count(kPrompted), 0u) << "the next launch tries again";

  keysAvailable_ = true;
  launch();
  EXPECT_FALSE(app_->launchPromptPending());
}

TEST_F(WelcomeWiringTest, QuietLaunchesShowNothingButTheTrayItem) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> autostartId;
    bool relaunchPending;
  };
  const Case cases[] = {
      {"--login", {"kesh-volume", "--preview", "--login"}, std::nullopt, false},
      {"started by the session manager", {"kesh-volume"}, "1234-abcd", false},
      {"relaunch after an update", {"kesh-volume"}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    keysAvailable_ = false;
    *welcome_ = WelcomeState{};
    autostartId_ = c.autostartId;
    defaults_->clear();
    if (c.relaunchPending) (*defaults_)[std::string(defaults_key::kKeshUpdateRelaunchPending)] = 1;
    launch(c.args);
    EXPECT_EQ(welcome_->made, 0) << c.what;
    EXPECT_FALSE(app_->launchPromptPending()) << c.what;
    EXPECT_FALSE(tray_->menu.empty()) << c.what;
    EXPECT_EQ(defaults_->count(std::string(defaults_key::kKeshUpdateRelaunchPending)), 0u)
        << c.what;

    // A second launch brings the window in all the same.
    app_->reopen();
    EXPECT_EQ(welcome_->presents, 1) << c.what;
  }
}

TEST_F(WelcomeWiringTest, TheWindowExplainsHowTheKeysReachTheProgramHere) {
  launch();
  EXPECT_EQ(welcome_->keySetup.setup, WelcomeKeySetup::takeOver);
  compositorBindsKeys_ = true;
  *welcome_ = WelcomeState{};
  launch();
  EXPECT_EQ(welcome_->keySetup.setup, WelcomeKeySetup::compositorBinding);
}

// The closing text counts on the tray only while an item is shown: until the
// item knows, it is taken to be there.
TEST_F(WelcomeWiringTest, TheWindowFollowsWhetherATrayShowsTheItem) {
  launch();
  message(json{{"type", "ready"}});
  EXPECT_TRUE(welcome_->trayShown) << "not known yet";
  tray_->setShown(false);
  EXPECT_FALSE(welcome_->trayShown);
  EXPECT_EQ(
      welcome_->view().intro,
      "现在按键盘音量键，就会显示柯什浮窗。这个桌面没有显示它的系统托盘，关闭这个窗口后它仍在后台"
      "运行；再次启动柯什音量可回到这里。");
  tray_->setShown(true);
  EXPECT_TRUE(welcome_->trayShown);
  // Without a tray item at all there is no tray to name.
  noStatusItem_ = true;
  *welcome_ = WelcomeState{};
  launch();
  EXPECT_FALSE(welcome_->trayShown);
}

TEST_F(WelcomeWiringTest, TheWindowIsMadeOnceAndBroughtBackFromTheMenuAndByReopening) {
  launch();
  welcome_->visible = false;
  app_->reopen();
  app_->menuEntryChosen(*tray_->find("welcome"));
  EXPECT_EQ(welcome_->made, 1);
  EXPECT_EQ(welcome_->presents, 3);
  EXPECT_TRUE(welcome_->visible);
}

TEST_F(WelcomeWiringTest, TheWindowFollowsTheKeysAndBecomingActiveRetakesThem) {
  launch();
  app_->becameActive();
  EXPECT_EQ(tap_->installs, 0) << "before ready nothing but the window";
  EXPECT_EQ(welcome_->shown, (Shown{false, false, LoginState::off}));

  message(json{{"type", "ready"}});
  EXPECT_EQ(welcome_->shown, (Shown{true, true, LoginState::off}));

  app_->keys().stop();  // lost, as when another program took them meanwhile
  app_->becameActive();
  EXPECT_TRUE(app_->keys().active());
  EXPECT_EQ(welcome_->shown, (Shown{true, true, LoginState::off}));
}

TEST_F(WelcomeWiringTest, TheWindowsButtonsRunTheirCommands) {
  tap_->refuse = true;
  launch();
  welcome_->callbacks.previewHud();
  EXPECT_FALSE(panel_->visible) << "no preview before the page is ready";
  message(json{{"type", "ready"}});
  welcome_->callbacks.previewHud();
  EXPECT_TRUE(panel_->visible);
  EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 8.0);

  welcome_->callbacks.enableKeys();
  EXPECT_EQ(dialogs_->settingsOpened, 1);
  EXPECT_TRUE(app_->permissionPolling());

  // The update button asks the updater (app_updater_test); with none, nothing.
  ASSERT_TRUE(static_cast<bool>(welcome_->callbacks.checkUpdates));
  welcome_->callbacks.checkUpdates();
  EXPECT_EQ(app_->updateStatus(), "当前版本 0.2.8");
  welcome_->callbacks.quit();
  EXPECT_EQ(quits_, 1);

  // Callbacks outlive nothing: with the controller gone they do nothing.
  auto callbacks = welcome_->callbacks;
  loop_->dropPosted();
  app_.reset();
  loop_ = nullptr;  // it went with the controller
  callbacks.previewHud();
  callbacks.toggleLogin();
  callbacks.checkUpdates();
}

TEST_F(WelcomeWiringTest, StartAtLoginSwitchesFromTheWindowAndTheMenu) {
  launch();
  welcome_->callbacks.toggleLogin();
  EXPECT_EQ(autostart_->status[AutostartEntry::main], AutostartStatus::enabled);
  EXPECT_EQ(welcome_->shown->login, LoginState::on);
  EXPECT_EQ(tray_->labels()[5], "✓登录时启动") << "pushed to the host";

  autostart_->status[AutostartEntry::main] = AutostartStatus::requiresApproval;
  app_->menuWillOpen();
  EXPECT_EQ(tray_->labels()[5], "✓登录时启动（等待系统确认）");
  EXPECT_EQ(welcome_->shown->login, LoginState::needsApproval);
  app_->menuEntryChosen(*tray_->find("login"));
  EXPECT_EQ(autostart_->status[AutostartEntry::main], AutostartStatus::notRegistered);
  EXPECT_EQ(tray_->labels()[5], "登录时启动");

  autostart_->failure = LoginError{"g-file-error-quark", 2, "/x/autostart: 权限不够"};
  welcome_->callbacks.toggleLogin();
  ASSERT_EQ(dialogs_->alerts.size(), 1u);
  EXPECT_EQ(dialogs_->alerts[0], std::make_pair(std::string("无法修改登录启动项"),
                                                std::string("/x/autostart: 权限不够")));
  EXPECT_EQ(welcome_->shown->login, LoginState::off);
}

}  // namespace
}  // namespace kesh
