/*
 * Puts the two ports of DesktopFiles on the real file system and on GKeyFile, then runs its update
 * and removal with them. Both runs build the store, the key-file object and a short-lived
 * DesktopFiles as locals, so nothing is kept between calls. GLib's errors, errno codes and
 * std::error_code all become a DesktopFilesError message, and an absent file is an ordinary result
 * rather than an error.
 */
#include "login/glib_desktop_files.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "desktop/glib_installation.h"
#include "desktop/glib_key_file_io.h"
#include "desktop/gobject_ptr.h"

namespace kesh {

namespace fs = std::filesystem;

namespace {

using desktop::GCharPtr;
using desktop::GErrorPtr;
using desktop::GKeyFilePtr;

DesktopFilesError fileError(const fs::path& file, const std::string& what) {
  // A path may hold bytes that are not UTF-8; the display name is always valid UTF-8, so the
  // message can be shown, though it may not spell the path exactly.
  GCharPtr shown(g_filename_display_name(file.c_str()));
  return {std::string(shown.get()) + ": " + what};
}

DesktopFilesError errnoError(const fs::path& file, int code) {
  return fileError(file, g_strerror(code));
}

// g_get_user_data_dir(), but for a relative $XDG_DATA_HOME, which the XDG
// rules say to ignore (as the scene folder does).
fs::path dataHome() {
  // With XDG_DATA_HOME set to "data", for example, the result is .local/share under the home
  // folder, not a folder that depends on where the program was started.
  const fs::path folder = g_get_user_data_dir();
  if (folder.is_absolute()) return folder;
  return desktop::homeFolder() / ".local" / "share";
}

}  // namespace

Expected<std::optional<std::string>, DesktopFilesError> GLibDesktopFileStore::read(
    const fs::path& file) const {
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  // This test must come before the one on ec, which is set for a missing file too; the other way
  // round, each file not yet written would count as a failure. A link whose target is gone also
  // ends here.
  if (status.type() == fs::file_type::not_found) return std::optional<std::string>();
  if (ec) return unexpected(fileError(file, ec.message()));
  // A folder or a pipe at the path is not read (a pipe would block).
  if (status.type() != fs::file_type::regular) return unexpected(fileError(file, "not a file"));
  // The limit is 1048576 bytes, and a file of exactly that size is still read.
  if (fs::file_size(file, ec) > kMaxBytes) return unexpected(fileError(file, "too large"));
  gchar* raw = nullptr;
  gsize length = 0;
  GError* rawError = nullptr;
  if (!g_file_get_contents(file.c_str(), &raw, &length, &rawError)) {
    GErrorPtr error(rawError);
    // The file can vanish between the status check and this read, which then gives the same answer
    // as if it had never been there.
    if (g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT))
      return std::optional<std::string>();
    return unexpected(DesktopFilesError{error->message});
  }
  GCharPtr contents(raw);
  return std::optional<std::string>(std::string(contents.get(), length));
}

Expected<void, DesktopFilesError> GLibDesktopFileStore::write(const fs::path& file,
                                                              std::string_view bytes) {
  // The XDG rules ask for 0700 on a data folder that has to be made.
  const fs::path folder = file.parent_path();
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return unexpected(errnoError(folder, errno));
  GError* raw = nullptr;
  // The length is passed because a string_view need not end in a zero byte.
  if (!g_file_set_contents(file.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), &raw)) {
    GErrorPtr error(raw);
    return unexpected(DesktopFilesError{error->message});
  }
  return {};
}

Expected<void, DesktopFilesError> GLibDesktopFileStore::remove(const fs::path& file) {
  // errno is read at once, before another call can change it.
  if (g_unlink(file.c_str()) != 0 && errno != ENOENT) return unexpected(errnoError(file, errno));
  return {};
}

std::optional<std::string> GLibKeyFileText::value(std::string_view text, std::string_view group,
                                                  std::string_view key) const {
  GKeyFilePtr keyFile(g_key_file_new());
  // The flags matter little here: the parsed file is only asked for one key and then dropped.
  if (!g_key_file_load_from_data(keyFile.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr))
    return std::nullopt;
  // GLib undoes the key file's escaping here, so a stored "\\$" comes back as "\$". The copies
  // into std::string supply the terminating zero that GLib needs.
  GCharPtr found(g_key_file_get_string(keyFile.get(), std::string(group).c_str(),
                                       std::string(key).c_str(), nullptr));
  if (!found) return std::nullopt;
  return std::string(found.get());
}

Expected<std::string, DesktopFilesError> GLibKeyFileText::withValues(
    std::string_view text, std::string_view group,
    const std::vector<std::pair<std::string, std::string>>& values) const {
  GKeyFilePtr keyFile(g_key_file_new());
  // With empty text the key file starts blank, and setting the first value below creates the
  // group.
  if (!text.empty()) {
    GError* raw = nullptr;
    // Without these flags the comments, and the translated names for languages other than the
    // user's, would be lost when the text is written out again.
    if (!g_key_file_load_from_data(
            keyFile.get(), text.data(), text.size(),
            GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), &raw)) {
      GErrorPtr error(raw);
      return unexpected(DesktopFilesError{error->message});
    }
  }
  const std::string groupName(group);
  for (const auto& [key, value] : values) {
    // Desktop entries and service files are UTF-8 text: a path that is not
    // cannot be named in one.
    if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
      GCharPtr shown(g_filename_display_name(value.c_str()));
      return unexpected(DesktopFilesError{std::string(shown.get()) + ": not UTF-8"});
    }
    // Replaces a key that exists and adds one that does not. GLib adds the file's own escaping: an
    // Exec argument quoted as "/opt/a\$b" is stored with two backslashes, so callers must not
    // escape for it themselves.
    g_key_file_set_string(keyFile.get(), groupName.c_str(), key.c_str(), value.c_str());
  }
  gsize length = 0;
  GCharPtr data(g_key_file_to_data(keyFile.get(), &length, nullptr));
  return std::string(data.get(), length);
}

void updateDesktopFiles(const std::function<void(const std::string&)>& report) {
  auto installation = thisInstallation();
  if (!installation) {
    if (report) report("desktop files not written: " + installation.error());
    return;
  }
  GLibDesktopFileStore store;
  GLibKeyFileText text;
  const auto outcome = DesktopFiles(*installation, dataHome(), store, text).update();
  // The update has already run by now; without a callback only the telling is skipped. Files that
  // belong to someone else are not reported.
  if (!report) return;
  for (const auto& error : outcome.errors) report("desktop file not written: " + error.message);
}

int removeDesktopFilesCommand() {
  // Which installation runs does not matter: every marked file goes.
  Installation any;
  // If the installation cannot be found, the default one serves: removal builds its target paths
  // from the data folder and goes by the mark, not by the prefix.
  if (auto installation = thisInstallation()) any = *installation;
  GLibDesktopFileStore store;
  GLibKeyFileText text;
  const auto outcome = DesktopFiles(any, dataHome(), store, text).remove();
  for (const auto& file : outcome.changed) {
    GCharPtr shown(g_filename_display_name(file.c_str()));
    std::printf("removed %s\n", shown.get());
  }
  for (const auto& file : outcome.foreign) {
    GCharPtr shown(g_filename_display_name(file.c_str()));
    std::printf("left %s: not written by kesh-volume\n", shown.get());
  }
  for (const auto& error : outcome.errors)
    std::fprintf(stderr, "kesh-volume: cannot remove %s\n", error.message.c_str());
  // Files left in place because they lack the mark do not count as a failure.
  return outcome.errors.empty() ? 0 : 1;
}

}  // namespace kesh
