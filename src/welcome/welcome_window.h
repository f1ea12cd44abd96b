// The welcome window (first-use guide and small settings page) as the
// controller sees it. The window holds no program state: the owner pushes what
// it shows with update() and setUpdateStatus(), and the window turns clicks
// into the callbacks it was created with. Main thread only.
#pragma once

#include <functional>
#include <string>

#include "login/login_state.h"
#include "welcome/welcome_view.h"

namespace kesh {

// What the window reports to its owner, synchronously on the main thread while
// the click (or activation) is being handled. An empty callback makes its
// control do nothing. A callback may destroy the window.
struct WelcomeCallbacks {
  // The volume-keys step's button.
  std::function<void()> enableKeys;
  // The HUD preview button.
  std::function<void()> previewHud;
  // The start-at-login checkbox, after its mark has flipped; the owner's next
  // update() decides the mark.
  std::function<void()> toggleLogin;
  // The update button; empty until there is an updater to ask.
  std::function<void()> checkUpdates;
  // The quit button: the owner ends the program.
  std::function<void()> quit;
  // The window has become the active window (a click into it, present(), the
  // window manager's switcher).
  std::function<void()> becameActive;
};

class WelcomeWindow {
 public:
  virtual ~WelcomeWindow() = default;

  // Sets the texts, sensitivity, default button and the checkbox's mark from
  // the three values. Idempotent; applies while the window is hidden too.
  virtual void update(bool ready, bool keyboardActive, LoginState login) = 0;
  // How this session's volume keys reach the program, which step 1 and the
  // status line explain. May change at any time (the desktop's answer
  // changes the path); shown from the next update(). takeOver until set.
  virtual void setKeySetup(const WelcomeKeys& keys) = 0;
  // Whether a tray shows the program's item, which the closing text and the
  // login note count on to say how to come back. Shown from the next
  // update(); true until set.
  virtual void setTrayShown(bool shown) = 0;
  // Sets the update status line to `text` exactly; the update button is
  // sensitive exactly when not `checking`.
  virtual void setUpdateStatus(const std::string& text, bool checking) = 0;
  // Shows the window (the same one, with the last state pushed) and asks for
  // it to become the active window, with the activation time of the launch
  // that asked for it.
  virtual void present() = 0;
  // True from present() until the user closes the window (the close box or
  // the close button); a minimised window still counts as shown.
  virtual bool visible() const = 0;
};

}  // namespace kesh
