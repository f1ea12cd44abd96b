// A tray host's process as the tray item sees it: a connection of its own on
// the session bus, and a kernel process name (comm) of the test's choosing.
// Started by TestTrayHost::callerNamed as
//   tray_host_caller <process name> <item bus name> <item path>
// It says "ok" once connected, then reads one command a line and answers each
// with "ok" or "error <message>":
//   scroll <delta> <orientation>   calls Scroll on the item and waits for the answer
//   rename <process name>          takes another process name
// It ends at the end of its input.
#include <gio/gio.h>
#include <sys/prctl.h>

#include <iostream>
#include <sstream>
#include <string>

namespace {

bool rename(const std::string& name) { return prctl(PR_SET_NAME, name.c_str(), 0, 0, 0) == 0; }

std::string scroll(GDBusConnection* bus, const char* item, const char* path, int delta,
                   const std::string& orientation) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, item, path, "org.kde.StatusNotifierItem", "Scroll",
                                  g_variant_new("(is)", delta, orientation.c_str()), nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  if (!reply) {
    std::string message = "error " + std::string(error->message);
    g_error_free(error);
    return message;
  }
  g_variant_unref(reply);
  return "ok";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cout << "error usage: tray_host_caller NAME ITEM PATH" << std::endl;
    return 2;
  }
  if (!rename(argv[1])) {
    std::cout << "error cannot take the name " << argv[1] << std::endl;
    return 1;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::cout << "error " << error->message << std::endl;
    g_error_free(error);
    return 1;
  }
  std::cout << "ok" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "scroll") {
      int delta = 0;
      std::string orientation;
      if (in >> delta >> orientation)
        std::cout << scroll(bus, argv[2], argv[3], delta, orientation) << std::endl;
      else
        std::cout << "error bad scroll: " << line << std::endl;
    } else if (command == "rename") {
      std::string name;
      in >> name;
      std::cout << (rename(name) ? "ok" : "error cannot rename") << std::endl;
    } else {
      std::cout << "error unknown command: " << line << std::endl;
    }
  }
  g_object_unref(bus);
  return 0;
}
