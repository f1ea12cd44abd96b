// The KeyTap on the desktop's GlobalShortcuts portal
// (org.freedesktop.portal.GlobalShortcuts, KDE Plasma and others): the volume
// keys and their Shift+Alt variants are bound as shortcuts of a portal
// session, and each Activated / Deactivated signal is reported as a key-down /
// key-up on the thread-default GLib main context. The portal may ask the user
// first, so install() only starts the exchange and returns at once; the
// answer is told to the observer, and enabled() turns true when keys are
// bound. A restarted portal gets a new session by itself; a refusal is only
// asked again through askAgain(). The portal consumes the keys it delivers: a
// handler's "let it pass" cannot hand a key back to the desktop.
#pragma once

#include "desktop/session_choice.h"
#include "volume/key_tap.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kesh {

class PortalKeyTap : public KeyTap {
 public:
  // What the portal has answered so far (absent: no working portal).
  virtual ShortcutsPortal answer() const = 0;
  std::optional<ShortcutsPortal> desktopAnswer() const override { return answer(); }
};

// The tap for the application id `appId`, registered with the portal on a bus
// connection of the tap's own before any portal call. Nothing is sent until
// install().
std::unique_ptr<PortalKeyTap> makePortalGlobalShortcutsTap(std::string appId);

// Whether the session bus offers the GlobalShortcuts portal: true or false
// when the bus answered within `timeout`, nothing when it did not.
std::optional<bool> globalShortcutsPortalPresent(std::chrono::milliseconds timeout);

}  // namespace kesh
