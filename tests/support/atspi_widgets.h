// What the programs of a session show, read from outside through AT-SPI: each
// widget on screen with its program, role, name and screen extents. Needs the
// session's accessibility bus (the bus service org.a11y.Bus) and each program's
// bridge turned on (no NO_AT_BRIDGE=1; Qt with QT_LINUX_ACCESSIBILITY_ALWAYS_ON).
#pragma once

#include <atspi/atspi.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "desktop/gobject_ptr.h"

namespace kesh::test {

struct Widget {
  std::string program;  // the application's accessible name
  pid_t pid = 0;
  std::string role;  // AT-SPI's role name: "push button", "menu item", ...
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;

  int centreX() const { return x + width / 2; }
  int centreY() const { return y + height / 2; }
  bool sameSpot(const Widget& o) const {
    return pid == o.pid && role == o.role && x == o.x && y == o.y && width == o.width &&
           height == o.height;
  }
};

namespace atspi_widgets_detail {

using Node = desktop::GObjectPtr<AtspiAccessible>;

inline std::string text(gchar* owned) {
  desktop::GCharPtr holder(owned);
  return holder ? holder.get() : "";
}

inline bool showing(AtspiAccessible* a) {
  const auto states = desktop::GObjectPtr<AtspiStateSet>::adopt(atspi_accessible_get_state_set(a));
  return states && atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING);
}

// Widgets below `a` that are on screen; what is hidden is not walked into (a
// panel's menus hold hundreds of entries that nobody sees).
inline void collect(AtspiAccessible* a, const std::string& program, pid_t pid, int depth,
                    std::vector<Widget>& out) {
  if (depth > 40) return;
  const gint count = atspi_accessible_get_child_count(a, nullptr);
  for (gint i = 0; i < count; ++i) {
    const Node child = Node::adopt(atspi_accessible_get_child_at_index(a, i, nullptr));
    if (!child || !showing(child.get())) continue;
    Widget w;
    w.program = program;
    w.pid = pid;
    w.role = text(atspi_accessible_get_role_name(child.get(), nullptr));
    w.name = text(atspi_accessible_get_name(child.get(), nullptr));
    if (AtspiComponent* component = atspi_accessible_get_component_iface(child.get())) {
      if (AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
        w.x = r->x, w.y = r->y, w.width = r->width, w.height = r->height;
        g_free(r);
      }
      g_object_unref(component);
    }
    out.push_back(w);
    collect(child.get(), program, pid, depth + 1, out);
  }
}

}  // namespace atspi_widgets_detail

// Every widget on screen, in the order of each program's tree; empty while the
// accessibility bus does not answer.
inline std::vector<Widget> widgetsOnScreen() {
  using namespace atspi_widgets_detail;
  atspi_init();
  std::vector<Widget> out;
  const Node desktop = Node::adopt(atspi_get_desktop(0));
  if (!desktop) return out;
  atspi_accessible_clear_cache(desktop.get());
  const gint apps = atspi_accessible_get_child_count(desktop.get(), nullptr);
  for (gint i = 0; i < apps; ++i) {
    const Node app = Node::adopt(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
    if (!app) continue;
    const auto pid = static_cast<pid_t>(atspi_accessible_get_process_id(app.get(), nullptr));
    collect(app.get(), text(atspi_accessible_get_name(app.get(), nullptr)), pid, 0, out);
  }
  return out;
}

}  // namespace kesh::test
