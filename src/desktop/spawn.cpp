#include "desktop/spawn.h"

#include <glib.h>

#include "desktop/gobject_ptr.h"

namespace kesh::desktop {

bool programInstalled(const std::string& program) {
  return GCharPtr(g_find_program_in_path(program.c_str())) != nullptr;
}

bool spawnDetached(const std::vector<std::string>& command) {
  if (command.empty()) return false;
  std::vector<std::string> args = command;
  std::vector<gchar*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an
  // intermediate child that it reaps at once.
  GError* raw = nullptr;
  const bool ok = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                nullptr, nullptr, &raw);
  GErrorPtr error(raw);
  if (!ok) g_warning("cannot start %s: %s", command.front().c_str(), error->message);
  return ok;
}

}  // namespace kesh::desktop
