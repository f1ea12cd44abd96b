/*
 * Loads the file once, then tests it key by key; the first failed test answers false, and GLib's
 * error details are dropped. Owning pointers hold the strings GLib allocates, so each early return
 * frees them.
 */
#include "launcher/glib_desktop_entry.h"

#include <glib.h>

#include <memory>
#include <string_view>

#include "desktop/glib_key_file_io.h"
#include "desktop/gobject_ptr.h"

namespace kesh::launcher {

namespace {

using desktop::GCharPtr;

struct StrvDeleter {
  void operator()(gchar** v) const { g_strfreev(v); }
};

// Null when the key is missing or its value cannot be decoded, so test the pointer before reading
// it.
GCharPtr stringKey(GKeyFile* file, const char* key) {
  return GCharPtr(g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, key, nullptr));
}

}  // namespace

bool GlibDesktopEntryReader::isApplicationEntry(const std::filesystem::path& entry) const {
  // Bounded, and never waiting on a FIFO or opening a device put in its place.
  const desktop::KeyFileRead read = desktop::readKeyFile(entry);
  if (read.outcome != desktop::KeyFileRead::Outcome::loaded) return false;
  GKeyFile* const loaded = read.keyFile.get();
  GCharPtr start(g_key_file_get_start_group(loaded));
  // A file without groups gives null, which string_view must not be built from.
  if (!start || std::string_view(start.get()) != G_KEY_FILE_DESKTOP_GROUP) return false;

  GCharPtr type = stringKey(loaded, G_KEY_FILE_DESKTOP_KEY_TYPE);
  if (!type || std::string_view(type.get()) != G_KEY_FILE_DESKTOP_TYPE_APPLICATION) return false;
  GCharPtr name = stringKey(loaded, G_KEY_FILE_DESKTOP_KEY_NAME);
  if (!name || !*name) return false;
  // Hidden=true is how the Desktop Entry Specification marks an entry deleted.
  if (g_key_file_get_boolean(loaded, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_HIDDEN,
                             nullptr))
    return false;

  GCharPtr exec = stringKey(loaded, G_KEY_FILE_DESKTOP_KEY_EXEC);
  if (!exec) return false;
  gchar** argv = nullptr;
  // Only the syntax counts: an unclosed quote or a blank Exec fails, while the program it names is
  // not looked up.
  if (!g_shell_parse_argv(exec.get(), nullptr, &argv, nullptr)) return false;
  std::unique_ptr<gchar*, StrvDeleter> owned(argv);
  return true;
}

}  // namespace kesh::launcher
