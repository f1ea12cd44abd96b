// The HUD panel as a GTK 3 window in the HUD process: 348 x 148, undecorated,
// transparent where its content draws nothing, above other windows, on every
// workspace, never taking keyboard focus. On X11 it is an override-redirect
// popup on the monitor under the pointer; on Wayland with gtk-layer-shell an
// overlay layer surface at the bottom of whichever output the compositor
// picks (the one the user works on); beside a Wayland compositor without
// layer-shell (GNOME) the whole HUD process runs on XWayland, where the
// pointer is known only over X windows, so the popup goes on the primary
// monitor; with neither, a kept-above toplevel. The panel only ever uses the
// toolkit's default display.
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
  static constexpr int kWidth = kHudPanelWidth;
  static constexpr int kHeight = kHudPanelHeight;
  // Distance of a layer-shell surface from the bottom of its output.
  static constexpr int kLayerBottomMargin = kHudPanelMargin;

  // Needs GTK initialised on the calling (main) thread. The placement is
  // chosen from the session unless given; one that cannot be had on the
  // toolkit's display (a popup on Wayland, layer-shell on X11) falls back to
  // the toplevel.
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
  // The placement a HUD process should use, asked before GTK starts, and the
  // GDK backend it must then allow ("x11" or "wayland").
  static HudPlacement placementBeforeInit();
  static const char* backendFor(HudPlacement placement);

 private:
  struct WidgetDestroyer {
    void operator()(GtkWidget* w) const { gtk_widget_destroy(w); }
  };
  HudPlacement placement_;
  std::unique_ptr<GtkWidget, WidgetDestroyer> window_;
  desktop::SignalConnection draw_;  // after window_: undone before it goes
  bool layerSurface_ = false;
};

}  // namespace kesh
