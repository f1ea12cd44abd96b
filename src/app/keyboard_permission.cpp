// The volume-keys permission flow: take the keys now if they can be taken,
// otherwise send the user to where the keys are freed and try again every
// second for 90 seconds, so the program takes over without a restart.
//
// On X11 "permitted" means no other client holds a grab on the volume keys,
// and nothing asks the user for it: start() itself tries the grab, so there is
// no separate trust query and no system prompt.
#include "app/volume_app.h"

namespace kesh {

void VolumeApp::beginKeyboardPermission(bool openSettings) {
  // Where the desktop's own settings hold the keys, the user's request is
  // answered by the hand-off, which asks before it changes them.
  if (openSettings && desktopHandOff()) {
    offerDesktopKeys();
    return;
  }
  if (keys().active()) return;
  if (ready_ && keys().start()) {
    pushMenu();
    return;
  }
  if (openSettings && platform_.keySettings) platform_.keySettings->open();
  permissionTimer_.reset();
  const double deadline = platform_.loop->now() + kPermissionDeadlineSeconds;
  std::weak_ptr<VolumeApp> weak = weak_from_this();
  permissionTimer_ = platform_.loop->every(kPermissionPollSeconds, [weak, deadline] {
    if (auto self = weak.lock()) self->permissionTick(deadline);
  });
}

void VolumeApp::permissionTick(double deadline) {
  if (ready_ && keys().start()) {
    finishPermission();
    pushMenu();
    return;
  }
  if (platform_.loop->now() >= deadline) finishPermission();
}

void VolumeApp::finishPermission() {
  updateWelcome();
  permissionTimer_.reset();  // ends this timer; safe from inside its own tick
}

}  // namespace kesh
