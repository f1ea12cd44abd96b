// The tray item that follows the session's tray: the StatusNotifierItem
// always, and beside it, on X11, the XEmbed icon while no StatusNotifierItem
// host shows the item (from kTrayHostWaitSeconds after the start) and a
// system tray manager is there. The menu and the level go to both; shown()
// is true while either shows. Platform-free: the renderers and the manager
// query come in as parts. Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "desktop/main_loop.h"
#include "tray/status_item.h"

namespace kesh {

// A watch that ends when it is destroyed.
class TrayWatch {
 public:
  virtual ~TrayWatch() = default;
};

struct TraySwitchParts {
  std::unique_ptr<StatusItem> statusNotifierItem;
  // Makes the XEmbed icon; absent outside an X11 session.
  std::function<std::unique_ptr<StatusItem>()> makeXEmbedIcon;
  // Whether a system tray manager owns the screen's selection now.
  std::function<bool()> xembedManager;
  // Calls `appeared` (on the main thread, outside any call to the switch)
  // whenever a system tray manager announces itself, until the watch goes:
  // a tray started after the wait still gets the icon. Optional.
  std::function<std::unique_ptr<TrayWatch>(std::function<void()> appeared)> watchXEmbedManager;
};

// How long a new XEmbed icon has to be embedded before the switch says that
// no tray shows the item.
inline constexpr double kXEmbedSettleSeconds = 2.0;

// `loop` must outlive the switch.
std::unique_ptr<StatusItem> makeTraySwitch(MainLoop& loop, TraySwitchParts parts);

}  // namespace kesh
