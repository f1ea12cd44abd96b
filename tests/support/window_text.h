// What a window of another process says, read through AT-SPI on the
// session's accessibility bus: for tests that start the real program and must
// read its window as a screen reader would. The program needs its
// accessibility bridge on (neither NO_AT_BRIDGE nor GTK_A11Y=none in its
// environment) and the session's bus the service org.a11y.Bus.
#pragma once

#include <atspi/atspi.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "desktop/gobject_ptr.h"

namespace kesh::test {

namespace window_text_detail {

using Node = desktop::GObjectPtr<AtspiAccessible>;

inline std::string nameOf(AtspiAccessible* a) {
  desktop::GCharPtr name(atspi_accessible_get_name(a, nullptr));
  return name ? name.get() : "";
}

// Each non-empty name below `a`, one a line, in the order of the tree.
inline void collect(AtspiAccessible* a, int depth, std::string& out) {
  if (depth > 40) return;
  const gint count = atspi_accessible_get_child_count(a, nullptr);
  for (gint i = 0; i < count; ++i) {
    const Node child = Node::adopt(atspi_accessible_get_child_at_index(a, i, nullptr));
    if (!child) continue;
    if (const std::string name = nameOf(child.get()); !name.empty()) out += name + "\n";
    collect(child.get(), depth + 1, out);
  }
}

}  // namespace window_text_detail

// The text of the window titled `title` that process `pid` shows: the names
// of everything in it (a label's name is its text), one a line; none while
// there is no such window or the accessibility bus does not answer.
inline std::optional<std::string> windowText(pid_t pid, const std::string& title) {
  using namespace window_text_detail;
  atspi_init();
  const Node desktop = Node::adopt(atspi_get_desktop(0));
  if (!desktop) return std::nullopt;
  // Fresh names, not those of an earlier look.
  atspi_accessible_clear_cache(desktop.get());
  const gint apps = atspi_accessible_get_child_count(desktop.get(), nullptr);
  for (gint i = 0; i < apps; ++i) {
    const Node app = Node::adopt(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
    if (!app || atspi_accessible_get_process_id(app.get(), nullptr) != static_cast<guint>(pid))
      continue;
    const gint windows = atspi_accessible_get_child_count(app.get(), nullptr);
    for (gint w = 0; w < windows; ++w) {
      const Node window = Node::adopt(atspi_accessible_get_child_at_index(app.get(), w, nullptr));
      if (!window || nameOf(window.get()) != title) continue;
      std::string text;
      collect(window.get(), 0, text);
      return text;
    }
  }
  return std::nullopt;
}

}  // namespace kesh::test
