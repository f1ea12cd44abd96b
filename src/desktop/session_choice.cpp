#include "desktop/session_choice.h"

namespace kesh {

namespace {

HudPlacement waylandHud(const SessionFacts& facts) {
  // Asked of the compositor, not guessed from the desktop's name: wlroots
  // compositors and KWin have layer-shell, Mutter has not.
  if (facts.layerShell) return HudPlacement::layerShell;
  // An override-redirect window through XWayland stays above and never takes
  // the focus, which a Wayland toplevel can only ask for.
  if (facts.xDisplay) return HudPlacement::xwaylandPopup;
  return HudPlacement::toplevel;
}

}  // namespace

KeyPath waylandKeyPath(ShortcutsPortal portal) {
  switch (portal) {
    case ShortcutsPortal::pending:
    case ShortcutsPortal::granted:
    case ShortcutsPortal::bound:
    case ShortcutsPortal::partlyBound:
    // The binding is the program's; the user frees the key in the desktop's
    // shortcut settings, and it comes through the portal from then on.
    case ShortcutsPortal::heldByDesktop:
      return KeyPath::portal;
    case ShortcutsPortal::absent:
    case ShortcutsPortal::cancelled:
    case ShortcutsPortal::unbound:
    case ShortcutsPortal::closed:
      // Nothing of the portal's reaches the program, so the keys come only
      // from what the user binds in the compositor.
      break;
  }
  return KeyPath::compositorBinding;
}

SessionChoice chooseSession(const SessionFacts& facts) {
  // An X11 session: grabs on the root window see every key, whatever the
  // portal says (a portal may run in an X11 session too).
  if (!facts.waylandDisplay) return {KeyPath::x11Grab, HudPlacement::x11Popup};
  return {waylandKeyPath(facts.portal), waylandHud(facts)};
}

}  // namespace kesh
