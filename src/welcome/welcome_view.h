// What the welcome window shows for a given state, as plain data: the tables
// that map (ready, keyboardActive, login, key setup) to texts, sensitivity,
// the default button and the checkbox's mark, plus the window's fixed texts.
// The toolkit adapter only applies these.
#pragma once

#include <string_view>

#include "login/login_state.h"

namespace kesh {

// The button that Return activates.
enum class WelcomeDefault { keysButton, doneButton };

// How the volume keys come to the program in this session, as step 1 tells it.
enum class WelcomeKeySetup {
  // The program takes the keys itself (X11 grabs, the GlobalShortcuts
  // portal) once the desktop's own volume shortcuts let go of them.
  takeOver,
  // Only the compositor sees the keys (Wayland without the portal): the user
  // binds them to the command-line client.
  compositorBinding,
  // The desktop's own settings hold the keys (GNOME): the program takes them
  // over with the user's consent and gives them back the same way.
  desktopHandOff,
};

struct WelcomeView {
  // By keyboardActive.
  std::string_view title;
  std::string_view intro;
  std::string_view keysButton;
  bool keysButtonSensitive = true;
  // By keyboardActive, and while not active by the key setup.
  std::string_view permission;
  std::string_view doneButton;
  WelcomeDefault defaultButton = WelcomeDefault::keysButton;
  // By ready.
  bool previewSensitive = false;
  std::string_view readiness;
  // By login.
  bool loginTicked = false;
  std::string_view loginNote;
  // By the key setup: step 1's paragraph.
  std::string_view stepOneDescription;

  friend bool operator==(const WelcomeView&, const WelcomeView&) = default;
};

// The window as created, before the owner's first update().
WelcomeView initialWelcomeView();
// The window after update(ready, keyboardActive, login) in a session with the
// key setup `keys`. Each field depends on one argument only, except the
// permission line (see above); keyboardActive is taken as given, even without
// ready.
WelcomeView welcomeView(bool ready, bool keyboardActive, LoginState login,
                        WelcomeKeySetup keys = WelcomeKeySetup::takeOver);

// Texts that no state changes.
namespace welcome_text {
inline constexpr std::string_view kWindowTitle = "柯什音量 · 设置与使用";
inline constexpr std::string_view kStepOneHeading = "1. 让出键盘音量键";
// Step 1's paragraph where the program takes the keys itself.
inline constexpr std::string_view kStepOneDescription =
    "若桌面自带的音量快捷键占着音量键，请在键盘快捷键设置中停用它们。";
// Step 1's paragraph where the compositor binds the keys to the command.
inline constexpr std::string_view kStepOneBindInCompositor =
    "请在桌面或合成器的快捷键设置中，把音量键分别绑定到命令 kesh-volume-ctl up、down、mute。";
// Step 1's paragraph where the program takes the keys from GNOME.
inline constexpr std::string_view kStepOneDesktopHandOff =
    "GNOME 自带的音量快捷键占着音量键。点下面的按钮，确认后柯什音量会停用它们并接管音量键；"
    "你原来的设置会保存下来，随时可以还给 GNOME。";
inline constexpr std::string_view kStepTwoHeading = "2. 试一下柯什音量";
inline constexpr std::string_view kLoginCheckbox = "登录时自动启动";
inline constexpr std::string_view kUpdateButton = "检查更新";
inline constexpr std::string_view kQuitButton = "退出应用";
}  // namespace welcome_text

}  // namespace kesh
