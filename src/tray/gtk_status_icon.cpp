#include "tray/gtk_status_icon.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/gobject_ptr.h"
#include "tray/cairo_tray_icon.h"
#include "tray/tray_icon_level.h"
#include "tray/tray_mode.h"

// GtkStatusIcon is deprecated in GTK 3 and gone in GTK 4, yet it is the one
// XEmbed tray icon GTK has, and the trays that only speak XEmbed still need
// one. Its warnings are silenced for this file only.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kesh {

namespace {

using desktop::GObjectPtr;
using desktop::SignalConnection;

// Work for a later turn of the main loop, dropped with its owner.
class LaterQueue {
 public:
  LaterQueue() = default;
  ~LaterQueue() {
    *alive_ = false;
    if (source_) g_source_remove(source_);
  }
  LaterQueue(const LaterQueue&) = delete;
  LaterQueue& operator=(const LaterQueue&) = delete;

  void post(std::function<void()> work) {
    queue_.push_back(std::move(work));
    if (!source_) source_ = g_idle_add(&LaterQueue::run, this);
  }

 private:
  static gboolean run(gpointer data) {
    auto* self = static_cast<LaterQueue*>(data);
    self->source_ = 0;
    // A piece of work may destroy the owner: the rest is dropped then.
    const std::shared_ptr<bool> alive = self->alive_;
    auto queue = std::exchange(self->queue_, {});
    for (auto& work : queue) {
      if (!*alive) break;
      work();
    }
    return G_SOURCE_REMOVE;
  }

  std::deque<std::function<void()>> queue_;
  guint source_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class GtkStatusIconItem final : public StatusItem {
 public:
  GtkStatusIconItem(const StatusItemLook& look, StatusItemDelegate& delegate)
      : delegate_(delegate),
        look_(look),
        icon_(GObjectPtr<GtkStatusIcon>::adopt(gtk_status_icon_new())) {
    GtkStatusIcon* icon = icon_.get();
    // The name becomes the class of the icon's window, by which trays and
    // tests can tell it apart.
    gtk_status_icon_set_name(icon, look_.id.c_str());
    gtk_status_icon_set_title(icon, look_.title.c_str());
    gtk_status_icon_set_tooltip_text(icon, look_.tooltipTitle.c_str());
    // Medium until the owner says the level, as the StatusNotifierItem.
    showLevel(TrayLevel::medium);
    connections_.emplace_back(
        icon, g_signal_connect(icon, "activate", G_CALLBACK(&GtkStatusIconItem::onActivate), this));
    connections_.emplace_back(
        icon, g_signal_connect(icon, "popup-menu", G_CALLBACK(&GtkStatusIconItem::onPopup), this));
    connections_.emplace_back(
        icon,
        g_signal_connect(icon, "scroll-event", G_CALLBACK(&GtkStatusIconItem::onScroll), this));
    connections_.emplace_back(
        icon, g_signal_connect(icon, "notify::embedded", G_CALLBACK(&GtkStatusIconItem::onEmbedded),
                               this));
    gtk_status_icon_set_visible(icon, TRUE);
  }

  ~GtkStatusIconItem() override {
    connections_.clear();
    dropMenu();
    // Leaves the tray now rather than whenever the last reference goes.
    gtk_status_icon_set_visible(icon_.get(), FALSE);
  }
  GtkStatusIconItem(const GtkStatusIconItem&) = delete;
  GtkStatusIconItem& operator=(const GtkStatusIconItem&) = delete;

  bool setMenu(const std::vector<MenuEntry>& menu) override {
    // The GtkMenu is built when it opens, so only the model is kept.
    const bool changed = menu != menu_;
    menu_ = menu;
    return changed;
  }

  void setLevel(TrayLevel level) override {
    if (level_ == level) return;
    level_ = level;
    showLevel(level);
  }

  std::optional<bool> shown() const override {
    return gtk_status_icon_is_embedded(icon_.get()) != FALSE;
  }

  // The variant the StatusNotifierItem names where the theme has it; else
  // (an installation whose icons are not on the theme's path, a build that
  // is not installed) the same picture drawn, as the StatusNotifierItem
  // sends beside the name.
  void showLevel(TrayLevel level) {
    const char* name = trayIconName(level);
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (theme && gtk_icon_theme_has_icon(theme, name)) {
      gtk_status_icon_set_from_icon_name(icon_.get(), name);
      return;
    }
    const auto images = tray::trayIconImages(level);
    if (images.empty()) return;
    const tray::IconImage& image = images.back();  // the largest: the tray scales it down
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.size, image.size));
    if (!pixbuf) return;
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
    const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    for (int y = 0; y < image.size; ++y) {
      for (int x = 0; x < image.size; ++x) {
        const std::uint8_t* from = &image.argb[(static_cast<std::size_t>(y) * image.size + x) * 4];
        guchar* to = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * 4;
        to[0] = from[1];
        to[1] = from[2];
        to[2] = from[3];
        to[3] = from[0];
      }
    }
    gtk_status_icon_set_from_pixbuf(icon_.get(), pixbuf.get());
  }

  void observeShown(std::function<void()> changed) override { observer_ = std::move(changed); }

 private:
  // One menu entry of the open GtkMenu, handed back when it is chosen.
  struct Chosen {
    GtkStatusIconItem* self;
    MenuEntry entry;
  };

  static void onActivate(GtkStatusIcon*, gpointer data) {
    auto* self = static_cast<GtkStatusIconItem*>(data);
    self->later_.post([self] { self->delegate_.activated(); });
  }

  static void onPopup(GtkStatusIcon*, guint, guint, gpointer data) {
    static_cast<GtkStatusIconItem*>(data)->popup();
  }

  static gboolean onScroll(GtkStatusIcon*, GdkEventScroll* event, gpointer data) {
    auto* self = static_cast<GtkStatusIconItem*>(data);
    int delta = 0;
    bool vertical = true;
    switch (event->direction) {
      case GDK_SCROLL_UP:
        delta = 1;
        break;
      case GDK_SCROLL_DOWN:
        delta = -1;
        break;
      case GDK_SCROLL_LEFT:
        delta = 1;
        vertical = false;
        break;
      case GDK_SCROLL_RIGHT:
        delta = -1;
        vertical = false;
        break;
      case GDK_SCROLL_SMOOTH:
        // GDK's deltas grow downwards and rightwards.
        vertical = event->delta_y != 0;
        {
          const double d = vertical ? event->delta_y : event->delta_x;
          delta = d < 0 ? 1 : d > 0 ? -1 : 0;
        }
        break;
    }
    if (delta == 0) return TRUE;
    self->later_.post([self, delta, vertical] {
      self->delegate_.scrolled(delta, vertical, std::string(kXEmbedIconHost));
    });
    return TRUE;
  }

  static void onEmbedded(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkStatusIconItem*>(data);
    self->later_.post([self] {
      if (self->observer_) self->observer_();
    });
  }

  static void onItemActivate(GtkMenuItem* item, gpointer data) {
    auto* chosen = static_cast<Chosen*>(data);
    // A check item toggles itself when clicked; the owner's next menu says
    // what it shows.
    (void)item;
    GtkStatusIconItem* self = chosen->self;
    self->later_.post([self, entry = chosen->entry] { self->delegate_.menuEntryChosen(entry); });
  }

  // The menu as it is now: the owner brings it up to date first, as a
  // StatusNotifierItem host's AboutToShow lets it.
  void popup() {
    delegate_.menuWillOpen();
    dropMenu();
    menu_widget_ = GObjectPtr<GtkWidget>::retain(gtk_menu_new());
    fill(GTK_MENU_SHELL(menu_widget_.get()), menu_);
    gtk_widget_show_all(menu_widget_.get());
    gtk_menu_popup_at_pointer(GTK_MENU(menu_widget_.get()), nullptr);
  }

  void fill(GtkMenuShell* shell, const std::vector<MenuEntry>& entries) {
    for (const MenuEntry& entry : entries) {
      GtkWidget* item = nullptr;
      if (entry.separator) {
        item = gtk_separator_menu_item_new();
      } else if (entry.checkable) {
        item = gtk_check_menu_item_new_with_label(entry.label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
      } else {
        item = gtk_menu_item_new_with_label(entry.label.c_str());
      }
      if (!entry.children.empty()) {
        GtkWidget* submenu = gtk_menu_new();
        fill(GTK_MENU_SHELL(submenu), entry.children);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
      } else if (!entry.separator) {
        // Connected after the mark is set, so only the user's choice counts.
        chosen_.push_back(std::make_unique<Chosen>(Chosen{this, entry}));
        g_signal_connect(item, "activate", G_CALLBACK(&GtkStatusIconItem::onItemActivate),
                         chosen_.back().get());
      }
      gtk_menu_shell_append(shell, item);
    }
  }

  // The entries' handlers go with the menu's widgets, before the records
  // they point at.
  void dropMenu() {
    if (menu_widget_) gtk_widget_destroy(menu_widget_.get());
    menu_widget_.reset();
    chosen_.clear();
  }

  StatusItemDelegate& delegate_;
  StatusItemLook look_;
  GObjectPtr<GtkStatusIcon> icon_;
  std::vector<SignalConnection> connections_;
  std::vector<MenuEntry> menu_;
  GObjectPtr<GtkWidget> menu_widget_;
  std::vector<std::unique_ptr<Chosen>> chosen_;
  std::optional<TrayLevel> level_;
  std::function<void()> observer_;
  // Last: pending deliveries are dropped before anything they use.
  LaterQueue later_;
};

}  // namespace

std::unique_ptr<StatusItem> makeGtkStatusIcon(const StatusItemLook& look,
                                              StatusItemDelegate& delegate) {
  return std::make_unique<GtkStatusIconItem>(look, delegate);
}

bool xembedTrayManagerPresent() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const std::string name =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  const Atom selection = gdk_x11_get_xatom_by_name_for_display(display, name.c_str());
  return XGetSelectionOwner(xdisplay, selection) != None;
}

}  // namespace kesh
