// The volume-keys permission flow: take the keys now if they can be taken,
// otherwise send the user to where the keys are freed and try again every
// second for 90 seconds, so the program takes over without a restart.
//
// On X11 "permitted" means no other client holds a grab on the volume keys,
// and nothing asks the user for it: start() itself tries the grab, so there is
// no separate trust query and no system prompt.
//
// Where the desktop grants the keys through its shortcuts portal, the key
// path follows the portal's answer for the whole run: while it grants them
// (or may still) they come through the portal; once it has cancelled, found
// no backend, bound nothing or closed the session, they come only from what
// the user binds in the compositor. The request asks the portal again then.
#include <string>

#include "app/volume_app.h"

namespace kesh {

namespace {

// The terminal's line for one answer of the desktop's.
std::string answerLine(ShortcutsPortal answer, const std::filesystem::path& ctl) {
  const std::string command = ctl.empty() ? std::string("kesh-volume-ctl") : ctl.string();
  const std::string bind = "; bind the volume keys to " + command +
                           " up, down, mute, up --fine and down --fine in the compositor";
  switch (answer) {
    case ShortcutsPortal::pending:
      return "volume keys: waiting for the desktop's answer to the shortcuts portal";
    case ShortcutsPortal::granted:
      return "volume keys: granted by the shortcuts portal, waiting for a first key press";
    case ShortcutsPortal::bound:
      return "volume keys: they come through the shortcuts portal";
    case ShortcutsPortal::partlyBound:
      return "volume keys: the shortcuts portal bound only some of them";
    case ShortcutsPortal::heldByDesktop:
      return "volume keys: granted by the shortcuts portal, but the desktop's own volume "
             "shortcuts still hold them";
    case ShortcutsPortal::cancelled:
      return "volume keys: the shortcuts portal's question was cancelled" + bind;
    case ShortcutsPortal::absent:
      return "volume keys: the shortcuts portal cannot bind them (no backend, or it failed)" + bind;
    case ShortcutsPortal::unbound:
      return "volume keys: the shortcuts portal bound none of them" + bind;
    case ShortcutsPortal::closed:
      return "volume keys: the shortcuts portal ended the session" + bind;
  }
  return "volume keys: unknown answer of the shortcuts portal";
}

// Opening the settings or the help page starts another program, which takes
// seconds to show its window; requests meanwhile (clicks on the entry, or a
// bus client's burst of menu events) ask for that same window, and a browser
// would otherwise open the page once for each.
constexpr double kKeySettingsOpeningSeconds = 10.0;

}  // namespace

std::optional<ShortcutsPortal> VolumeApp::portalAnswer() const {
  const KeyTap* tap = keys_ ? keys_->tap() : nullptr;
  const auto answer = tap ? tap->desktopAnswer() : std::nullopt;
  // GNOME 48 and later: gsd keeps the keys its media-keys settings hold,
  // whatever the portal says it bound.
  if (answer == ShortcutsPortal::granted && desktopHandOff() && !platform_.desktopKeys->released())
    return ShortcutsPortal::heldByDesktop;
  return answer;
}

bool VolumeApp::keysBoundByCompositor() const {
  if (const auto answer = portalAnswer())
    return waylandKeyPath(*answer) == KeyPath::compositorBinding;
  return platform_.keysBoundByCompositor && platform_.keysBoundByCompositor();
}

void VolumeApp::desktopAnswered() {
  const auto answer = portalAnswer();
  if (answer && answer != reportedAnswer_) {
    reportedAnswer_ = answer;
    if (platform_.report) platform_.report(answerLine(*answer, platform_.ctlPath));
    // A portal that came (back) after the tap found none opens its session
    // by itself; the tap then needs its handler again to deliver the keys.
    if (ready_ && !keysBoundByCompositor()) keys().start();
  }
  pushMenu();
}

void VolumeApp::retakeKeys() {
  if (!ready_) return;
  // A portal that left its path is asked again only at the user's request:
  // reinstalling its tap could open a new session at each menu opening.
  if (keys().tap() && keysBoundByCompositor()) return;
  keys().start();
}

void VolumeApp::beginKeyboardPermission(bool openSettings) {
  const auto openKeySettings = [this] {
    if (!platform_.keySettings) return;
    const double now = platform_.loop->now();
    if (keySettingsOpenedAt_ && now - *keySettingsOpenedAt_ < kKeySettingsOpeningSeconds) return;
    keySettingsOpenedAt_ = now;
    platform_.keySettings->open();
  };
  // Where the desktop's own settings hold the keys, the user's request is
  // answered by the hand-off, which asks before it changes them.
  if (openSettings && desktopHandOff()) {
    offerDesktopKeys();
    return;
  }
  if (keys().tap() && keys().tap()->desktopAnswer()) {
    // The portal asks the user itself; nothing to poll. Unasked (the
    // launch-time offer, GNOME's hand-off) it is left to its answer.
    if (!openSettings || keysShownTaken()) return;
    const auto answer = portalAnswer();
    if (ready_ && keys().tap()->askAgain()) {
      pushMenu();
      return;
    }
    // Nothing to ask: the question is still open, or the keys are granted and
    // the desktop's settings are where they are changed (or, on the
    // compositor's path, bound).
    if (answer != ShortcutsPortal::pending) openKeySettings();
    return;
  }
  if (keys().active()) return;
  if (ready_ && keys().start()) {
    pushMenu();
    return;
  }
  if (openSettings) openKeySettings();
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
