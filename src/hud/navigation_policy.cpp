/*
 * Refuses unless each test passes; a missing address is refused, and other addresses must match
 * exactly.
 */
#include "hud/navigation_policy.h"

namespace kesh {

bool navigationAllowed(const NavigationAction& action, bool ownLoadPending) {
  if (action.newWindow) return false;
  if (!action.typeOther) return false;
  if (!action.uri) return false;
  if (*action.uri == "about:blank") return ownLoadPending;
  return *action.uri == "about:srcdoc";
}

}  // namespace kesh
