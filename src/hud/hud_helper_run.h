// The HUD process's whole run: picks its display, starts GTK, shows the
// panel and its web view, and speaks the protocol on the descriptor given as
// --fd=N until the connection closes. The shipped helper's main() is only
// this call; test and benchmark builds of the helper pass hooks to watch the
// real view from inside.
#pragma once

#include <functional>

namespace kesh {

class GtkHudPanel;
class WebKitHudView;

struct HudHelperHooks {
  // Once GTK has opened the display, before the panel is made.
  std::function<void()> gtkStarted;
  // Each web view, right after it is made in the panel.
  std::function<void(GtkHudPanel&, WebKitHudView&)> viewMade;
};

int runHudHelper(int argc, char** argv, const HudHelperHooks& hooks = {});

}  // namespace kesh
