// The HUD panel as a GTK 3 window: 348 x 148, undecorated, transparent where
// its content draws nothing, above other windows, on every workspace, never
// taking keyboard focus. On X11 it is an override-redirect popup; on Wayland
// with gtk-layer-shell an overlay layer surface at the bottom of the output;
// on a Wayland compositor without layer-shell (GNOME) an override-redirect
// popup on XWayland's display while the rest of the program stays on Wayland,
// and without XWayland a kept-above toplevel.
#pragma once

#include "desktop/gobject_ptr.h"
#include "desktop/session_choice.h"
#include "hud/hud_ports.h"

#include <gtk/gtk.h>

#include <memory>
#include <optional>

namespace kesh {

class GtkHudPanel final : public HudPanel {
 public:
  static constexpr int kWidth = 348;
  static constexpr int kHeight = 148;
  // Distance of a layer-shell surface from the bottom of its output.
  static constexpr int kLayerBottomMargin = 14;

  // Needs GTK initialised on the calling (main) thread. The placement is
  // chosen from the session unless given; one that cannot be had here (no X
  // display to open, no layer-shell) falls back to the toplevel.
  explicit GtkHudPanel(std::optional<HudPlacement> placement = std::nullopt);
  ~GtkHudPanel() override;
  GtkHudPanel(const GtkHudPanel&) = delete;
  GtkHudPanel& operator=(const GtkHudPanel&) = delete;

  bool visible() const override;
  std::optional<Rect> workAreaUnderPointer() const override;
  int width() const override;
  int height() const override;
  void moveTo(int x, int y) override;
  void present() override;
  void hide() override;

  // Makes `child` the panel's only content, sized to the panel.
  void setContent(GtkWidget* child);
  GtkWindow* window() const { return GTK_WINDOW(window_.get()); }
  // True when the panel is a layer-shell surface: the compositor places it.
  bool layerSurface() const { return layerSurface_; }
  HudPlacement placement() const { return placement_; }
  // The placement this session calls for (GTK initialised).
  static HudPlacement sessionPlacement();

 private:
  struct WidgetDestroyer {
    void operator()(GtkWidget* w) const { gtk_widget_destroy(w); }
  };
  struct DisplayCloser {
    void operator()(GdkDisplay* d) const { gdk_display_close(d); }
  };
  HudPlacement placement_;
  // XWayland's display, opened for the panel alone; closed after the window.
  std::unique_ptr<GdkDisplay, DisplayCloser> ownDisplay_;
  std::unique_ptr<GtkWidget, WidgetDestroyer> window_;
  desktop::SignalConnection draw_;  // after window_: undone before it goes
  bool layerSurface_ = false;
};

}  // namespace kesh
