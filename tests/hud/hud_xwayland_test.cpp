// The HUD panel through XWayland beside a Wayland session, as on GNOME: the
// toolkit runs on the Wayland compositor, the panel alone on XWayland's
// display, as an override-redirect window that the real web view paints.
// Needs a Wayland session with XWayland (WAYLAND_DISPLAY and DISPLAY, GTK
// allowed both backends); the X11-only session cannot stand in for it.
#include "hud/gtk_hud_panel.h"
#include "hud/navigation_policy.h"
#include "hud/webkit_hud_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

namespace kesh {
namespace {

using namespace std::chrono_literals;

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

class ReadyDelegate : public HudViewDelegate {
 public:
  bool ready = false;
  bool ownLoadPending = true;
  bool allowNavigation(const NavigationAction& action) override {
    const bool allowed = navigationAllowed(action, ownLoadPending);
    if (action.uri == "about:blank") ownLoadPending = false;
    return allowed;
  }
  void receiveMessage(const nlohmann::json& body) override {
    if (body.is_object() && body.value("type", "") == "ready") ready = true;
  }
  void webProcessTerminated(WebProcessEnd) override {}
  void webProcessResponsive(bool) override {}
};

constexpr const char kPage[] = R"html(<!doctype html><html><head><meta charset="utf-8">
<style>html,body{margin:0;background:transparent}
#box{position:absolute;left:0;top:0;width:100px;height:148px;background:rgb(0,0,255)}</style>
</head><body><div id="box"></div><script>
window.webkit.messageHandlers.keshVolume.postMessage({type: 'ready'});
</script></body></html>)html";

struct XDisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// The window's own pixel (not the screen's: XWayland has no root image).
unsigned long windowPixel(Display* dpy, Window w, int x, int y) {
  auto destroy = [](XImage* i) { XDestroyImage(i); };
  std::unique_ptr<XImage, decltype(destroy)> image(
      XGetImage(dpy, w, x, y, 1, 1, AllPlanes, ZPixmap), destroy);
  return image ? XGetPixel(image.get(), 0, 0) & 0xffffff : ~0ul;
}

class HudThroughXWayland : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ASSERT_TRUE(GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()))
        << "GTK must run on a Wayland compositor here";
  }
  void SetUp() override {
    x11.reset(XOpenDisplay(nullptr));
    ASSERT_TRUE(x11) << "XWayland's display (DISPLAY) must be reachable";
  }
  std::unique_ptr<Display, XDisplayCloser> x11;
};

TEST_F(HudThroughXWayland, PanelIsAnOverrideRedirectWindowOnXWaylandThatThePagePaints) {
  for (int round = 0; round < 2; ++round) {  // the second display opens again after a close
    SCOPED_TRACE(round);
    GtkHudPanel panel(HudPlacement::xwaylandPopup);
    ASSERT_EQ(panel.placement(), HudPlacement::xwaylandPopup);
    GdkDisplay* own = gtk_widget_get_display(GTK_WIDGET(panel.window()));
    EXPECT_TRUE(GDK_IS_X11_DISPLAY(own));
    EXPECT_NE(own, gdk_display_get_default());
    EXPECT_TRUE(GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()));

    ReadyDelegate delegate;
    WebKitHudView view(panel, delegate);
    view.loadPage(kPage);
    ASSERT_TRUE(spinUntil([&] { return delegate.ready; }));

    const auto area = panel.workAreaUnderPointer();
    ASSERT_TRUE(area);
    const int x = area->x + 40, y = area->y + area->height - 14 - panel.height();
    panel.moveTo(x, y);
    panel.present();
    const Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(panel.window())));
    XWindowAttributes attrs{};
    ASSERT_TRUE(spinUntil([&] {
      XGetWindowAttributes(x11.get(), xid, &attrs);
      return attrs.map_state == IsViewable;
    }));
    EXPECT_TRUE(attrs.override_redirect);
    EXPECT_EQ(attrs.depth, 32);
    Window child = 0;
    int rootX = 0, rootY = 0;
    XTranslateCoordinates(x11.get(), xid, DefaultRootWindow(x11.get()), 0, 0, &rootX, &rootY,
                          &child);
    EXPECT_EQ(rootX, x);
    EXPECT_EQ(rootY, y);
    EXPECT_TRUE(spinUntil([&] { return windowPixel(x11.get(), xid, 50, 74) == 0x0000ff; }))
        << std::hex << windowPixel(x11.get(), xid, 50, 74);

    // A Wayland window of the same program still works beside it.
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(other);
    EXPECT_TRUE(spinUntil([&] { return gtk_widget_get_mapped(other); }));
    EXPECT_TRUE(GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(other)));
    gtk_widget_destroy(other);
    panel.hide();
  }
}

}  // namespace
}  // namespace kesh
