#include "ctl/ctl_request.h"

#include <optional>

namespace kesh::ctl {

Expected<CtlRequest, std::string> parseArguments(const std::vector<std::string_view>& args) {
  // Asking for help is answered whatever else the line holds.
  for (const std::string_view arg : args)
    if (arg == "--help" || arg == "-h") return CtlRequest{true, false, {}};
  for (const std::string_view arg : args)
    if (arg == "--version") return CtlRequest{false, true, {}};
  std::optional<std::string_view> command;
  bool fine = false;
  for (const std::string_view arg : args) {
    if (arg == "--fine") {
      fine = true;
    } else if (arg == "up" || arg == "down" || arg == "mute") {
      if (command)
        return unexpected("more than one command: " + std::string(*command) + ", " +
                          std::string(arg));
      command = arg;
    } else {
      return unexpected("unknown argument: " + std::string(arg));
    }
  }
  if (!command) return unexpected(std::string("no command given"));
  // Shift+Alt with the mute key mutes as the key alone does, so a binding
  // for the fine variants of all three keys works for mute as well.
  if (*command == "mute") return CtlRequest{false, false, "mute"};
  return CtlRequest{false, false, "volume-" + std::string(*command) + (fine ? "-fine" : "")};
}

std::string_view usage() {
  return "Usage: kesh-volume-ctl up|down|mute [--fine]\n"
         "       kesh-volume-ctl --version | --help\n"
         "Steps the volume of KeshVolume and shows its HUD, starting the program\n"
         "quietly when it is not running. Bind it to the volume keys in the\n"
         "compositor's configuration.\n"
         "  up, down   one step (1/16) up or down\n"
         "  mute       mute or unmute\n"
         "  --fine     a quarter step (1/64) for up and down\n"
         "  --version  print the version and exit\n"
         "  --help     print this help and exit\n"
         "Exit status: 0 when the request was sent, 1 when it could not be,\n"
         "2 for a wrong command line.\n";
}

}  // namespace kesh::ctl
