// Preloaded (LD_PRELOAD) into gnome-shell by tests/harness/wayland-session
// --compositor gnome: puts the Shell's Xwayland on the display number in
// KESH_XWAYLAND_DISPLAY, where mutter would take the first free number from
// :0 up. mutter offers the override to its own tests only, so the shim calls it
// before the Shell starts; the Shell's children do not inherit the preload.
// A Shell that cannot be held to the number does not start.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

typedef void (*OverrideDisplayNumber)(int number);

__attribute__((constructor)) static void keepXwaylandOnTheHarnessDisplay(void) {
  const char* text = getenv("KESH_XWAYLAND_DISPLAY");
  unsetenv("LD_PRELOAD");
  char* end = NULL;
  errno = 0;
  const long number = text ? strtol(text, &end, 10) : -1;
  if (!text || errno != 0 || end == text || *end != '\0' || number < 1 || number > 32000) {
    fprintf(stderr, "xwayland-display shim: KESH_XWAYLAND_DISPLAY is no display number above 0\n");
    _exit(125);
  }
  // Resolved at run time: the shim links no mutter, whose library the Shell
  // has loaded by the time constructors run.
  OverrideDisplayNumber override =
      (OverrideDisplayNumber)dlsym(RTLD_DEFAULT, "meta_xwayland_override_display_number");
  if (!override) {
    fprintf(stderr,
            "xwayland-display shim: this program has no "
            "meta_xwayland_override_display_number (no mutter)\n");
    _exit(125);
  }
  override((int)number);
}
