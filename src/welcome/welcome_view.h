// What the welcome window shows for a given state, as plain data: the tables
// that map (ready, keyboardActive, login, key setup) to texts, sensitivity,
// the default button and the checkbox's mark, plus the window's fixed texts.
// The toolkit adapter only applies these.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/session_choice.h"
#include "login/login_state.h"

namespace kesh {

// The button that Return activates.
enum class WelcomeDefault { keysButton, doneButton };

// How the volume keys come to the program in this session, as step 1 tells it.
enum class WelcomeKeySetup {
  // The program takes the keys itself (X11 grabs) once the desktop's own
  // volume shortcuts let go of them.
  takeOver,
  // Only the compositor sees the keys (Wayland without the portal, or whose
  // portal did not grant them): the user binds them to the command-line client.
  compositorBinding,
  // The desktop's own settings hold the keys (GNOME): the program takes them
  // over with the user's consent and gives them back the same way.
  desktopHandOff,
  // The desktop grants the keys through its GlobalShortcuts portal, after
  // asking the user.
  portal,
};

// Whose shortcut settings the texts send the user to.
enum class DesktopShortcuts { other, kde, gnome };

// Everything step 1 and the status line say about the keys in this session.
struct WelcomeKeys {
  WelcomeKeySetup setup = WelcomeKeySetup::takeOver;
  // What the shortcuts portal has said, where the session asked it: on the
  // portal path its state, on the compositor path why it did not grant the
  // keys; nothing where no portal was asked.
  std::optional<ShortcutsPortal> portal;
  // This installation's kesh-volume-ctl by its absolute path, named on the
  // compositor path; empty: by its bare name.
  std::string ctlPath;
  DesktopShortcuts desktop = DesktopShortcuts::other;

  friend bool operator==(const WelcomeKeys&, const WelcomeKeys&) = default;
};

struct WelcomeView {
  // By keyboardActive.
  std::string_view title;
  std::string_view intro;
  // By keyboardActive, and while not active by the key setup (and whether
  // there is a portal to ask again).
  std::string_view keysButton;
  bool keysButtonSensitive = true;
  // By keyboardActive, and while not active by the keys (the portal's state,
  // or why it did not grant them).
  std::string permission;
  std::string_view doneButton;
  WelcomeDefault defaultButton = WelcomeDefault::keysButton;
  // By ready.
  bool previewSensitive = false;
  std::string_view readiness;
  // By login.
  bool loginTicked = false;
  std::string_view loginNote;
  // By the keys: step 1's paragraph (it may carry the command's path).
  std::string stepOneDescription;

  friend bool operator==(const WelcomeView&, const WelcomeView&) = default;
};

// The window as created, before the owner's first update().
WelcomeView initialWelcomeView();
// The window after update(ready, keyboardActive, login) in a session whose
// keys are `keys`. Each field depends on one argument only, except the
// permission line and the keys button (see above), and the paragraph and the
// login note, which name the tray only where `trayShown`; keyboardActive is
// taken as given, even without ready.
WelcomeView welcomeView(bool ready, bool keyboardActive, LoginState login,
                        const WelcomeKeys& keys = {}, bool trayShown = true);

// Texts that no state changes.
namespace welcome_text {
inline constexpr std::string_view kWindowTitle = "柯什音量 · 设置与使用";
inline constexpr std::string_view kStepOneHeading = "1. 让出键盘音量键";
// Step 1's paragraph where the program takes the keys itself.
inline constexpr std::string_view kStepOneDescription =
    "若桌面自带的音量快捷键占着音量键，请在键盘快捷键设置中停用它们。";
// Step 1's paragraph where the compositor binds the keys to the command, when
// the command's own path is not known.
inline constexpr std::string_view kStepOneBindInCompositor =
    "请在桌面或合成器的快捷键设置中，把音量键分别绑定到命令 kesh-volume-ctl up、down、mute。";
// Step 1's paragraph where the desktop grants the keys through its portal.
inline constexpr std::string_view kStepOnePortal =
    "柯什音量会向桌面申请音量键；桌面若弹出询问窗口，请确认。";
// Step 1's paragraph where the program takes the keys from GNOME.
inline constexpr std::string_view kStepOneDesktopHandOff =
    "GNOME 自带的音量快捷键占着音量键。点下面的按钮，确认后柯什音量会停用它们并接管音量键；"
    "你原来的设置会保存下来，随时可以还给 GNOME。";
inline constexpr std::string_view kStepTwoHeading = "2. 试一下柯什音量";
inline constexpr std::string_view kLoginCheckbox = "登录时自动启动";
inline constexpr std::string_view kUpdateButton = "检查更新";
inline constexpr std::string_view kQuitButton = "退出应用";

// Step 1's paragraph where the compositor binds the keys to this
// installation's command at `ctlPath`: the five commands to bind.
std::string stepOneBindCommand(std::string_view ctlPath);
}  // namespace welcome_text

}  // namespace kesh
