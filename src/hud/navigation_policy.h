// The page's navigation rules: the main frame holds only the program's own
// page, subframes only documents given inline.
#pragma once

#include "hud/hud_ports.h"

namespace kesh {

// `ownLoadPending`: the program has just loaded its page and has not yet seen
// that load's about:blank navigation. WebKitGTK does not say whether a
// navigation targets the main frame, so about:blank is allowed only for that
// load; about:srcdoc can only ever be a subframe.
bool navigationAllowed(const NavigationAction& action, bool ownLoadPending);

}  // namespace kesh
