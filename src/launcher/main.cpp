// kesh-volume-launcher: started by the session at login, starts the program
// of the installation it sits in, quietly, unless it runs already. It takes no
// arguments, writes nothing and shows nothing; its exit status says whether
// the program runs (0) or not (1).
#include <glib.h>

#include <filesystem>

#include "desktop/gobject_ptr.h"
#include "launcher/bundle.h"
#include "launcher/gio_launch.h"
#include "launcher/glib_desktop_entry.h"

int main() {
  using namespace kesh::launcher;
  // The executable itself, with links resolved: a link to the launcher
  // elsewhere still finds the installation the launcher belongs to.
  kesh::desktop::GCharPtr self(g_file_read_link("/proc/self/exe", nullptr));
  if (!self) return 1;
  const auto prefix = prefixOf(self.get());
  if (!prefix) return 1;
  const auto program = findProgram(*prefix, GlibDesktopEntryReader());
  if (!program) return 1;
  return runLaunch(*program);
}
