// What the welcome window shows for a given state, as plain data: the three
// tables that map (ready, keyboardActive, login) to texts, sensitivity, the
// default button and the checkbox's mark, plus the window's fixed texts. The
// toolkit adapter only applies these.
#pragma once

#include <string_view>

#include "login/login_state.h"

namespace kesh {

// The button that Return activates.
enum class WelcomeDefault { keysButton, doneButton };

struct WelcomeView {
  // By keyboardActive.
  std::string_view title;
  std::string_view intro;
  std::string_view keysButton;
  bool keysButtonSensitive = true;
  std::string_view permission;
  std::string_view doneButton;
  WelcomeDefault defaultButton = WelcomeDefault::keysButton;
  // By ready.
  bool previewSensitive = false;
  std::string_view readiness;
  // By login.
  bool loginTicked = false;
  std::string_view loginNote;

  friend bool operator==(const WelcomeView&, const WelcomeView&) = default;
};

// The window as created, before the owner's first update().
WelcomeView initialWelcomeView();
// The window after update(ready, keyboardActive, login). Each field depends on
// one argument only; keyboardActive is taken as given, even without ready.
WelcomeView welcomeView(bool ready, bool keyboardActive, LoginState login);

// Texts that no state changes.
namespace welcome_text {
inline constexpr std::string_view kWindowTitle = "柯什音量 · 设置与使用";
inline constexpr std::string_view kStepOneHeading = "1. 让出键盘音量键";
inline constexpr std::string_view kStepOneDescription =
    "若桌面自带的音量快捷键占着音量键，请在键盘快捷键设置中停用它们。";
inline constexpr std::string_view kStepTwoHeading = "2. 试一下柯什音量";
inline constexpr std::string_view kLoginCheckbox = "登录时自动启动";
inline constexpr std::string_view kUpdateButton = "检查更新";
inline constexpr std::string_view kQuitButton = "退出应用";
}  // namespace welcome_text

}  // namespace kesh
