#include "welcome/welcome_view.h"

namespace kesh {

namespace {

constexpr std::string_view kLoginNoteChangeable = "可随时在这里或托盘菜单中更改。";

}  // namespace

WelcomeView initialWelcomeView() {
  WelcomeView v = welcomeView(false, false, LoginState::off);
  // Before the first update the paragraph is empty and the note says what
  // the unticked box means; the owner replaces both before showing the window.
  v.intro = "";
  v.loginNote = "默认关闭，可随时在这里或托盘菜单中更改。";
  return v;
}

WelcomeView welcomeView(bool ready, bool keyboardActive, LoginState login, WelcomeKeySetup keys) {
  WelcomeView v;
  if (keyboardActive) {
    v.title = "音量键已准备好";
    v.intro =
        "现在按键盘音量键，就会显示柯什浮窗。关闭这个窗口后它仍在系统托盘运行，"
        "再次启动柯什音量可回到这里。";
    // Keys taken from the desktop can be given back from here.
    v.keysButton = keys == WelcomeKeySetup::desktopHandOff ? "把音量键还给 GNOME" : "音量键已接管";
    v.keysButtonSensitive = keys == WelcomeKeySetup::desktopHandOff;
    v.permission = "已完成，可以直接使用音量键";
    v.doneButton = "完成";
    v.defaultButton = WelcomeDefault::doneButton;
  } else {
    v.title = "先开启键盘音量键";
    v.intro =
        "首次使用需要让柯什音量接管键盘音量键，才能用它们唤出柯什浮窗。"
        "请按下面的步骤完成。";
    v.keysButton =
        keys == WelcomeKeySetup::desktopHandOff ? "从 GNOME 接管音量键" : "打开键盘快捷键设置";
    v.keysButtonSensitive = true;
    // Keys bound in the compositor never show here as taken, so the line
    // says what binding them does instead of waiting for them.
    switch (keys) {
      case WelcomeKeySetup::takeOver:
        v.permission = "等待音量键空出";
        break;
      case WelcomeKeySetup::compositorBinding:
        v.permission = "绑定后即可使用音量键";
        break;
      case WelcomeKeySetup::desktopHandOff:
        v.permission = "接管后即可使用音量键";
        break;
    }
    v.doneButton = "稍后设置";
    v.defaultButton = WelcomeDefault::keysButton;
  }

  switch (keys) {
    case WelcomeKeySetup::takeOver:
      v.stepOneDescription = welcome_text::kStepOneDescription;
      break;
    case WelcomeKeySetup::compositorBinding:
      v.stepOneDescription = welcome_text::kStepOneBindInCompositor;
      break;
    case WelcomeKeySetup::desktopHandOff:
      v.stepOneDescription = welcome_text::kStepOneDesktopHandOff;
      break;
  }

  v.previewSensitive = ready;
  v.readiness = ready ? "柯什浮窗已就绪" : "正在准备柯什浮窗…";

  switch (login) {
    case LoginState::off:
      v.loginTicked = false;
      v.loginNote = kLoginNoteChangeable;
      break;
    case LoginState::on:
      v.loginTicked = true;
      v.loginNote = kLoginNoteChangeable;
      break;
    case LoginState::needsApproval:
      v.loginTicked = true;
      v.loginNote = "请在桌面的启动应用设置中重新启用它。";
      break;
  }
  return v;
}

}  // namespace kesh
