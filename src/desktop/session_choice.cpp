#include "desktop/session_choice.h"

namespace kesh {

namespace {

KeyPath waylandKeyPath(ShortcutsPortal portal) {
  switch (portal) {
    case ShortcutsPortal::pending:
    case ShortcutsPortal::bound:
    case ShortcutsPortal::partlyBound:
      return KeyPath::portal;
    case ShortcutsPortal::absent:
    case ShortcutsPortal::unbound:
    case ShortcutsPortal::closed:
      // Nothing of the portal's reaches the program, so the keys come only
      // from what the user binds in the compositor.
      break;
  }
  return KeyPath::compositorBinding;
}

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

SessionChoice chooseSession(const SessionFacts& facts) {
  // An X11 session: grabs on the root window see every key, whatever the
  // portal says (a portal may run in an X11 session too).
  if (!facts.waylandDisplay) return {KeyPath::x11Grab, HudPlacement::x11Popup};
  return {waylandKeyPath(facts.portal), waylandHud(facts)};
}

}  // namespace kesh
