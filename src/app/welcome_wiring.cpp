// The welcome window and the controller: made on first use and kept, refreshed
// through updateWelcome wherever what it shows may have changed (the key path
// with the desktop's answer included), brought back by a second launch, and
// the one launch-time offer to take the volume keys.
#include "app/volume_app.h"

namespace kesh {

void VolumeApp::openWelcome() {
  if (!welcome_) {
    if (!platform_.makeWelcome) return;
    std::weak_ptr<VolumeApp> weak = weak_from_this();
    auto with = [weak](void (*action)(VolumeApp&)) {
      return [weak, action] {
        if (auto self = weak.lock()) action(*self);
      };
    };
    WelcomeCallbacks callbacks;
    callbacks.previewHud = with([](VolumeApp& app) { app.openVolume(); });
    callbacks.enableKeys = with([](VolumeApp& app) { app.beginKeyboardPermission(true); });
    callbacks.toggleLogin = with([](VolumeApp& app) { app.toggleLogin(); });
    callbacks.checkUpdates = with([](VolumeApp& app) { app.manualUpdateCheck(); });
    callbacks.quit = with([](VolumeApp& app) { app.quit(); });
    callbacks.becameActive = with([](VolumeApp& app) { app.becameActive(); });
    welcome_ = platform_.makeWelcome(std::move(callbacks));
  }
  updateWelcome();
  welcome_->present();
}

void VolumeApp::updateWelcome() {
  if (!welcome_) return;
  // Made (not started) before the page is ready too: the window then shows
  // the session's key path from the start, a portal's as waiting for its
  // answer, never the advice for desktops whose keys the program grabs.
  keys();
  // Step 1 follows the key path, which the desktop's answer may change.
  welcome_->setKeySetup(welcomeKeys());
  // Until the item knows, the tray is taken to be there; with no item at all
  // it is not.
  welcome_->setTrayShown(statusItem_ && statusItem_->shown().value_or(true));
  welcome_->update(ready_, keysShownTaken(), loginState());
  welcome_->setUpdateStatus(updateStatus_, checkingUpdate_);
}

WelcomeKeys VolumeApp::welcomeKeys() const {
  WelcomeKeys k;
  k.portal = portalAnswer();
  k.setup = desktopHandOff()          ? WelcomeKeySetup::desktopHandOff
            : keysBoundByCompositor() ? WelcomeKeySetup::compositorBinding
            : k.portal                ? WelcomeKeySetup::portal
                                      : WelcomeKeySetup::takeOver;
  k.ctlPath = platform_.ctlPath.string();
  k.desktop = platform_.desktopShortcuts;
  return k;
}

void VolumeApp::reopen() { openWelcome(); }

void VolumeApp::becameActive() {
  retakeKeys();
  updateWelcome();
}

void VolumeApp::launchPrompt() {
  promptTimer_.reset();
  // A window the user already closed is an answer: no offer, and the next
  // launch tries again.
  if (!welcome_ || !welcome_->visible()) return;
  // Written first, so the offer comes at most once whatever happens next. A
  // store that cannot be written only means the offer may come again.
  (void)platform_.defaults->writeFlag(defaults_key::kKeyboardPermissionOnboardingPrompted, true);
  // GNOME's keys are taken only with consent: the one launch-time offer is
  // the question itself.
  if (desktopHandOff()) {
    if (!keysShownTaken()) offerDesktopKeys();
    return;
  }
  beginKeyboardPermission(false);
}

}  // namespace kesh
