// Where the HUD panel goes in an X11 session, and what each placement makes of
// the window: the session's choice is the override-redirect popup, a placement
// that cannot be had here falls back to the toplevel, and no kind of panel
// takes the keyboard focus from the window that has it (openbox manages the
// toplevels, as a desktop would).
#include "hud/gtk_hud_panel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace kesh {
namespace {

using namespace std::chrono_literals;

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

class HudPlacementOnX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  void SetUp() override {
    dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    // A client of its own that holds the keyboard focus.
    client = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 600, 40, 200, 120, 0, 0, 0);
    XSelectInput(dpy, client, StructureNotifyMask);
    XMapRaised(dpy, client);
    XSync(dpy, False);
    ASSERT_TRUE(spinUntil([&] {
      XWindowAttributes a{};
      XGetWindowAttributes(dpy, client, &a);
      return a.map_state == IsViewable;
    }));
    XSetInputFocus(dpy, client, RevertToParent, CurrentTime);
    XSync(dpy, False);
    ASSERT_EQ(focus(), client);
  }
  void TearDown() override { XDestroyWindow(dpy, client); }

  Window focus() const {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(dpy, &w, &revert);
    return w;
  }

  // Shows the panel and waits until its window is viewable.
  XWindowAttributes show(GtkHudPanel& panel) {
    panel.moveTo(100, 500);
    panel.present();
    Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(panel.window())));
    XWindowAttributes attrs{};
    EXPECT_TRUE(spinUntil([&] {
      XGetWindowAttributes(dpy, xid, &attrs);
      return attrs.map_state == IsViewable;
    }));
    return attrs;
  }

  Display* dpy = nullptr;
  Window client = 0;
};

TEST_F(HudPlacementOnX11, TheSessionsChoiceIsTheOverrideRedirectPopup) {
  EXPECT_EQ(GtkHudPanel::sessionPlacement(), HudPlacement::x11Popup);
  GtkHudPanel panel;
  EXPECT_EQ(panel.placement(), HudPlacement::x11Popup);
  EXPECT_FALSE(panel.layerSurface());
  EXPECT_TRUE(show(panel).override_redirect);
  EXPECT_EQ(focus(), client);
}

struct PlacementCase {
  const char* name;
  HudPlacement asked;
  HudPlacement got;
  bool overrideRedirect;
};

class PlacementsOnX11 : public HudPlacementOnX11,
                        public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(PlacementsOnX11, TakeThePlaceTheRowSaysAndNeverTheFocus) {
  const PlacementCase& c = GetParam();
  GtkHudPanel panel(c.asked);
  EXPECT_EQ(panel.placement(), c.got);
  EXPECT_FALSE(panel.layerSurface());
  // On an X11 session the X display is the toolkit's own: no second one.
  EXPECT_EQ(gtk_widget_get_display(GTK_WIDGET(panel.window())), gdk_display_get_default());
  EXPECT_EQ(show(panel).override_redirect, c.overrideRedirect);
  // Give the window manager time to act on the mapped window.
  spinUntil([] { return false; }, 300ms);
  EXPECT_EQ(focus(), client);
  panel.hide();
  EXPECT_FALSE(panel.visible());
}

INSTANTIATE_TEST_SUITE_P(
    Asked, PlacementsOnX11,
    ::testing::Values(
        PlacementCase{"Popup", HudPlacement::x11Popup, HudPlacement::x11Popup, true},
        // Beside an X11 session "XWayland's display" is the session's own.
        PlacementCase{"XWaylandPopup", HudPlacement::xwaylandPopup, HudPlacement::xwaylandPopup,
                      true},
        // No layer-shell on X11: the toplevel stands in.
        PlacementCase{"LayerShell", HudPlacement::layerShell, HudPlacement::toplevel, false},
        PlacementCase{"Toplevel", HudPlacement::toplevel, HudPlacement::toplevel, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kesh
