#include "app/tray_scroll.h"

#include <algorithm>

#include "tray/tray_mode.h"

namespace kesh {

namespace {

constexpr WheelReading kQt{1, 120, false};
constexpr WheelReading kUnknown{1, 120, true};

// xfce4-panel runs the status tray plugin in a process of its own that it
// names "panel-<plugin id>-systray", cut to the kernel's 15 characters.
bool isXfceTrayPlugin(std::string_view name) {
  constexpr std::string_view prefix = "panel-", suffix = "-systray";
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  const auto digits = name.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) return false;
  name.remove_prefix(digits);
  if (name == suffix) return true;
  const bool cut = prefix.size() + digits + name.size() == 15;
  return cut && name.size() >= 2 && suffix.starts_with(name);
}

}  // namespace

TrayScroll::TrayScroll(std::function<bool()> reversed) : reversed_(std::move(reversed)) {}

WheelReading TrayScroll::readingFor(std::string_view host) {
  // Qt's angle delta: 120 per notch, up positive, parts of it from
  // high-resolution wheels and touchpads. (plasma-workspace
  // applets/systemtray/statusnotifieritemsource.cpp; lxqt-panel
  // plugin-statusnotifier/statusnotifierbutton.cpp, wheelEvent.)
  if (host == "plasmashell" || host == "lxqt-panel") return kQt;
  // GDK's scroll directions as ±1, up positive. MATE 1.26 and later run the
  // notification area as an applet process of its own,
  // notification-area-applet, whose comm the kernel cuts to 15 bytes.
  // (mate-panel applets/notification_area/status-notifier/sn-item-v0.c.)
  if (host == "mate-panel" || host == "notification-ar") return {1, 1, false};
  // ±1 per notch, up positive. Its smooth events (touchpads) send ceil(dy),
  // which runs the other way; the value alone cannot tell them apart, so the
  // wheel wins. (budgie-desktop src/panel/applets/tray/TrayItem.vala.)
  if (host == "budgie-panel") return {1, 1, false};
  // GTK's sign (down positive): ±1 per notch, ±max(|d| + 0.5, 1) per smooth
  // event. The same code runs inside xfce4-panel when the plugin is internal.
  // (xfce4-panel 4.18 plugins/systray/sn-button.c, the scroll handler.)
  if (isXfceTrayPlugin(host) || host == "xfce4-panel") return {-1, 1, false};
  // The AppIndicator extension sends floor(dy) of Clutter's smooth delta once
  // per notch: -1 up, +1 down (a small movement down gives 0).
  // (gnome-shell-extension-appindicator indicatorStatusIcon.js.)
  if (host == "gnome-shell") return {-1, 1, false};
  // GTK's sign: ±2 per notch on sway (its smooth delta 1.5, rounded), ±1 per
  // smooth event. (Waybar src/modules/sni/item.cpp, handleScroll.)
  if (host == "waybar") return {-1, 2, false};
  // Our own XEmbed icon (GtkStatusIcon) hands on GDK's scroll directions as
  // ±1, up positive.
  if (host == kXEmbedIconHost) return {1, 1, false};
  return kUnknown;
}

int TrayScroll::steps(int delta, std::string_view host, double now) {
  const int steps = stepsAsRead(delta, host, now);
  return reversed_ && reversed_() ? -steps : steps;
}

int TrayScroll::stepsAsRead(int delta, std::string_view host, double now) {
  const WheelReading reading = readingFor(host);
  if (host != host_) {
    host_ = host;
    pending_ = 0;
  }
  if (delta == 0) return 0;
  // Widened and clamped first: INT32_MIN neither overflows when its sign
  // turns nor asks for millions of steps.
  const long long most = static_cast<long long>(kMostStepsPerCall) * reading.notch;
  const long long up = std::clamp<long long>(delta, -most, most) * reading.up;
  const bool onesAreSteps =
      reading.notch == 1 || (reading.onesAreNotches && (delta == 1 || delta == -1));
  if (onesAreSteps) {
    pending_ = 0;
    if (lastOne_ && now >= *lastOne_ && now < *lastOne_ + kOneStepEverySeconds) return 0;
    lastOne_ = now;
    return up > 0 ? 1 : -1;
  }
  if (now - last_ > kForgetSeconds || (pending_ > 0) != (up > 0)) pending_ = 0;
  last_ = now;
  pending_ += up;
  const long long whole = pending_ / reading.notch;
  pending_ -= whole * reading.notch;
  return static_cast<int>(std::clamp<long long>(whole, -kMostStepsPerCall, kMostStepsPerCall));
}

}  // namespace kesh
