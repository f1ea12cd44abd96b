// Which session bus addresses kesh-volume-ctl may connect to: any but one
// whose connecting starts a bus (the "autolaunch:" transport, which runs
// dbus-launch and brings up a second bus and a second program). No I/O.
#pragma once

#include <string>
#include <string_view>

#include "desktop/expected.h"

namespace kesh::ctl {

// `address` as given (a D-Bus address: entries separated by ';', each a
// transport, ':' and its key=value pairs), or why it is refused: it is empty
// or one of its entries autolaunches a bus.
Expected<std::string, std::string> connectableAddress(std::string_view address);

}  // namespace kesh::ctl
