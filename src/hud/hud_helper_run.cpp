// kesh-volume-hud's run: picks its display, starts GTK, shows the
// panel and its web view, and speaks the protocol on the descriptor given as
// --fd=N until the connection closes. The shipped helper's main() is only
// this call; test and benchmark builds of the helper pass hooks to watch the
// real view from inside.
#include <fcntl.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/application_id.h"
#include "hud/glib_frame_socket.h"
#include "hud/gtk_hud_panel.h"
#include "hud/hud_helper_run.h"
#include "hud/hud_helper_session.h"
#include "hud/hud_protocol.h"
#include "hud/webkit_hud_view.h"

namespace kesh {

namespace {

namespace wire = hud_wire;

int connectionFd(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with("--fd=")) return std::atoi(argv[i] + 5);
  }
  return -1;
}

}  // namespace

int runHudHelper(int argc, char** argv, const HudHelperHooks& hooks) {
  const int fd = connectionFd(argc, argv);
  if (fd < 3 || fcntl(fd, F_GETFD) == -1) {
    std::fprintf(stderr,
                 "kesh-volume-hud: started by kesh-volume only (no connection as --fd=N)\n");
    return 2;
  }
  // WebKit's memory-pressure monitor would wake this process every few
  // seconds; the view keeps its content process to a limit of its own.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);

  // The panel belongs to the program: window managers and docks group it
  // under its desktop entry.
  g_set_prgname(kApplicationId);
  const HudPlacement placement = GtkHudPanel::placementBeforeInit();
  // The choice already weighs a GDK_BACKEND the session set; set as the
  // variable too, since GDK takes the variable over the allowed list.
  const char* backend = GtkHudPanel::backendFor(placement);
  g_setenv("GDK_BACKEND", backend, TRUE);
  gdk_set_allowed_backends(backend);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "kesh-volume-hud: cannot open the display\n");
    return 1;
  }
  // GTK's start made the X11 class from the program name, capitalised; the
  // panel's WM_CLASS carries the application id in both its parts.
  gdk_set_program_class(kApplicationId);
  if (hooks.gtkStarted) hooks.gtkStarted();

  GtkHudPanel panel(placement);
  std::unique_ptr<GLibFrameSocket> socket;
  HudHelperSession session(
      panel,
      [&hooks](HudPanel& p, HudViewDelegate& delegate) -> std::unique_ptr<HudView> {
        auto view = std::make_unique<WebKitHudView>(static_cast<GtkHudPanel&>(p), delegate);
        if (hooks.viewMade) hooks.viewMade(static_cast<GtkHudPanel&>(p), *view);
        return view;
      },
      [&socket](const wire::FromHelper& message) {
        if (socket) socket->send(wire::encode(message));
      });

  int status = 0;
  socket = std::make_unique<GLibFrameSocket>(
      fd, wire::kMaxToHelperBytes,
      GLibFrameSocket::Events{[&session, &status](std::string payload) {
                                auto message = wire::decodeToHelper(payload);
                                if (!message) {
                                  std::fprintf(stderr, "kesh-volume-hud: refused %s\n",
                                               wire::describe(message.error()));
                                  status = 1;
                                  gtk_main_quit();
                                  return;
                                }
                                if (status == 0) session.handle(*message);
                              },
                              [](const std::string&, bool) { gtk_main_quit(); }});
  session.prepare();
  gtk_main();
  socket.reset();
  return status;
}

}  // namespace kesh
