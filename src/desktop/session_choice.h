// How the volume keys reach the program and where the HUD window goes, chosen
// from what the desktop session offers. Platform-free: the callers gather the
// facts (environment, toolkit, portal) and apply the choice.
#pragma once

namespace kesh {

// What the desktop's GlobalShortcuts portal has said so far.
enum class ShortcutsPortal {
  absent,         // no such portal on the bus, no backend behind it (response 2), or it failed
  pending,        // asked (or asked again after the portal restarted); no answer yet
  granted,        // the answer binds every key asked for, and no key has come through yet
  bound,          // keys have come through the portal: the binding works
  partlyBound,    // some keys were bound
  heldByDesktop,  // the portal says bound, but the desktop's own shortcuts still hold the keys
  cancelled,      // the user cancelled the portal's question (response 1)
  unbound,        // answered, and nothing was bound
  closed,         // the portal ended the session
};

struct SessionFacts {
  // WAYLAND_DISPLAY names a compositor: the session is a Wayland one.
  bool waylandDisplay = false;
  // An X display can be reached (the session's own, or XWayland's).
  bool xDisplay = false;
  // The compositor offers layer-shell, as the toolkit reports at run time.
  bool layerShell = false;
  ShortcutsPortal portal = ShortcutsPortal::absent;
};

enum class KeyPath {
  x11Grab,            // passive grabs on the X root window
  portal,             // the GlobalShortcuts portal delivers the keys
  compositorBinding,  // none of ours: the user binds the keys to kesh-volume-ctl
};

enum class HudPlacement {
  x11Popup,       // override-redirect popup on the session's X display
  layerShell,     // overlay layer surface, placed by the compositor
  xwaylandPopup,  // override-redirect popup on XWayland beside a Wayland session
  toplevel,       // undecorated, non-focusable, kept-above toplevel
};

struct SessionChoice {
  KeyPath keys = KeyPath::x11Grab;
  HudPlacement hud = HudPlacement::x11Popup;
  // Whether a key tap of ours can ever read as active on this path.
  bool tapOfOurs() const { return keys != KeyPath::compositorBinding; }

  friend bool operator==(const SessionChoice&, const SessionChoice&) = default;
};

SessionChoice chooseSession(const SessionFacts& facts);

// The key path of a Wayland session whose portal has said `portal`: the
// portal's while it grants (or may still grant) the keys, else the
// compositor's bindings to kesh-volume-ctl.
KeyPath waylandKeyPath(ShortcutsPortal portal);

}  // namespace kesh
