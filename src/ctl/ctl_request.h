// What kesh-volume-ctl is asked to do: its command line (up, down or mute,
// with --fine for the quarter step) read into the name of one of the running
// program's application actions, or a request for the usage or the version.
// No I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/expected.h"

namespace kesh::ctl {

struct CtlRequest {
  // --help or -h: print the usage and send nothing.
  bool help = false;
  // --version: print the version and send nothing.
  bool version = false;
  // The application action to activate: "volume-up", "volume-down-fine",
  // "mute", "take-volume-keys", ...; empty with `help`.
  std::string action;
  // The action reports an outcome (keys take|give-back): the call waits for
  // it and the exit status follows it.
  bool awaitOutcome = false;
};

// The request for the arguments after the program name, or what is wrong with
// them (one line, for stderr above the usage).
Expected<CtlRequest, std::string> parseArguments(const std::vector<std::string_view>& args);

// The usage and help text, several lines ending in a newline.
std::string_view usage();

}  // namespace kesh::ctl
