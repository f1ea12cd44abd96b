// The program's tray item for this session: the StatusNotifierItem on the
// bus, switched with the XEmbed icon on X11 (see tray_switch.h). Main thread
// only, after GTK has been initialised.
#pragma once

#include <memory>

#include "tray/status_item.h"

namespace kesh {

// `delegate` must outlive the item.
std::unique_ptr<StatusItem> makeSessionTrayItem(const StatusItemLook& look,
                                                StatusItemDelegate& delegate);

}  // namespace kesh
