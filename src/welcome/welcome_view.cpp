#include "welcome/welcome_view.h"

namespace kesh {

namespace {

constexpr std::string_view kLoginNoteChangeable = "可随时在这里或托盘菜单中更改。";
// Where no tray shows the item, this window is the only place left.
constexpr std::string_view kLoginNoteChangeableHere = "可随时在这里更改。";

// Where the user changes the desktop's own shortcuts, as its settings name it.
std::string_view shortcutSettings(DesktopShortcuts desktop) {
  switch (desktop) {
    case DesktopShortcuts::kde:
      return "系统设置 › 快捷键";
    case DesktopShortcuts::gnome:
      return "设置 › 键盘 › 查看及自定义快捷键";
    case DesktopShortcuts::other:
      break;
  }
  return "桌面的快捷键设置";
}

// The status line on the portal's path, while the keys are not shown taken;
// nothing for answers that leave that path.
std::optional<std::string> portalStatus(ShortcutsPortal answer, DesktopShortcuts desktop) {
  const std::string place(shortcutSettings(desktop));
  switch (answer) {
    case ShortcutsPortal::pending:
      return "等待桌面答复";
    // Granted is only the portal's word: the keys count as ours once the
    // first one has come through.
    case ShortcutsPortal::granted:
    case ShortcutsPortal::bound:
      return "桌面已同意，等待第一次按下音量键";
    case ShortcutsPortal::heldByDesktop:
      return "桌面自带的音量快捷键仍占着这些键，请在" + place + "中更改";
    case ShortcutsPortal::partlyBound:
      return "桌面只交出了部分音量键，其余的请在" + place + "中设置";
    case ShortcutsPortal::absent:
    case ShortcutsPortal::cancelled:
    case ShortcutsPortal::unbound:
    case ShortcutsPortal::closed:
      break;
  }
  return std::nullopt;
}

// Why the keys are the compositor's business after all, where a portal was
// asked for them.
std::string_view notGranted(ShortcutsPortal answer) {
  switch (answer) {
    case ShortcutsPortal::cancelled:
      return "桌面的询问已取消，音量键未交给柯什音量";
    case ShortcutsPortal::absent:
      return "桌面无法处理快捷键请求，音量键未交给柯什音量";
    case ShortcutsPortal::unbound:
      return "桌面没有交出任何音量键";
    case ShortcutsPortal::closed:
      return "桌面已结束快捷键会话，音量键不再交给柯什音量";
    case ShortcutsPortal::pending:
    case ShortcutsPortal::granted:
    case ShortcutsPortal::bound:
    case ShortcutsPortal::partlyBound:
    case ShortcutsPortal::heldByDesktop:
      break;
  }
  return "绑定后即可使用音量键";
}

// A portal that was asked and did not grant the keys can be asked again.
bool portalToAskAgain(const WelcomeKeys& keys) {
  return keys.setup == WelcomeKeySetup::compositorBinding && keys.portal &&
         waylandKeyPath(*keys.portal) == KeyPath::compositorBinding;
}

}  // namespace

std::string welcome_text::stepOneBindCommand(std::string_view ctlPath) {
  const std::string command(ctlPath);
  return "请在桌面或合成器的快捷键设置中，把音量键分别绑定到命令 " + command +
         " up、down、mute；按住 Shift+Alt 的音量加、音量减绑定到同一命令的 up --fine、down "
         "--fine，用于小幅调节。";
}

WelcomeView initialWelcomeView() {
  WelcomeView v = welcomeView(false, false, LoginState::off);
  // Before the first update the paragraph is empty and the note says what
  // the unticked box means; the owner replaces both before showing the window.
  v.intro = "";
  v.loginNote = "默认关闭，可随时在这里或托盘菜单中更改。";
  return v;
}

WelcomeView welcomeView(bool ready, bool keyboardActive, LoginState login, const WelcomeKeys& keys,
                        bool trayShown) {
  const WelcomeKeySetup setup = keys.setup;
  WelcomeView v;
  if (keyboardActive) {
    v.title = "音量键已准备好";
    // Without a tray nothing on screen leads back here once the window is
    // closed: starting the program again is the way.
    v.intro = trayShown ? "现在按键盘音量键，就会显示柯什浮窗。关闭这个窗口后它仍在系统托盘运行，"
                          "再次启动柯什音量可回到这里。"
                        : "现在按键盘音量键，就会显示柯什浮窗。这个桌面没有显示它的系统托盘，"
                          "关闭这个窗口后它仍在后台运行；再次启动柯什音量可回到这里。";
    // Keys taken from the desktop can be given back from here.
    v.keysButton = setup == WelcomeKeySetup::desktopHandOff ? "把音量键还给 GNOME" : "音量键已接管";
    v.keysButtonSensitive = setup == WelcomeKeySetup::desktopHandOff;
    v.permission = "已完成，可以直接使用音量键";
    v.doneButton = "完成";
    v.defaultButton = WelcomeDefault::doneButton;
  } else {
    v.title = "先开启键盘音量键";
    v.intro =
        "首次使用需要让柯什音量接管键盘音量键，才能用它们唤出柯什浮窗。"
        "请按下面的步骤完成。";
    v.keysButton = setup == WelcomeKeySetup::desktopHandOff ? "从 GNOME 接管音量键"
                   : portalToAskAgain(keys)                 ? "再次请求音量键"
                                                            : "打开键盘快捷键设置";
    v.keysButtonSensitive = true;
    // Keys bound in the compositor never show here as taken, so the line
    // says what binding them does (or why the portal left them to it)
    // instead of waiting for them.
    switch (setup) {
      case WelcomeKeySetup::takeOver:
        v.permission = "等待音量键空出";
        break;
      case WelcomeKeySetup::compositorBinding:
        v.permission = keys.portal ? notGranted(*keys.portal) : "绑定后即可使用音量键";
        break;
      case WelcomeKeySetup::desktopHandOff:
        // GNOME 48 and later: the portal's state while its path is used.
        v.permission = keys.portal ? portalStatus(*keys.portal, keys.desktop)
                                         .value_or(std::string("接管后即可使用音量键"))
                                   : "接管后即可使用音量键";
        break;
      case WelcomeKeySetup::portal:
        v.permission = portalStatus(keys.portal.value_or(ShortcutsPortal::pending), keys.desktop)
                           .value_or(std::string("等待桌面答复"));
        break;
    }
    v.doneButton = "稍后设置";
    v.defaultButton = WelcomeDefault::keysButton;
  }

  switch (setup) {
    case WelcomeKeySetup::takeOver:
      v.stepOneDescription = welcome_text::kStepOneDescription;
      break;
    case WelcomeKeySetup::compositorBinding:
      v.stepOneDescription = keys.ctlPath.empty()
                                 ? std::string(welcome_text::kStepOneBindInCompositor)
                                 : welcome_text::stepOneBindCommand(keys.ctlPath);
      break;
    case WelcomeKeySetup::desktopHandOff:
      v.stepOneDescription = welcome_text::kStepOneDesktopHandOff;
      break;
    case WelcomeKeySetup::portal:
      v.stepOneDescription = welcome_text::kStepOnePortal;
      break;
  }

  v.previewSensitive = ready;
  v.readiness = ready ? "柯什浮窗已就绪" : "正在准备柯什浮窗…";

  switch (login) {
    case LoginState::off:
      v.loginTicked = false;
      v.loginNote = trayShown ? kLoginNoteChangeable : kLoginNoteChangeableHere;
      break;
    case LoginState::on:
      v.loginTicked = true;
      v.loginNote = trayShown ? kLoginNoteChangeable : kLoginNoteChangeableHere;
      break;
    case LoginState::needsApproval:
      v.loginTicked = true;
      v.loginNote = "请在桌面的启动应用设置中重新启用它。";
      break;
  }
  return v;
}

}  // namespace kesh
