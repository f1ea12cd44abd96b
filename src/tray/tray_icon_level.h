// Which of the tray icon's variants names the output's level, and the icon
// name each variant is installed under (hicolor, scalable/status). Platform
// free: the controller picks the variant, the renderers draw it.
#pragma once

#include "tray/status_item.h"

#include <cmath>

namespace kesh {

// Thirds of the level as the HUD shows it (whole percents): muted, or shown
// as 0 %, is muted; below 34 % low; below 67 % medium; from there (and above
// 100 %) high. Percents rather than the raw level, so that the icon never
// disagrees with the number beside the slider.
inline TrayLevel trayLevelFor(float level, bool muted) {
  const long percent = std::lround(static_cast<double>(level) * 100.0);
  if (muted || percent <= 0) return TrayLevel::muted;
  if (percent * 3 < 100) return TrayLevel::low;
  if (percent * 3 < 200) return TrayLevel::medium;
  return TrayLevel::high;
}

// KeshVolume's own speaker, in a rounded frame so that it is told apart from
// the desktop's volume icon beside it.
inline const char* trayIconName(TrayLevel level) {
  switch (level) {
    case TrayLevel::muted:
      return "kesh-volume-muted-symbolic";
    case TrayLevel::low:
      return "kesh-volume-low-symbolic";
    case TrayLevel::medium:
      return "kesh-volume-medium-symbolic";
    case TrayLevel::high:
      break;
  }
  return "kesh-volume-high-symbolic";
}

}  // namespace kesh
