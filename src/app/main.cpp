// kesh-volume: the command-line update check, the version and usage texts, or
// the application. Only the exact single arguments below are answered here;
// any other argument list starts the application as before.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/gtk_application.h"
#include "update/command_line_check.h"
#include "update/update_client.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: kesh-volume [--login] [--preview]\n"
    "       kesh-volume --check-update | --version | --help\n"
    "Takes over the volume keys for the desktop session and shows its own HUD.\n"
    "  --check-update  check for a newer release once: prints one line of JSON\n"
    "                  (exit status 0) or \"Update check failed\" (exit status 2)\n"
    "  --login         start quietly, as at login: the tray item only\n"
    "  --preview       show the HUD as soon as its page is ready\n"
    "  --version       print the version and exit\n"
    "  --help          print this help and exit\n"
    "Where the compositor binds the volume keys (Wayland), bind them to\n"
    "kesh-volume-ctl up|down|mute [--fine]; see kesh-volume-ctl --help.\n";

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    const std::string_view arg = argv[1];
    if (arg == "--check-update") return kesh::runCommandLineCheck(kesh::builtInUpdateSettings());
    if (arg == "--version") {
      print("kesh-volume " + std::string(kesh::UpdateClient::currentVersion) + "\n");
      return 0;
    }
    if (arg == "--help") {
      print(kUsage);
      return 0;
    }
  }
  return kesh::runApplication(std::vector<std::string>(argv, argv + argc));
}
