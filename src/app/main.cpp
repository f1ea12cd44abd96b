// kesh-volume: the command-line update check, the version and usage texts, or
// the application. Only the exact single arguments below are answered here;
// any other argument list starts the application as before.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/gtk_application.h"
#include "login/glib_desktop_files.h"
#include "update/command_line_check.h"
#include "update/gio_archive_installer.h"
#include "update/update_client.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: kesh-volume [--login] [--preview]\n"
    "       kesh-volume --check-update | --remove-desktop-files | --version | --help\n"
    "Takes over the volume keys for the desktop session and shows its own HUD.\n"
    "  --check-update  check for a newer release once: prints one line of JSON\n"
    "                  (exit status 0) or \"Update check failed\" (exit status 2)\n"
    "  --login         start quietly, as at login: the tray item only\n"
    "  --preview       show the HUD as soon as its page is ready\n"
    "  --remove-desktop-files\n"
    "                  remove the desktop entry, icons and D-Bus service file that\n"
    "                  a start from an unpacked archive wrote to the data folder\n"
    "  --version       print the version and exit\n"
    "  --help          print this help and exit\n"
    "Where the compositor binds the volume keys (Wayland), bind them to\n"
    "kesh-volume-ctl up|down|mute [--fine]; see kesh-volume-ctl --help.\n";

// Writes `text` to the standard output: the exit status, 0 or (when the
// output cannot take it, a full disk or a closed reader) 1 with a message.
int print(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
    return 0;
  std::fprintf(stderr, "kesh-volume: cannot write to standard output: %s\n", std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Run by the program itself while an update replaces it; not for people.
  if (argc >= 2 && std::string_view(argv[1]) == "--finish-update")
    return kesh::runUpdateGuard(argc, argv);
  if (argc == 2) {
    const std::string_view arg = argv[1];
    if (arg == "--check-update") return kesh::runCommandLineCheck(kesh::builtInUpdateSettings());
    if (arg == "--remove-desktop-files") return kesh::removeDesktopFilesCommand();
    if (arg == "--version")
      return print("kesh-volume " + std::string(kesh::UpdateClient::currentVersion) + "\n");
    if (arg == "--help") return print(kUsage);
  }
  return kesh::runApplication(std::vector<std::string>(argv, argv + argc));
}
