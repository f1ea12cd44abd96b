/*
 * Reads the arguments in passes of falling priority: help, version, the keys pair, then a volume
 * command with its optional flag. The first pass that matches decides the result, so later ones
 * see only what earlier ones let through. The outcome is a CtlRequest or an error text; nothing is
 * printed or sent here, and the usage text shares no state with the parser.
 */
#include "ctl/ctl_request.h"

#include <optional>

namespace kesh::ctl {

Expected<CtlRequest, std::string> parseArguments(const std::vector<std::string_view>& args) {
  // Asking for help is answered whatever else the line holds.
  for (const std::string_view arg : args)
    if (arg == "--help" || arg == "-h") return CtlRequest{true, false, {}};
  // A separate loop, so that help wins over version in either order.
  for (const std::string_view arg : args)
    if (arg == "--version") return CtlRequest{false, true, {}};
  // keys take|give-back: GNOME's volume keys, for scripts and tests.
  if (!args.empty() && args.front() == "keys") {
    // The pair must be the whole line: a trailing --fine is refused here, while in "--fine keys
    // take" the word keys reaches the loop below as an unknown argument.
    if (args.size() != 2) return unexpected(std::string("keys needs one of: take, give-back"));
    if (args[1] == "take") return CtlRequest{false, false, "take-volume-keys", true};
    if (args[1] == "give-back") return CtlRequest{false, false, "give-back-volume-keys", true};
    return unexpected("unknown keys command: " + std::string(args[1]));
  }
  std::optional<std::string_view> command;
  bool fine = false;
  for (const std::string_view arg : args) {
    if (arg == "--fine") {
      fine = true;
    } else if (arg == "up" || arg == "down" || arg == "mute") {
      // Repeating the same command is refused too: "up up" is an error, not two steps.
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
  // The flag may stand on either side: "--fine up" and "up --fine" both give "volume-up-fine",
  // plain "down" gives "volume-down".
  return CtlRequest{false, false, "volume-" + std::string(*command) + (fine ? "-fine" : "")};
}

std::string_view usage() {
  return "Usage: kesh-volume-ctl up|down|mute [--fine]\n"
         "       kesh-volume-ctl keys take|give-back\n"
         "       kesh-volume-ctl --version | --help\n"
         "Steps the volume of KeshVolume and shows its HUD, starting the program\n"
         "quietly when it is not running. Bind it to the volume keys in the\n"
         "compositor's configuration.\n"
         "  up, down   one step (1/16) up or down\n"
         "  mute       mute or unmute\n"
         "  --fine     a quarter step (1/64) for up and down\n"
         "  keys take  on GNOME: switch GNOME's own volume keys off (its settings\n"
         "             are kept) and, on Wayland, bind the keys to this command\n"
         "  keys give-back\n"
         "             on GNOME: restore GNOME's volume keys as they were\n"
         "  --version  print the version and exit\n"
         "  --help     print this help and exit\n"
         "Exit status: 0 when the request was sent (keys: done), 1 when it could\n"
         "not be (keys: not done, with the reason), 2 for a wrong command line.\n";
}

}  // namespace kesh::ctl
