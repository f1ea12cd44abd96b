// The tray item as an XEmbed icon, GTK 3's GtkStatusIcon, for system trays
// that know no StatusNotifierItem (i3bar, trayer, stalonetray, polybar): the
// same icon and tooltip; the primary click activates the item, the secondary
// click opens a GtkMenu built afresh from the item's menu, and the wheel
// reaches the delegate with GDK's directions (up +1) under the host name
// kXEmbedIconHost. shown() is whether a tray embeds the icon. X11 only; main
// thread only.
#pragma once

#include <memory>

#include "tray/status_item.h"

namespace kesh {

// `delegate` must outlive the icon. GTK must be initialised on an X11 display.
std::unique_ptr<StatusItem> makeGtkStatusIcon(const StatusItemLook& look,
                                              StatusItemDelegate& delegate);

// Whether a system tray manager owns _NET_SYSTEM_TRAY_S<n> of GTK's default
// screen; false without an X11 display.
bool xembedTrayManagerPresent();

}  // namespace kesh
