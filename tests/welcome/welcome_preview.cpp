// Shows the welcome window in one state for scripts/welcome-screenshots:
//   welcome_preview first-use|keys-active|login-approval|portal-cancelled [UPDATE-STATUS]
// Prints the window's X id once it has been drawn, then runs until killed.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "welcome/gtk_welcome_window.h"

int main(int argc, char** argv) {
  if (argc < 2 || !gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "usage: welcome_preview STATE [UPDATE-STATUS] (needs a display)\n");
    return 2;
  }
  const std::string state = argv[1];
  const std::string status = argc > 2 ? argv[2] : "";
  auto window = kesh::makeGtkWelcomeWindow({});
  if (state == "first-use") {
    window->update(false, false, kesh::LoginState::off);
  } else if (state == "keys-active") {
    window->update(true, true, kesh::LoginState::on);
  } else if (state == "login-approval") {
    window->update(true, false, kesh::LoginState::needsApproval);
  } else if (state == "portal-cancelled") {
    // The longest step 1: the compositor's bindings after a cancelled portal.
    window->setKeySetup({kesh::WelcomeKeySetup::compositorBinding, kesh::ShortcutsPortal::cancelled,
                         "/opt/kesh-volume/bin/kesh-volume-ctl", kesh::DesktopShortcuts::kde});
    window->update(true, false, kesh::LoginState::off);
  } else if (state == "created") {
    // As created, before any update.
  } else {
    std::fprintf(stderr, "welcome_preview: unknown state %s\n", state.c_str());
    return 2;
  }
  window->setUpdateStatus(status, false);
  window->present();

  // The window is the only toplevel with a title; report it after its first
  // frame has been drawn.
  GtkWidget* toplevel = nullptr;
  for (GList* l = gtk_window_list_toplevels(); l; l = g_list_delete_link(l, l)) {
    if (gtk_window_get_title(GTK_WINDOW(l->data))) toplevel = GTK_WIDGET(l->data);
  }
  if (!toplevel) return 1;
  g_signal_connect_after(toplevel, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t*, gpointer) {
                           static bool told = false;
                           if (!told) {
                             told = true;
                             std::printf("0x%lx\n",
                                         gdk_x11_window_get_xid(gtk_widget_get_window(w)));
                             std::fflush(stdout);
                           }
                           return FALSE;
                         }),
                         nullptr);
  gtk_main();
  return 0;
}
