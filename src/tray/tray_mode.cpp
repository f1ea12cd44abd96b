#include "tray/tray_mode.h"

namespace kesh {

TrayMode chooseTrayMode(const TrayFacts& facts) {
  // A host counts only through a watcher: a stale answer without one shows
  // nothing.
  if (facts.watcher && facts.hostRegistered) return TrayMode::statusNotifierItem;
  if (facts.x11 && facts.xembedManager) return TrayMode::xembed;
  return TrayMode::none;
}

bool x11Session(std::string_view display, std::string_view waylandDisplay) {
  return !display.empty() && waylandDisplay.empty();
}

}  // namespace kesh
