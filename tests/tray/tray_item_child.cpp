// Runs the tray item where no tray host is: "no-bus" (started without a
// reachable session bus and without GTK) or "no-watcher" (a bus, GTK, but no
// org.kde.StatusNotifierWatcher). It sets a menu, lets the loop run and
// exits 0 when the item behaved (and said that nothing shows it); the test
// reads its stderr for warnings.
#include "tray/dbus_status_item.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

class QuietDelegate : public kesh::StatusItemDelegate {
 public:
  void menuWillOpen() override {}
  void menuEntryChosen(const kesh::MenuEntry&) override {}
  void scrolled(int, bool, const std::string&) override {}
  void activated() override {}
};

void spin(int milliseconds) {
  const gint64 end = g_get_monotonic_time() + milliseconds * 1000;
  while (g_get_monotonic_time() < end) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode != "no-bus" && mode != "no-watcher") return 2;
  if (mode == "no-watcher" && !gtk_init_check(&argc, &argv)) return 3;

  QuietDelegate delegate;
  auto item = kesh::makeDBusStatusItem({"com.quorbel.keshvolume", "Hardware", "柯什音量",
                                        "audio-volume-medium-symbolic", "柯什音量 · Kesh Volume"},
                                       delegate);
  kesh::MenuEntry open;
  open.key = "open";
  open.label = "打开音量浮窗";
  kesh::MenuEntry quit;
  quit.key = "quit";
  quit.label = "退出柯什音量";
  quit.shortcut = {{"Control", "q"}};
  // Nobody shows the item, and the observer hears so once, from the loop.
  int told = 0;
  item->observeShown([&] { ++told; });
  if (told != 0) return 7;
  if (!item->setMenu({open, quit})) return 4;
  if (item->setMenu({open, quit})) return 5;
  spin(300);
  quit.label = "退出";
  if (!item->setMenu({open, quit})) return 6;
  spin(200);
  if (item->shown() != false) return 8;
  if (told != 1) return 9;
  item.reset();
  spin(100);
  return 0;
}
