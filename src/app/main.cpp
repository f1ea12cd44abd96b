// kesh-volume: the command-line update check, or the application.
#include <cstdio>
#include <string_view>

#include "update/command_line_check.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--check-update")
    return kesh::runCommandLineCheck(kesh::builtInUpdateSettings());
  std::fputs("kesh-volume: the application cannot start yet\n", stderr);
  return 1;
}
