// The tray icon drawn with cairo, for hosts that cannot find the icon by its
// name: the picture of the installed kesh-volume-*-symbolic icons (a speaker
// on the application icon's rounded tile, the level in its waves) in the
// application icon's colours. Square images, bytes A, R, G, B per pixel with
// straight alpha, rows top down, as StatusNotifierItem's IconPixmap carries
// them.
#pragma once

#include "tray/status_item.h"

#include <cstdint>
#include <vector>

namespace kesh::tray {

struct IconImage {
  int size = 0;
  std::vector<std::uint8_t> argb;
};

// `size` pixels square.
IconImage drawTrayIcon(TrayLevel level, int size);

// The sizes panels ask for most, smallest first.
std::vector<IconImage> trayIconImages(TrayLevel level);

}  // namespace kesh::tray
