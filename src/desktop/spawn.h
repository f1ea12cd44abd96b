// Starting a desktop's own programs from the program: found on PATH, started
// detached, the outcome not waited for.
#pragma once

#include <string>
#include <vector>

namespace kesh::desktop {

// Whether `program` is found on PATH.
bool programInstalled(const std::string& program);

// Starts `command` (program first, looked up on PATH) so that it is never our
// child: nothing waits for it and it never becomes our zombie. A failure to
// start is logged and reported.
bool spawnDetached(const std::vector<std::string>& command);

}  // namespace kesh::desktop
