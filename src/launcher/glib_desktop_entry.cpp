#include "launcher/glib_desktop_entry.h"

#include <glib.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>

#include "desktop/gobject_ptr.h"

namespace kesh::launcher {

namespace {

using desktop::GCharPtr;

// Far above any real entry; keeps the read bounded.
constexpr std::uintmax_t kMaxEntryBytes = 1 << 20;

struct StrvDeleter {
  void operator()(gchar** v) const { g_strfreev(v); }
};

GCharPtr stringKey(GKeyFile* file, const char* key) {
  return GCharPtr(g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, key, nullptr));
}

}  // namespace

bool GlibDesktopEntryReader::isApplicationEntry(const std::filesystem::path& entry) const {
  std::error_code ec;
  const auto size = std::filesystem::file_size(entry, ec);
  if (ec || size > kMaxEntryBytes) return false;

  desktop::GKeyFilePtr file(g_key_file_new());
  if (!g_key_file_load_from_file(file.get(), entry.c_str(), G_KEY_FILE_NONE, nullptr)) return false;
  GCharPtr start(g_key_file_get_start_group(file.get()));
  if (!start || std::string_view(start.get()) != G_KEY_FILE_DESKTOP_GROUP) return false;

  GCharPtr type = stringKey(file.get(), G_KEY_FILE_DESKTOP_KEY_TYPE);
  if (!type || std::string_view(type.get()) != G_KEY_FILE_DESKTOP_TYPE_APPLICATION) return false;
  GCharPtr name = stringKey(file.get(), G_KEY_FILE_DESKTOP_KEY_NAME);
  if (!name || !*name) return false;
  // Hidden=true is how the Desktop Entry Specification marks an entry deleted.
  if (g_key_file_get_boolean(file.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_HIDDEN,
                             nullptr))
    return false;

  GCharPtr exec = stringKey(file.get(), G_KEY_FILE_DESKTOP_KEY_EXEC);
  if (!exec) return false;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(exec.get(), nullptr, &argv, nullptr)) return false;
  std::unique_ptr<gchar*, StrvDeleter> owned(argv);
  return true;
}

}  // namespace kesh::launcher
