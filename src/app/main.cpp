// kesh-volume: the command-line update check, or the application.
#include <string>
#include <string_view>
#include <vector>

#include "app/gtk_application.h"
#include "update/command_line_check.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--check-update")
    return kesh::runCommandLineCheck(kesh::builtInUpdateSettings());
  return kesh::runApplication(std::vector<std::string>(argv, argv + argc));
}
