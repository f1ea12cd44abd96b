// The launch sequence on the real session: GIO's watch of the application
// id's bus name, the program spawned detached by GLib, a GLib main loop.
#pragma once

#include <filesystem>

namespace kesh::launcher {

// Runs the sequence for `program` and returns the exit status; 1 without
// starting anything when there is no session bus to ask.
int runLaunch(const std::filesystem::path& program);

}  // namespace kesh::launcher
