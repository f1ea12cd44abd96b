// Helpers for tests that drive a real GTK window in this process: finding the
// window by title and a widget by name, and clicking it through XTest.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "support/session_support.h"

namespace kesh::test {

// This process's toplevel window titled `title`, or null.
inline GtkWindow* toplevelTitled(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (const char* t = gtk_window_get_title(GTK_WINDOW(l->data)); t && title == t)
      found = GTK_WINDOW(l->data);
  g_list_free(all);
  return found;
}

// The first widget named `name` (gtk_widget_set_name) at or below `widget`.
inline GtkWidget* findNamed(GtkWidget* widget, const std::string& name) {
  if (gtk_widget_get_name(widget) == name) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) found = findNamed(GTK_WIDGET(l->data), name);
  g_list_free(children);
  return found;
}

// Clicks the middle of `widget` with XTest (xdotool), as a user would, where
// its window has laid it out on the screen.
inline void clickMiddle(GtkWidget* widget) {
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
  if (!gtk_widget_get_has_window(widget)) {
    x += a.x;
    y += a.y;
  }
  run("xdotool mousemove " + std::to_string(x + a.width / 2) + " " +
      std::to_string(y + a.height / 2) + " click 1");
}

}  // namespace kesh::test
