// The welcome window's state tables: for each (ready, keyboardActive, login,
// key setup) the texts, sensitivity, default button and the checkbox's mark it
// shows.
#include <gtest/gtest.h>

#include "welcome/welcome_view.h"

namespace kesh {
namespace {

struct Case {
  const char* name;
  bool ready;
  bool keyboardActive;
  LoginState login;
  WelcomeKeySetup keys;
  WelcomeView expected;
};

using enum WelcomeKeySetup;

constexpr std::string_view kFirstUseTitle = "先开启键盘音量键";
constexpr std::string_view kFirstUseIntro =
    "首次使用需要让柯什音量接管键盘音量键，才能用它们唤出柯什浮窗。请按下面的步骤完成。";
constexpr std::string_view kActiveTitle = "音量键已准备好";
constexpr std::string_view kActiveIntro =
    "现在按键盘音量键，就会显示柯什浮窗。关闭这个窗口后它仍在系统托盘运行，再次启动柯什音量可回到这"
    "里。";
constexpr std::string_view kChangeable = "可随时在这里或托盘菜单中更改。";
constexpr std::string_view kApproval = "请在桌面的启动应用设置中重新启用它。";
constexpr std::string_view kFreeKeys =
    "若桌面自带的音量快捷键占着音量键，请在键盘快捷键设置中停用它们。";
constexpr std::string_view kBindInCompositor =
    "请在桌面或合成器的快捷键设置中，把音量键分别绑定到命令 kesh-volume-ctl up、down、mute。";

constexpr std::string_view kTakeFromGnome =
    "GNOME 自带的音量快捷键占着音量键。点下面的按钮，确认后柯什音量会停用它们并接管音量键；"
    "你原来的设置会保存下来，随时可以还给 GNOME。";

std::string_view stepOne(WelcomeKeySetup keys) {
  return keys == compositorBinding ? kBindInCompositor
         : keys == desktopHandOff  ? kTakeFromGnome
                                   : kFreeKeys;
}

WelcomeView notActive(bool ready, bool ticked, std::string_view note,
                      WelcomeKeySetup keys = takeOver) {
  return {kFirstUseTitle,
          kFirstUseIntro,
          keys == desktopHandOff ? "从 GNOME 接管音量键" : "打开键盘快捷键设置",
          true,
          keys == compositorBinding ? "绑定后即可使用音量键"
          : keys == desktopHandOff  ? "接管后即可使用音量键"
                                    : "等待音量键空出",
          "稍后设置",
          WelcomeDefault::keysButton,
          ready,
          ready ? "柯什浮窗已就绪" : "正在准备柯什浮窗…",
          ticked,
          note,
          std::string(stepOne(keys))};
}
WelcomeView active(bool ready, bool ticked, std::string_view note,
                   WelcomeKeySetup keys = takeOver) {
  return {kActiveTitle, kActiveIntro,
          // Keys taken from GNOME are given back from the same button.
          keys == desktopHandOff ? "把音量键还给 GNOME" : "音量键已接管", keys == desktopHandOff,
          "已完成，可以直接使用音量键", "完成", WelcomeDefault::doneButton, ready,
          ready ? "柯什浮窗已就绪" : "正在准备柯什浮窗…", ticked, note, std::string(stepOne(keys))};
}

WelcomeKeys setupOnly(WelcomeKeySetup setup) {
  WelcomeKeys keys;
  keys.setup = setup;
  return keys;
}

class WelcomeViewTable : public ::testing::TestWithParam<Case> {};

TEST_P(WelcomeViewTable, ShowsTheTablesRow) {
  const Case& c = GetParam();
  const WelcomeView v = welcomeView(c.ready, c.keyboardActive, c.login, setupOnly(c.keys));
  EXPECT_EQ(v.title, c.expected.title);
  EXPECT_EQ(v.intro, c.expected.intro);
  EXPECT_EQ(v.keysButton, c.expected.keysButton);
  EXPECT_EQ(v.keysButtonSensitive, c.expected.keysButtonSensitive);
  EXPECT_EQ(v.permission, c.expected.permission);
  EXPECT_EQ(v.doneButton, c.expected.doneButton);
  EXPECT_EQ(v.defaultButton, c.expected.defaultButton);
  EXPECT_EQ(v.previewSensitive, c.expected.previewSensitive);
  EXPECT_EQ(v.readiness, c.expected.readiness);
  EXPECT_EQ(v.loginTicked, c.expected.loginTicked);
  EXPECT_EQ(v.loginNote, c.expected.loginNote);
  EXPECT_EQ(v.stepOneDescription, c.expected.stepOneDescription);
  // Repeating the call gives the same view: nothing depends on history.
  EXPECT_EQ(welcomeView(c.ready, c.keyboardActive, c.login, setupOnly(c.keys)), v);
}

INSTANTIATE_TEST_SUITE_P(
    States, WelcomeViewTable,
    ::testing::Values(Case{"FirstUse", false, false, LoginState::off, takeOver,
                           notActive(false, false, kChangeable)},
                      Case{"ReadyNotActive", true, false, LoginState::off, takeOver,
                           notActive(true, false, kChangeable)},
                      Case{"AllSet", true, true, LoginState::on, takeOver,
                           active(true, true, kChangeable)},
                      // Not produced by the owner, but the tables still hold column by
                      // column: the key step shows done while the preview stays off.
                      Case{"ActiveButNotReady", false, true, LoginState::off, takeOver,
                           active(false, false, kChangeable)},
                      Case{"OnNotActive", false, false, LoginState::on, takeOver,
                           notActive(false, true, kChangeable)},
                      Case{"NeedsApproval", true, true, LoginState::needsApproval, takeOver,
                           active(true, true, kApproval)},
                      Case{"NeedsApprovalFirstUse", false, false, LoginState::needsApproval,
                           takeOver, notActive(false, true, kApproval)},
                      // Wayland without the portal: step 1 names the command to bind, and
                      // the status line says what binding does rather than waiting.
                      Case{"CompositorFirstUse", false, false, LoginState::off, compositorBinding,
                           notActive(false, false, kChangeable, compositorBinding)},
                      Case{"CompositorReady", true, false, LoginState::on, compositorBinding,
                           notActive(true, true, kChangeable, compositorBinding)},
                      // Not produced either (no tap of ours there reads as active): an
                      // active state still says done, with the session's step 1.
                      Case{"CompositorActive", true, true, LoginState::off, compositorBinding,
                           active(true, false, kChangeable, compositorBinding)},
                      // GNOME: the button takes the keys, with consent, and gives them back.
                      Case{"GnomeFirstUse", false, false, LoginState::off, desktopHandOff,
                           notActive(false, false, kChangeable, desktopHandOff)},
                      Case{"GnomeTaken", true, true, LoginState::on, desktopHandOff,
                           active(true, true, kChangeable, desktopHandOff)}),
    [](const auto& info) { return std::string(info.param.name); });

// The portal's path and the compositor's after the portal: step 1, the status
// line and the keys button by the answer, while the keys are not shown taken.
struct KeysCase {
  const char* name;
  WelcomeKeys keys;
  std::string_view permission;
  std::string_view keysButton;
  std::string stepOne;
};

const std::string kCtl = "/opt/kesh volume/bin/kesh-volume-ctl";
const std::string kBindCtl =
    "请在桌面或合成器的快捷键设置中，把音量键分别绑定到命令 /opt/kesh volume/bin/kesh-volume-ctl "
    "up、down、mute；按住 Shift+Alt 的音量加、音量减绑定到同一命令的 up --fine、down "
    "--fine，用于小幅调节。";
constexpr std::string_view kAskThePortal =
    "柯什音量会向桌面申请音量键；桌面若弹出询问窗口，请确认。";
constexpr std::string_view kOpenSettings = "打开键盘快捷键设置";
constexpr std::string_view kAskAgain = "再次请求音量键";

WelcomeKeys onPortal(ShortcutsPortal answer, DesktopShortcuts desktop = DesktopShortcuts::kde) {
  return {portal, answer, kCtl, desktop};
}
WelcomeKeys leftToCompositor(std::optional<ShortcutsPortal> answer) {
  return {compositorBinding, answer, kCtl, DesktopShortcuts::kde};
}

class WelcomeKeysTable : public ::testing::TestWithParam<KeysCase> {};

TEST_P(WelcomeKeysTable, ShowsTheTablesRow) {
  const KeysCase& c = GetParam();
  const WelcomeView v = welcomeView(true, false, LoginState::off, c.keys);
  EXPECT_EQ(v.permission, c.permission);
  EXPECT_EQ(v.keysButton, c.keysButton);
  EXPECT_TRUE(v.keysButtonSensitive);
  EXPECT_EQ(v.stepOneDescription, c.stepOne);
  // Everything else is the first-use state's, as for any other key setup.
  WelcomeView rest = v;
  rest.permission = "等待音量键空出";
  rest.keysButton = kOpenSettings;
  rest.stepOneDescription = kFreeKeys;
  EXPECT_EQ(rest, notActive(true, false, kChangeable));
  // Taken, the keys say done whatever the answer was.
  EXPECT_EQ(welcomeView(true, true, LoginState::off, c.keys).permission,
            "已完成，可以直接使用音量键");
}

using enum ShortcutsPortal;
INSTANTIATE_TEST_SUITE_P(
    Answers, WelcomeKeysTable,
    ::testing::Values(
        KeysCase{"Pending", onPortal(pending), "等待桌面答复", kOpenSettings,
                 std::string(kAskThePortal)},
        KeysCase{"Granted", onPortal(granted), "桌面已同意，等待第一次按下音量键", kOpenSettings,
                 std::string(kAskThePortal)},
        KeysCase{"HeldOnKde", onPortal(heldByDesktop),
                 "桌面自带的音量快捷键仍占着这些键，请在系统设置 › 快捷键中更改", kOpenSettings,
                 std::string(kAskThePortal)},
        KeysCase{"HeldElsewhere", onPortal(heldByDesktop, DesktopShortcuts::other),
                 "桌面自带的音量快捷键仍占着这些键，请在桌面的快捷键设置中更改", kOpenSettings,
                 std::string(kAskThePortal)},
        KeysCase{"PartlyBound", onPortal(partlyBound),
                 "桌面只交出了部分音量键，其余的请在系统设置 › 快捷键中设置", kOpenSettings,
                 std::string(kAskThePortal)},
        KeysCase{"Cancelled", leftToCompositor(cancelled), "桌面的询问已取消，音量键未交给柯什音量",
                 kAskAgain, kBindCtl},
        KeysCase{"NoBackend", leftToCompositor(absent),
                 "桌面无法处理快捷键请求，音量键未交给柯什音量", kAskAgain, kBindCtl},
        KeysCase{"NothingBound", leftToCompositor(unbound), "桌面没有交出任何音量键", kAskAgain,
                 kBindCtl},
        KeysCase{"SessionEnded", leftToCompositor(closed),
                 "桌面已结束快捷键会话，音量键不再交给柯什音量", kAskAgain, kBindCtl},
        // No portal at all: nothing to ask again, no reason to give.
        KeysCase{"NoPortal", leftToCompositor(std::nullopt), "绑定后即可使用音量键", kOpenSettings,
                 kBindCtl},
        // GNOME 48 and later on the portal's path: the hand-off's button, the
        // portal's state, GNOME's settings as the place.
        KeysCase{"GnomeHeld",
                 {desktopHandOff, heldByDesktop, kCtl, DesktopShortcuts::gnome},
                 "桌面自带的音量快捷键仍占着这些键，请在设置 › 键盘 › 查看及自定义快捷键中更改",
                 "从 GNOME 接管音量键",
                 std::string(kTakeFromGnome)},
        KeysCase{"GnomeLeftToCompositor",
                 {desktopHandOff, cancelled, kCtl, DesktopShortcuts::gnome},
                 "接管后即可使用音量键",
                 "从 GNOME 接管音量键",
                 std::string(kTakeFromGnome)}),
    [](const auto& info) { return std::string(info.param.name); });

// Where no tray shows the item, nothing says it runs in the tray or that the
// tray's menu changes anything: the way back is starting the program again.
TEST(WelcomeView, WithoutATrayTheClosingTextSaysToStartTheProgramAgain) {
  constexpr std::string_view kActiveNoTray =
      "现在按键盘音量键，就会显示柯什浮窗。这个桌面没有显示它的系统托盘，关闭这个窗口后它仍在后台"
      "运行；再次启动柯什音量可回到这里。";
  struct Row {
    bool keyboardActive;
    LoginState login;
    std::string_view intro;
    std::string_view note;
  };
  const Row rows[] = {
      {true, LoginState::off, kActiveNoTray, "可随时在这里更改。"},
      {true, LoginState::on, kActiveNoTray, "可随时在这里更改。"},
      {true, LoginState::needsApproval, kActiveNoTray, kApproval},
      {false, LoginState::off, kFirstUseIntro, "可随时在这里更改。"},
  };
  for (const Row& r : rows) {
    for (WelcomeKeySetup keys : {takeOver, compositorBinding, desktopHandOff, portal}) {
      const WelcomeView v = welcomeView(true, r.keyboardActive, r.login, setupOnly(keys), false);
      EXPECT_EQ(v.intro, r.intro);
      EXPECT_EQ(v.loginNote, r.note);
      EXPECT_EQ(v.intro.find("托盘运行"), std::string_view::npos);
      // Everything else is as with a tray.
      WelcomeView withTray = welcomeView(true, r.keyboardActive, r.login, setupOnly(keys), true);
      withTray.intro = v.intro;
      withTray.loginNote = v.loginNote;
      EXPECT_EQ(withTray, v);
    }
  }
}

TEST(WelcomeView, CreatedStateHasAnEmptyParagraphAndTheDefaultOffNote) {
  const WelcomeView v = initialWelcomeView();
  EXPECT_EQ(v.title, kFirstUseTitle);
  EXPECT_EQ(v.intro, "");
  EXPECT_EQ(v.keysButton, "打开键盘快捷键设置");
  EXPECT_TRUE(v.keysButtonSensitive);
  EXPECT_EQ(v.permission, "等待音量键空出");
  EXPECT_EQ(v.doneButton, "稍后设置");
  EXPECT_EQ(v.defaultButton, WelcomeDefault::keysButton);
  EXPECT_FALSE(v.previewSensitive);
  EXPECT_EQ(v.readiness, "正在准备柯什浮窗…");
  EXPECT_FALSE(v.loginTicked);
  EXPECT_EQ(v.loginNote, "默认关闭，可随时在这里或托盘菜单中更改。");
  EXPECT_EQ(v.stepOneDescription, kFreeKeys);
}

}  // namespace
}  // namespace kesh
