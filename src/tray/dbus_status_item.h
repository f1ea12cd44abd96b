// The tray item on the session bus through GDBus: a StatusNotifierItem at
// /StatusNotifierItem and its menu as com.canonical.dbusmenu (version 3) at
// /MenuBar, registered with org.kde.StatusNotifierWatcher each time a watcher
// appears (by object path with GNOME Shell's, by the name
// org.kde.StatusNotifierItem-<pid>-1 with the others) and again, at a bounded
// rate, whenever the watcher drops it. The icon is KeshVolume's own symbolic
// icon for the level's variant by name (tray_icon_level.h), always with the
// same picture drawn (cairo_tray_icon.h); the look's iconName is not sent.
// shown() is true while the watcher lists the item and says a host is
// registered. Scroll calls reach the delegate with the calling host's process
// name. Every bus call is asynchronous. Without a session bus the item shows
// nothing and setMenu still keeps the menu. Main thread only.
#pragma once

#include "tray/status_item.h"

#include <memory>

namespace kesh {

inline constexpr const char* kStatusItemPath = "/StatusNotifierItem";
inline constexpr const char* kStatusMenuPath = "/MenuBar";

// `delegate` must outlive the item.
std::unique_ptr<StatusItem> makeDBusStatusItem(const StatusItemLook& look,
                                               StatusItemDelegate& delegate);

}  // namespace kesh
