/*
 * Paints the tray icon and converts cairo's pixels to straight-alpha bytes. trayIconImages calls
 * drawTrayIcon for each size; that scales a 16-unit grid to the requested pixels, fills the tile
 * with a gradient, then fills the glyph in white over it. tile and glyph only build the current
 * path, so the caller must set a source and fill after each, before the next one starts a new
 * path.
 */
#include "tray/cairo_tray_icon.h"

#include <cairo.h>

#include <algorithm>
#include <memory>
#include <numbers>
#include <utility>

namespace kesh::tray {

namespace {

template <auto release>
struct Release {
  void operator()(auto* handle) const { release(handle); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, Release<cairo_surface_destroy>>;
using CairoPtr = std::unique_ptr<cairo_t, Release<cairo_destroy>>;

constexpr double kPi = std::numbers::pi;

void tile(cairo_t* c) {
  constexpr double r = 3;
  cairo_new_path(c);
  cairo_arc(c, 16 - r, r, r, -kPi / 2, 0);
  cairo_arc(c, 16 - r, 16 - r, r, 0, kPi / 2);
  cairo_arc(c, r, 16 - r, r, kPi / 2, kPi);
  cairo_arc(c, r, r, r, kPi, 3 * kPi / 2);
  cairo_close_path(c);
}

// What the SVG icons cut out of the tile, on their 16-unit grid: the speaker
// and one to three waves around (7, 8), or a cross.
void glyph(cairo_t* c, TrayLevel level) {
  cairo_new_path(c);
  cairo_move_to(c, 2, 6);
  cairo_line_to(c, 4, 6);
  cairo_line_to(c, 7, 3);
  cairo_line_to(c, 7, 13);
  cairo_line_to(c, 4, 10);
  cairo_line_to(c, 2, 10);
  cairo_close_path(c);

  if (level == TrayLevel::muted) {
    // Cairo transforms points as they enter the path, so the restore leaves each bar turned around
    // (11.5, 8). Both bars run in the same direction, so under the default winding rule their
    // overlap stays filled.
    for (const double turn : {kPi / 4, -kPi / 4}) {
      cairo_save(c);
      cairo_translate(c, 11.5, 8);
      cairo_rotate(c, turn);
      cairo_rectangle(c, -2.8, -0.6, 5.6, 1.2);
      cairo_restore(c);
    }
    return;
  }
  const int waves = level == TrayLevel::low ? 1 : level == TrayLevel::medium ? 2 : 3;
  for (int i = 0; i < waves; ++i) {
    // The inner radii are 2, 4 and 6 and each band is one unit thick, so the third wave reaches x
    // = 14 on the grid.
    const double inner = 2.0 + 2 * i;
    // Without a new sub-path, a line would join the arc to the previous point.
    cairo_new_sub_path(c);
    cairo_arc(c, 7, 8, inner + 1, -kPi / 4, kPi / 4);
    cairo_arc_negative(c, 7, 8, inner, kPi / 4, -kPi / 4);
    cairo_close_path(c);
  }
}

}  // namespace

IconImage drawTrayIcon(TrayLevel level, int size) {
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
  CairoPtr cr(cairo_create(surface.get()));
  cairo_t* c = cr.get();
  cairo_scale(c, size / 16.0, size / 16.0);
  // A picture rather than a symbol: the application icon's warm tile, which
  // shows on light and dark panels alike, with a white speaker on it.
  using PatternPtr = std::unique_ptr<cairo_pattern_t, Release<cairo_pattern_destroy>>;
  PatternPtr warm(cairo_pattern_create_linear(0, 0, 0, 16));
  cairo_pattern_add_color_stop_rgb(warm.get(), 0, 1.0, 0x98 / 255.0, 0x3a / 255.0);
  cairo_pattern_add_color_stop_rgb(warm.get(), 1, 0xe2 / 255.0, 0x54 / 255.0, 0x2d / 255.0);
  tile(c);
  cairo_set_source(c, warm.get());
  cairo_fill(c);
  glyph(c, level);
  cairo_set_source_rgb(c, 1, 1, 1);
  cairo_fill(c);
  cairo_surface_flush(surface.get());

  // Cairo keeps premultiplied native-endian words; the item carries straight
  // alpha, bytes A, R, G, B.
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  // Rows may be padded, so they are stepped by the stride and not by size * 4.
  const int stride = cairo_image_surface_get_stride(surface.get());
  std::vector<std::uint8_t> argb;
  argb.reserve(static_cast<size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < size; ++x) {
      const std::uint32_t px = row[x];
      const std::uint32_t a = px >> 24;
      // Adding a / 2 rounds to the nearest value: a = 128 and v = 64 give (16320 + 64) / 128 =
      // 128. A fully transparent pixel has no colour to recover and would divide by zero.
      const auto straight = [a](std::uint32_t v) {
        return static_cast<std::uint8_t>(
            a == 0 ? 0 : std::min<std::uint32_t>(255, (v * 255 + a / 2) / a));
      };
      argb.push_back(static_cast<std::uint8_t>(a));
      argb.push_back(straight((px >> 16) & 0xff));
      argb.push_back(straight((px >> 8) & 0xff));
      argb.push_back(straight(px & 0xff));
    }
  }
  return {size, std::move(argb)};
}

std::vector<IconImage> trayIconImages(TrayLevel level) {
  std::vector<IconImage> images;
  for (int size : {16, 22, 32, 48}) images.push_back(drawTrayIcon(level, size));
  return images;
}

}  // namespace kesh::tray
