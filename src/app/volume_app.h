// VolumeApp: the one central controller. It owns every long-lived object of the
// running application and holds all of its run-time state; the platform comes
// in through the ports in AppPlatform, so the whole controller runs against
// fakes in tests. Everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/repeat_backlog.h"
#include "app/scene_listing.h"
#include "app/shell_ports.h"
#include "app/tray_scroll.h"
#include "desktop/defaults.h"
#include "desktop/main_loop.h"
#include "hud/hud_ports.h"
#include "login/login_startup.h"
#include "login/login_state.h"
#include "scenes/scene_library.h"
#include "tray/status_item.h"
#include "update/app_updater.h"
#include "volume/audio_output.h"
#include "volume/volume_keys.h"
#include "volume/volume_state.h"
#include "welcome/welcome_window.h"

namespace kesh {

// The platform pieces the controller is built on; the factory supplies the real
// ones, tests supply fakes.
struct AppPlatform {
  std::unique_ptr<MainLoop> loop;
  std::unique_ptr<OutputDevice> outputDevice;
  std::function<std::unique_ptr<KeyTap>()> makeKeyTap;
  std::function<std::unique_ptr<HudPanel>()> makePanel;
  // Creates the web view inside the panel, reporting to the delegate.
  std::function<std::unique_ptr<HudView>(HudPanel&, HudViewDelegate&)> makeView;
  // The tray item, reporting to the delegate; absent where there is none.
  std::function<std::unique_ptr<StatusItem>(const StatusItemLook&, StatusItemDelegate&)>
      makeStatusItem;
  std::unique_ptr<ScenePicker> picker;
  std::unique_ptr<Alerts> alerts;
  std::unique_ptr<KeySettings> keySettings;
  // The desktop's own volume keys, which the program can take over and give
  // back (GNOME); absent on other desktops.
  std::unique_ptr<DesktopVolumeKeys> desktopKeys;
  std::unique_ptr<Notifier> notifier;
  // Asks the application to terminate; the shell then runs shutDown().
  std::function<void()> quit;
  // Whether the volume keys could be taken now, without taking them (no other
  // program holds them). Absent: assumed so.
  std::function<bool()> keysAvailable;
  std::unique_ptr<Defaults> defaults;
  std::unique_ptr<AutostartEntries> autostart;
  std::unique_ptr<LoginItemsSettings> loginSettings;
  // Brings an unpacked archive's desktop files up to date; run once, after a
  // start that is not a quiet one. Absent: none.
  std::function<void()> updateDesktopFiles;
  // The welcome window, made on first use.
  std::function<std::unique_ptr<WelcomeWindow>(WelcomeCallbacks)> makeWelcome;
  // Whether only the compositor sees the volume keys here (Wayland without the
  // shortcuts portal): the user binds them to kesh-volume-ctl. Absent: no. On
  // the portal's path the controller follows the tap's answer itself.
  std::function<bool()> keysBoundByCompositor;
  // This installation's kesh-volume-ctl by its absolute path, which the
  // compositor's bindings must name; empty: unknown.
  std::filesystem::path ctlPath;
  // Whose shortcut settings the welcome window sends the user to.
  DesktopShortcuts desktopShortcuts = DesktopShortcuts::other;
  // One line for the user's terminal (standard error); absent: nowhere.
  std::function<void(const std::string&)> report;
  // DESKTOP_AUTOSTART_ID as the process found it at start.
  std::optional<std::string> desktopAutostartId;
  std::filesystem::path resourceDir;
  std::filesystem::path sceneFolder;
  // The updater's parts, given the loop its check delivers results to.
  // Absent (or without a defaults store): no updater.
  std::function<AppUpdaterParts(MainLoop&)> updaterParts;
};

class VolumeApp final : public HudViewDelegate,
                        public StatusItemDelegate,
                        public std::enable_shared_from_this<VolumeApp> {
 public:
  static constexpr double kKeyShowSeconds = 2.5;
  static constexpr double kRequestShowSeconds = 8.0;
  static constexpr double kDragHoldSeconds = 20.0;
  static constexpr double kTickSeconds = 0.18;
  static constexpr int kPanelMargin = kHudPanelMargin;
  static constexpr double kPermissionPollSeconds = 1.0;
  static constexpr double kPermissionDeadlineSeconds = 90.0;
  static constexpr double kLaunchPromptSeconds = 0.6;
  // The page sleeps after the HUD has been hidden this long (the defaults key
  // "HudSleepSeconds" overrides it; 0 or less: never).
  static constexpr std::int64_t kSleepSeconds = 300;
  // A page that has not answered for this long is stopped.
  static constexpr double kHangSeconds = 3.0;
  static constexpr double kPingSeconds = 1.0;
  // An imported scene whose page ends twice within this time is set aside.
  static constexpr double kStrikeSeconds = 60.0;

  // Creating the controller shows nothing, starts nothing and touches no file.
  static std::shared_ptr<VolumeApp> create(AppPlatform platform, std::vector<std::string> args);

  // The start-up sequence, once the application has finished launching.
  void startUp();
  // The shutdown steps, once, before the process ends.
  void shutDown();

  // HUD presenter.
  void show(std::optional<VolumeState> state, double seconds);
  void push(std::optional<VolumeState> state, bool force);
  void openVolume();

  // Scene delivery.
  void restoreScene();
  void sendScene(const SceneContent& content);
  void setSceneVisibility(bool visible);

  // The volume-key handler given to the interceptor.
  bool handleKey(VolumeKey key, bool fine);
  // A volume step asked for from outside the key tap (an application action
  // bound by the compositor): always applied at once, even
  // before the page is ready; the HUD follows as soon as the page can show it.
  // `startedAt` (seconds of the monotonic clock), when the command that
  // asked says when it started: a held key's late repeats are dropped.
  void volumeAction(VolumeKey key, bool fine, std::optional<double> startedAt = std::nullopt);
  // The interceptor, created on first use.
  VolumeKeys& keys();

  // HudViewDelegate
  bool allowNavigation(const NavigationAction& action) override;
  void receiveMessage(const nlohmann::json& body) override;
  void webProcessTerminated(WebProcessEnd why) override;
  void webProcessResponsive(bool responsive) override;

  // The status menu (status_menu.cpp).
  std::vector<MenuEntry> statusMenu() const;
  void refreshMenu(bool startKeys);
  void pushMenu() { refreshMenu(false); }
  // The update entry's title for an updater status text.
  static std::string updateItemTitle(const std::string& status);
  // The updater's status handler: keeps the text and the busy flag, retitles
  // the update entry, and passes both on to the menu and the welcome window.
  void setUpdateStatus(const std::string& status, bool busy = false);
  // The update entry's command, and the welcome window's: a check on request.
  void manualUpdateCheck();
  void quit();

  // StatusItemDelegate
  void menuWillOpen() override;
  void menuEntryChosen(const MenuEntry& entry) override;
  void scrolled(int delta, bool vertical, const std::string& host) override;
  void activated() override;

  // Scene commands (scene_commands.cpp).
  Expected<void, SceneError> chooseScene(const std::string& id);
  void pickScene(const std::optional<std::string>& id);
  void importScene();
  void removeScene();

  // The volume-keys permission flow (keyboard_permission.cpp). Where a portal
  // grants the keys, the request asks it again instead, when it did not.
  void beginKeyboardPermission(bool openSettings);
  void requestPermission() { beginKeyboardPermission(true); }
  // What the desktop's shortcuts portal has said, where the keys are asked
  // of one (GNOME's own hold on them counted in); nothing elsewhere.
  std::optional<ShortcutsPortal> portalAnswer() const;
  // Only the compositor delivers the keys, to kesh-volume-ctl: the session
  // has no portal, or its portal did not grant them.
  bool keysBoundByCompositor() const;

  // The desktop's own volume keys (desktop_keys_handoff.cpp): taken over and
  // given back at once (the command line's way), or offered with a
  // confirmation (the menu's and the welcome window's way).
  Expected<void, std::string> takeDesktopKeys();
  Expected<void, std::string> giveBackDesktopKeys();
  void offerDesktopKeys();
  // Whether the keys reach the program now, as the menu and the welcome
  // window say: the desktop's settings where they bind the keys, else the
  // key tap.
  bool keysShownTaken() const;

  // The welcome window (welcome_wiring.cpp).
  void openWelcome();
  void updateWelcome();
  // A second launch of the program reached this one.
  void reopen();
  // One of the program's windows became the active window.
  void becameActive();
  // Start at login (start_at_login.cpp).
  void toggleLogin();
  bool launchedAtLogin();

  // State, for the shell and for tests.
  bool ready() const { return ready_; }
  bool dragging() const { return dragging_; }
  double dismissAt() const { return dismissAt_; }
  bool timerRunning() const { return timer_ != nullptr; }
  const std::optional<VolumeState>& lastState() const { return lastState_; }
  const std::string& sceneID() const { return sceneID_; }
  AudioOutput& audio() { return audio_; }
  SceneLibrary& scenes() { return scenes_; }
  bool pageLoaded() const { return pageLoaded_; }
  // The page is loaded and has said ready (false while asleep or waking).
  bool pageReady() const { return pageReady_; }
  bool asleep() const { return asleep_; }
  bool sleepPending() const { return sleepTimer_ != nullptr; }
  bool watching() const { return watchTimer_ != nullptr; }
  bool permissionPolling() const { return permissionTimer_ != nullptr; }
  const std::string& updateStatus() const { return updateStatus_; }
  bool checkingUpdate() const { return checkingUpdate_; }
  AppUpdater* updater() { return updater_.get(); }
  bool welcomeOpen() const { return welcome_ && welcome_->visible(); }
  bool launchPromptPending() const { return promptTimer_ != nullptr; }

 private:
  struct Token {};

 public:
  VolumeApp(Token, AppPlatform platform, std::vector<std::string> args);

 private:
  void tick();
  bool loadPage();
  // The page's life (page_lifecycle.cpp): ready, sleep, wake, hang, end.
  void pageDidBecomeReady();
  void armSleep();
  void sleep();
  void wake();
  void watchTick();
  void setAsideAfterStrike(WebProcessEnd why);
  void reloadAfterCrash();
  bool hasArgument(const std::string& arg) const;
  void showSceneAlert(const SceneError& error);
  void permissionTick(double deadline);
  void finishPermission();
  // Starts the key tap again where that cannot ask the user anything.
  void retakeKeys();
  // The tap's observer: the desktop's answer changed.
  void desktopAnswered();
  WelcomeKeys welcomeKeys() const;
  bool desktopHandOff() const;
  LoginState loginState() const;
  void launchPrompt();
  void startUpdater();

  AppPlatform platform_;
  std::vector<std::string> args_;
  AudioOutput audio_;
  SceneLibrary scenes_;
  std::string sceneID_;
  std::unique_ptr<HudPanel> panel_;
  std::unique_ptr<HudView> web_;
  std::unique_ptr<Timer> timer_;
  bool ready_ = false;
  bool dragging_ = false;
  double dismissAt_ = 0;
  std::optional<VolumeState> lastState_;
  std::unique_ptr<VolumeKeys> keys_;
  std::unique_ptr<StatusItem> statusItem_;
  std::unique_ptr<Timer> permissionTimer_;
  // When the keyboard-shortcut settings or the help page were last opened.
  std::optional<double> keySettingsOpenedAt_;
  // The last answer of the desktop's written to the terminal.
  std::optional<ShortcutsPortal> reportedAnswer_;

  // What the status menu shows, as of its last refresh.
  std::vector<MenuEntry> sceneMenu_;
  // The scene the submenu was built for, and the listing it was built from.
  std::optional<std::string> sceneMenuFor_;
  SceneListing sceneListing_;
  std::string updateTitle_;
  std::string updateStatus_;
  bool keysTaken_ = false;
  LoginState loginShown_ = LoginState::off;
  TrayScroll scroll_;
  RepeatBacklog backlog_;
  // When the start-up sequence ended: calls are answered from then on.
  double servingSince_ = 0;
  // A scene command is running (it may be waiting in a modal dialog).
  bool sceneCommandRunning_ = false;
  // The desktop-keys confirmation is open.
  bool handOffAsked_ = false;

  std::unique_ptr<LoginStartup> login_;
  std::optional<bool> launchedAtLogin_;
  std::unique_ptr<WelcomeWindow> welcome_;
  std::unique_ptr<Timer> promptTimer_;
  bool checkingUpdate_ = false;

  // The composed page, kept so that it can be loaded again after a crash.
  std::optional<std::string> page_;
  bool pageLoaded_ = false;
  bool ownLoadPending_ = false;
  // Recovery from content-process ends is bounded: a page that kills its
  // process at once is retried with growing delays and then left alone.
  int crashesInARow_ = 0;
  double readySince_ = 0;
  std::unique_ptr<Timer> reloadTimer_;

  // The page's life beyond a crash: asleep (no web view), waking (a new view
  // loading), the HUD owed once the page is ready, and the hang watch.
  bool pageReady_ = false;
  bool asleep_ = false;
  bool previewed_ = false;
  std::optional<double> showOnReady_;
  std::unique_ptr<Timer> sleepTimer_;
  std::unique_ptr<Timer> watchTimer_;
  // The ping in flight (its number and when it went), and since when WebKit
  // says the page does not answer.
  std::uint64_t pingNumber_ = 0;
  std::optional<double> pingSentAt_;
  std::optional<double> unresponsiveSince_;
  // The page is being stopped because it hung.
  bool stoppingHung_ = false;
  // Ends of each imported scene's page, and the scenes set aside for the run.
  std::map<std::string, std::vector<double>> strikes_;
  std::set<std::string> setAside_;

  // Last: it runs on the loop and the store in platform_, so it goes first.
  std::unique_ptr<AppUpdater> updater_;
};

}  // namespace kesh
