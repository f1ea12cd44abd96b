// How the volume keys reach the program and where the HUD window goes, chosen
// from what the desktop session offers. Platform-free: the callers gather the
// facts (environment, toolkit, portal) and apply the choice.
#pragma once

namespace kesh {

// What the desktop's GlobalShortcuts portal has said so far.
enum class ShortcutsPortal {
  absent,       // no such portal on the session bus
  pending,      // there, but the session or the binding has not been answered yet
  bound,        // every key asked for was bound
  partlyBound,  // some keys were bound
  unbound,      // none was bound (the user declined, or the portal leaves binding to the user)
  closed,       // the portal ended the session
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

}  // namespace kesh
