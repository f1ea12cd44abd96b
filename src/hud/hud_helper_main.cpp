// kesh-volume-hud: the HUD process. The program starts it with one end of a
// socketpair as a file descriptor (--fd=N) and ends it when the page sleeps;
// it shows the panel and its web view, and ends by itself when the connection
// closes. It picks its own display before GTK starts: the session's X11, or
// Wayland where the compositor offers layer-shell, or XWayland beside a
// compositor without it (GNOME). Nothing else of the program runs here.
#include "hud/hud_helper_run.h"

int main(int argc, char** argv) { return kesh::runHudHelper(argc, argv); }
