// Start at login from the controller's side: the switch behind the menu entry
// and the welcome window's checkbox, and whether this launch is a quiet one.
#include "app/volume_app.h"

namespace kesh {

void VolumeApp::toggleLogin() {
  if (login_) {
    if (auto switched = login_->toggle(); !switched && platform_.alerts)
      platform_.alerts->showAlert("无法修改登录启动项", switched.error().description);
  }
  // The menu and the window show the state as it now is, whatever happened.
  pushMenu();
}

bool VolumeApp::launchedAtLogin() {
  if (!launchedAtLogin_) {
    if (platform_.defaults) {
      launchedAtLogin_ =
          detectLaunchAtLogin(*platform_.defaults, args_, platform_.desktopAutostartId).quiet;
    } else {
      launchedAtLogin_ = hasArgument("--login") || platform_.desktopAutostartId.has_value();
    }
  }
  return *launchedAtLogin_;
}

}  // namespace kesh
