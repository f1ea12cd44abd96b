// The key path and the HUD placement chosen from the session's facts.
#include <gtest/gtest.h>

#include "desktop/session_choice.h"

namespace kesh {
namespace {

struct Case {
  const char* name;
  SessionFacts facts;
  SessionChoice expected;
};

using P = ShortcutsPortal;
using K = KeyPath;
using H = HudPlacement;

class SessionChoiceTable : public ::testing::TestWithParam<Case> {};

TEST_P(SessionChoiceTable, ChoosesTheRowsPathAndPlacement) {
  const Case& c = GetParam();
  const SessionChoice got = chooseSession(c.facts);
  EXPECT_EQ(got.keys, c.expected.keys);
  EXPECT_EQ(got.hud, c.expected.hud);
  EXPECT_EQ(got.tapOfOurs(), c.expected.keys != K::compositorBinding);
}

// Facts: {waylandDisplay, xDisplay, layerShell, portal}.
INSTANTIATE_TEST_SUITE_P(
    Sessions, SessionChoiceTable,
    ::testing::Values(
        // X11 sessions grab on the root window, even where a portal answers.
        Case{"X11", {false, true, false, P::absent}, {K::x11Grab, H::x11Popup}},
        Case{"X11WithPortal", {false, true, false, P::bound}, {K::x11Grab, H::x11Popup}},
        // No display at all: the grab will fail and read as not active.
        Case{"NoDisplay", {false, false, false, P::absent}, {K::x11Grab, H::x11Popup}},
        // wlroots (sway, river): layer-shell, no GlobalShortcuts portal.
        Case{"Wlroots", {true, true, true, P::absent}, {K::compositorBinding, H::layerShell}},
        Case{"WlrootsNoXWayland",
             {true, false, true, P::absent},
             {K::compositorBinding, H::layerShell}},
        // KDE Plasma 6: layer-shell and the portal, before and after it answers.
        Case{"PlasmaAsking", {true, true, true, P::pending}, {K::portal, H::layerShell}},
        Case{"PlasmaBound", {true, true, true, P::bound}, {K::portal, H::layerShell}},
        Case{"PlasmaPartlyBound", {true, true, true, P::partlyBound}, {K::portal, H::layerShell}},
        Case{"PlasmaDeclined",
             {true, true, true, P::unbound},
             {K::compositorBinding, H::layerShell}},
        Case{"PlasmaSessionClosed",
             {true, true, true, P::closed},
             {K::compositorBinding, H::layerShell}},
        // GNOME: no layer-shell; the HUD goes through XWayland where it runs.
        Case{"Gnome", {true, true, false, P::absent}, {K::compositorBinding, H::xwaylandPopup}},
        Case{"GnomeWithPortal", {true, true, false, P::pending}, {K::portal, H::xwaylandPopup}},
        Case{"GnomeWithoutXWayland",
             {true, false, false, P::absent},
             {K::compositorBinding, H::toplevel}},
        // Hyprland's portal binds nothing itself: the user binds in its config.
        Case{"HyprlandPortalLeavesBinding",
             {true, true, true, P::unbound},
             {K::compositorBinding, H::layerShell}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kesh
