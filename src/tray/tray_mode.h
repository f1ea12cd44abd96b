// Which renderer shows the tray item: the StatusNotifierItem where a host
// shows it, else on X11 the XEmbed icon where a system tray manager takes it,
// else nothing. Platform-free: the caller gathers the facts.
#pragma once

#include <string_view>

namespace kesh {

enum class TrayMode { statusNotifierItem, xembed, none };

// What the session offers, as found at one moment.
struct TrayFacts {
  // An X11 session: DISPLAY set and WAYLAND_DISPLAY not (an XEmbed icon in
  // Xwayland would sit in no tray of the compositor's).
  bool x11 = false;
  // Someone owns org.kde.StatusNotifierWatcher.
  bool watcher = false;
  // The watcher says a host is registered (IsStatusNotifierHostRegistered).
  bool hostRegistered = false;
  // Someone owns the screen's _NET_SYSTEM_TRAY_S<n> selection.
  bool xembedManager = false;

  friend bool operator==(const TrayFacts&, const TrayFacts&) = default;
};

TrayMode chooseTrayMode(const TrayFacts& facts);

// An X11 session by its environment: a display, and no Wayland display.
bool x11Session(std::string_view display, std::string_view waylandDisplay);

// How long after the start a StatusNotifierItem host has to show the item
// before the XEmbed icon is tried: hosts register with the watcher at their
// own pace while the session starts.
inline constexpr double kTrayHostWaitSeconds = 3.0;

// The host name the XEmbed icon gives its wheel events, for the wheel's table.
inline constexpr std::string_view kXEmbedIconHost = "gtk-status-icon";

}  // namespace kesh
