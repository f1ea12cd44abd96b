// The launch sequence on the real session: GIO's watch of the application
// id's bus name, the program spawned detached by GLib, a GLib main loop.
#pragma once

#include <chrono>
#include <filesystem>

#include "launcher/launch_sequence.h"

namespace kesh::launcher {

// Runs the sequence for `program` and returns the exit status; 1 without
// starting anything when there is no session bus to ask. `timeout` bounds the
// wait for an answer (kesh-volume-ctl has less time than the login launcher).
int runLaunch(const std::filesystem::path& program,
              std::chrono::milliseconds timeout = kAnswerTimeout);

}  // namespace kesh::launcher
