#include "hud/gtk_hud_panel.h"

#include "hud/wayland_layer_probe.h"

#include <gdk/gdkx.h>

#ifdef KESH_HAVE_GTK_LAYER_SHELL
#include <gtk-layer-shell/gtk-layer-shell.h>
#endif

namespace kesh {

namespace {

// The window's own background is cleared to full transparency so that only
// what the page draws is seen; the content is drawn over it afterwards.
gboolean clearBackground(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

bool onX11() { return GDK_IS_X11_DISPLAY(gdk_display_get_default()); }

#ifdef KESH_HAVE_GTK_LAYER_SHELL
bool layerShellAvailable() { return !onX11() && gtk_layer_is_supported(); }
#else
bool layerShellAvailable() { return false; }
#endif

bool hasValue(const char* variable) {
  const char* value = g_getenv(variable);
  return value && *value;
}

}  // namespace

HudPlacement GtkHudPanel::sessionPlacement() {
  // GTK on X11 beside a Wayland compositor is on XWayland: the popup that
  // stands in for the missing layer-shell.
  if (onX11())
    return hasValue("WAYLAND_DISPLAY") ? HudPlacement::xwaylandPopup : HudPlacement::x11Popup;
  SessionFacts facts;
  facts.waylandDisplay = true;
  facts.layerShell = layerShellAvailable();
  const HudPlacement placement = chooseSession(facts).hud;
  return placement == HudPlacement::layerShell ? placement : HudPlacement::toplevel;
}

HudPlacement GtkHudPanel::placementBeforeInit() {
  const char* backend = g_getenv("GDK_BACKEND");
  const bool forcedX11 = backend && g_str_has_prefix(backend, "x11");
  SessionFacts facts;
  facts.waylandDisplay = hasValue("WAYLAND_DISPLAY");
  facts.xDisplay = hasValue("DISPLAY");
#ifdef KESH_HAVE_GTK_LAYER_SHELL
  facts.layerShell = facts.waylandDisplay && !forcedX11 && waylandCompositorHasLayerShell();
#endif
  return chooseSession(facts).hud;
}

const char* GtkHudPanel::backendFor(HudPlacement placement) {
  switch (placement) {
    case HudPlacement::x11Popup:
    case HudPlacement::xwaylandPopup:
      return "x11";
    case HudPlacement::layerShell:
    case HudPlacement::toplevel:
      break;
  }
  return "wayland";
}

GtkHudPanel::GtkHudPanel(std::optional<HudPlacement> placement)
    : placement_(placement.value_or(sessionPlacement())) {
  const bool wantsPopup =
      placement_ == HudPlacement::x11Popup || placement_ == HudPlacement::xwaylandPopup;
  if ((wantsPopup && !onX11()) ||
      (placement_ == HudPlacement::layerShell && !layerShellAvailable()))
    placement_ = HudPlacement::toplevel;

  // An override-redirect popup is stacked above managed windows, never gets
  // focus and is left alone by the window manager; elsewhere a toplevel
  // carries the equivalent hints for whatever manages it.
  const bool popup =
      placement_ == HudPlacement::x11Popup || placement_ == HudPlacement::xwaylandPopup;
  layerSurface_ = placement_ == HudPlacement::layerShell;
  window_.reset(gtk_window_new(popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL));
  GtkWindow* win = window();

  gtk_window_set_title(win, "柯什音量");
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_resizable(win, FALSE);
  gtk_window_set_default_size(win, kWidth, kHeight);
  gtk_widget_set_size_request(window_.get(), kWidth, kHeight);
  gtk_window_set_accept_focus(win, FALSE);
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_stick(win);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_NOTIFICATION);

  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_.get())))
    gtk_widget_set_visual(window_.get(), rgba);
  gtk_widget_set_app_paintable(window_.get(), TRUE);
  draw_ = desktop::SignalConnection(
      window_.get(), g_signal_connect(window_.get(), "draw", G_CALLBACK(clearBackground), nullptr));

#ifdef KESH_HAVE_GTK_LAYER_SHELL
  if (layerSurface_) {
    gtk_layer_init_for_window(win);
    gtk_layer_set_namespace(win, "kesh-volume-hud");
    gtk_layer_set_layer(win, GTK_LAYER_SHELL_LAYER_OVERLAY);
    // Anchored to the bottom edge alone: centred horizontally by the
    // compositor, kLayerBottomMargin above the bottom, outside exclusive zones.
    gtk_layer_set_anchor(win, GTK_LAYER_SHELL_EDGE_BOTTOM, TRUE);
    gtk_layer_set_margin(win, GTK_LAYER_SHELL_EDGE_BOTTOM, kLayerBottomMargin);
    gtk_layer_set_keyboard_mode(win, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  }
#endif
}

GtkHudPanel::~GtkHudPanel() = default;

bool GtkHudPanel::visible() const { return gtk_widget_get_visible(window_.get()); }

std::optional<Rect> GtkHudPanel::workAreaUnderPointer() const {
  // The compositor picks a layer surface's output: left unset, it is the
  // output the user works on.
  if (layerSurface_) return std::nullopt;
  GdkDisplay* display = gtk_widget_get_display(window_.get());
  GdkMonitor* monitor = nullptr;
  // XWayland knows the pointer only while it is over an X window; the
  // primary monitor is where GNOME itself shows such notices.
  GdkSeat* seat =
      placement_ == HudPlacement::xwaylandPopup ? nullptr : gdk_display_get_default_seat(display);
  if (seat) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0;
      int y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return Rect{area.x, area.y, area.width, area.height};
}

int GtkHudPanel::width() const {
  int w = 0;
  gtk_window_get_size(window(), &w, nullptr);
  return w;
}

int GtkHudPanel::height() const {
  int h = 0;
  gtk_window_get_size(window(), nullptr, &h);
  return h;
}

void GtkHudPanel::moveTo(int x, int y) {
  // A layer surface's output is left to the compositor: a Wayland client
  // never learns where the pointer is, so any output it picked would be a guess.
  if (layerSurface_) return;
  gtk_window_move(window(), x, y);
}

void GtkHudPanel::present() {
  if (visible()) {
    if (GdkWindow* w = gtk_widget_get_window(window_.get())) gdk_window_raise(w);
    return;
  }
  // Showing maps the window without activating it: a popup cannot take
  // focus, and the other kinds refuse it by their hints.
  gtk_widget_show_all(window_.get());
}

void GtkHudPanel::hide() { gtk_widget_hide(window_.get()); }

void GtkHudPanel::setContent(GtkWidget* child) {
  if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(window_.get())))
    gtk_container_remove(GTK_CONTAINER(window_.get()), old);
  gtk_widget_set_size_request(child, kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(window_.get()), child);
}

}  // namespace kesh
