/*
 * Gathers what the session offers and hands it to the tray switch as parts, then forwards each
 * call on the item to that switch. The D-Bus item is made at once, while the XEmbed parts are
 * closures the switch runs later, when it decides that an icon is needed. On X11 a filter on the
 * root window tells the switch of a newly started tray manager, and the switch defers its decision
 * to a later turn of the loop.
 */
#include "tray/tray_switch_session.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/glib_main_loop.h"
#include "tray/dbus_status_item.h"
#include "tray/gtk_status_icon.h"
#include "tray/tray_mode.h"
#include "tray/tray_switch.h"

namespace kesh {

namespace {

// An unset variable reads as "", since a string_view cannot be made from a null pointer. The view
// points into the environment, so use it before anything changes that.
std::string_view variable(const char* name) {
  const char* value = g_getenv(name);
  return value ? value : "";
}

// A system tray manager that starts announces itself to the root window with
// a MANAGER client message naming its selection (the system tray protocol).
class XEmbedManagerWatch final : public TrayWatch {
 public:
  XEmbedManagerWatch(GdkDisplay* display, std::function<void()> appeared)
      : appeared_(std::move(appeared)), root_(gdk_get_default_root_window()) {
    GdkScreen* screen = gdk_display_get_default_screen(display);
    const std::string selection =
        "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    manager_ = gdk_x11_get_xatom_by_name_for_display(display, "MANAGER");
    selection_ = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
    // Setting the mask replaces the old one, so the current events are read and kept. MANAGER
    // messages go to clients that selected structure events on the root window.
    gdk_window_set_events(
        root_, static_cast<GdkEventMask>(gdk_window_get_events(root_) | GDK_STRUCTURE_MASK));
    gdk_window_add_filter(root_, &XEmbedManagerWatch::filter, this);
  }
  ~XEmbedManagerWatch() override {
    // GDK finds the filter by the same function and data pair; left in place, it would be called
    // with a dangling pointer.
    gdk_window_remove_filter(root_, &XEmbedManagerWatch::filter, this);
  }
  XEmbedManagerWatch(const XEmbedManagerWatch&) = delete;
  XEmbedManagerWatch& operator=(const XEmbedManagerWatch&) = delete;

 private:
  static GdkFilterReturn filter(GdkXEvent* raw, GdkEvent*, gpointer data) {
    auto* self = static_cast<XEmbedManagerWatch*>(data);
    const auto* event = static_cast<const XEvent*>(raw);
    // data.l[1] holds the selection's atom: on screen 0 only _NET_SYSTEM_TRAY_S0 passes, and
    // managers of other selections are ignored.
    if (event->type == ClientMessage && event->xclient.message_type == self->manager_ &&
        static_cast<Atom>(event->xclient.data.l[1]) == self->selection_)
      self->appeared_();
    // Others (GtkStatusIcon's own tray icon among them) see it too.
    return GDK_FILTER_CONTINUE;
  }

  std::function<void()> appeared_;
  GdkWindow* root_;
  Atom manager_ = None;
  Atom selection_ = None;
};

// The switch with the loop it runs its timers on.
class SessionTrayItem final : public StatusItem {
 public:
  SessionTrayItem(const StatusItemLook& look, StatusItemDelegate& delegate) {
    TraySwitchParts parts;
    parts.statusNotifierItem = makeDBusStatusItem(look, delegate);
    GdkDisplay* display = gdk_display_get_default();
    // GTK on Xwayland would embed the icon in no tray the compositor shows.
    if (x11Session(variable("DISPLAY"), variable("WAYLAND_DISPLAY")) && display &&
        GDK_IS_X11_DISPLAY(display)) {
      // `look` is copied because the icon may be made long after the constructor returns;
      // `delegate` stays a reference.
      parts.makeXEmbedIcon = [look, &delegate] { return makeGtkStatusIcon(look, delegate); };
      parts.xembedManager = [] { return xembedTrayManagerPresent(); };
      parts.watchXEmbedManager =
          [display](std::function<void()> appeared) -> std::unique_ptr<TrayWatch> {
        return std::make_unique<XEmbedManagerWatch>(display, std::move(appeared));
      };
    }
    switch_ = makeTraySwitch(loop_, std::move(parts));
  }

  bool setMenu(const std::vector<MenuEntry>& menu) override { return switch_->setMenu(menu); }
  void setLevel(TrayLevel level) override { switch_->setLevel(level); }
  std::optional<bool> shown() const override { return switch_->shown(); }
  void observeShown(std::function<void()> changed) override {
    switch_->observeShown(std::move(changed));
  }

 private:
  // Declared before the switch, so it is destroyed after the switch and its timers.
  desktop::GLibMainLoop loop_;
  std::unique_ptr<StatusItem> switch_;
};

}  // namespace

std::unique_ptr<StatusItem> makeSessionTrayItem(const StatusItemLook& look,
                                                StatusItemDelegate& delegate) {
  return std::make_unique<SessionTrayItem>(look, delegate);
}

}  // namespace kesh
