// `kesh-volume --check-update`: one update check, one line on standard output
// (the result record, or "Update check failed"), and the exit status.
#pragma once

#include "update/update_types.h"

namespace kesh {

// Runs the check on the calling (main) thread's GLib main context and returns
// the exit status: 0 after printing a result record, 2 after printing the
// failure line. Writes nothing to standard error.
int runCommandLineCheck(const UpdateSettings& settings);

}  // namespace kesh
