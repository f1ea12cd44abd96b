// The application shell on GtkApplication: one primary instance per session
// (a second launch reaches the running one and ends), held so it runs with no
// window, the controller's start-up on "startup" and its shutdown steps on
// "shutdown", SIGTERM and SIGINT ending it the same way as quitting.
#pragma once

#include <string>
#include <vector>

#include "desktop/application_id.h"

namespace kesh {

// Runs the application until it quits; returns the process exit status.
// `args` are the program's own arguments, the program path first.
int runApplication(std::vector<std::string> args);

}  // namespace kesh
