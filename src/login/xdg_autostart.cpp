/*
 * Turns one login-startup setting into a desktop entry on disk and reads it back as a status.
 * Nothing is cached: a query parses the files anew, the user's folder first and then the
 * configured system folders in order, and the first file present decides. Registering and
 * unregistering share one path, in which an entry is built in memory, its folder is created and
 * the file is written whole. Both build the entry before writing it, so a program path that cannot
 * be expressed ends the call with an error and no new file. GLib and errno failures are both
 * turned into LoginError values.
 */
#include "login/xdg_autostart.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "desktop/glib_key_file_io.h"
#include "desktop/gobject_ptr.h"
#include "desktop/xdg_config.h"
#include "login/desktop_exec.h"

namespace kesh {

namespace {

using desktop::GCharPtr;
using desktop::GErrorPtr;
using desktop::GKeyFilePtr;
using desktop::KeyFileRead;

constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;
constexpr const char* kGnomeEnabledKey = "X-GNOME-Autostart-enabled";
constexpr const char* kName = "柯什音量";
constexpr const char* kEnglishName = "Kesh Volume";

// The user's folder and the system folders are searched for this same name; the override between
// them rests on that match.
std::string fileName(AutostartEntry entry) {
  return std::string(entry == AutostartEntry::main ? XdgAutostart::kMainId
                                                   : XdgAutostart::kLauncherId) +
         ".desktop";
}

// A missing key and a value that is not a boolean both set the error, so both give `fallback`. A
// key present as false is thus told apart from one that is absent.
bool readBoolean(GKeyFile* keyFile, const char* key, bool fallback) {
  GError* raw = nullptr;
  const gboolean value = g_key_file_get_boolean(keyFile, kGroup, key, &raw);
  GErrorPtr error(raw);
  return error ? fallback : value != FALSE;
}

// The status one file gives, or nothing when there is no file.
std::optional<AutostartStatus> fileStatus(const std::filesystem::path& file) {
  const KeyFileRead read = desktop::readKeyFile(file);
  if (read.outcome == KeyFileRead::Outcome::absent) return std::nullopt;
  if (read.outcome == KeyFileRead::Outcome::unreadable) return AutostartStatus::notFound;
  GKeyFile* keyFile = read.keyFile.get();
  GCharPtr type(g_key_file_get_string(keyFile, kGroup, G_KEY_FILE_DESKTOP_KEY_TYPE, nullptr));
  // `type` is null when the key is missing, so that test must come before the comparison.
  if (!type || std::string_view(type.get()) != G_KEY_FILE_DESKTOP_TYPE_APPLICATION ||
      !g_key_file_has_key(keyFile, kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr)) {
    return AutostartStatus::notFound;
  }
  const bool hidden = readBoolean(keyFile, G_KEY_FILE_DESKTOP_KEY_HIDDEN, false);
  // Must precede the general hidden test. Hidden=true with the marker is this class's own work and
  // reads as not registered; Hidden=true alone is the user's switch and reads as requiring
  // approval.
  if (hidden && readBoolean(keyFile, XdgAutostart::kHidingKey, false)) {
    return AutostartStatus::notRegistered;
  }
  if (hidden || !readBoolean(keyFile, kGnomeEnabledKey, true)) {
    return AutostartStatus::requiresApproval;
  }
  return AutostartStatus::enabled;
}

// An entry awaiting approval counts too, since it is still registered. An empty optional compares
// unequal to both values and gives false.
bool isLive(std::optional<AutostartStatus> status) {
  return status == AutostartStatus::enabled || status == AutostartStatus::requiresApproval;
}

// Uses GLib's file error domain and codes, so a failed mkdir, unlink or move looks to the caller
// like a failed g_file_set_contents.
LoginError errnoError(int code, const std::filesystem::path& path) {
  return {g_quark_to_string(G_FILE_ERROR), static_cast<int>(g_file_error_from_errno(code)),
          path.string() + ": " + g_strerror(code)};
}

LoginError fromGError(const GError& error) {
  return {g_quark_to_string(error.domain), error.code, error.message};
}

// A desktop entry is UTF-8 text, so a path that is not UTF-8 cannot be named
// in one. GLib's converter gives the system's words for that.
Expected<std::string, LoginError> utf8Path(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) return bytes;
  GError* raw = nullptr;
  // Converting UTF-8 to itself changes nothing; it is run for the error message it yields on the
  // bad bytes.
  GCharPtr converted(g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", "UTF-8",
                               nullptr, nullptr, &raw));
  GErrorPtr error(raw);
  // The raw bytes would make the message invalid text as well, so it carries the display form of
  // the name.
  GCharPtr shown(g_filename_display_name(bytes.c_str()));
  return unexpected(
      LoginError{g_quark_to_string(G_CONVERT_ERROR), G_CONVERT_ERROR_ILLEGAL_SEQUENCE,
                 std::string(shown.get()) + ": " + (error ? error->message : "not UTF-8")});
}

Expected<GKeyFilePtr, LoginError> makeEntry(const std::filesystem::path& program,
                                            const char* extraArgument) {
  auto path = utf8Path(program);
  if (!path) return unexpected(path.error());
  std::string exec = quoteExecArgument(*path);
  // Appended after quoting, so that it stays a separate argument. It is not quoted itself and must
  // need no quoting, as "--login" does not.
  if (extraArgument != nullptr) exec += std::string(" ") + extraArgument;

  GKeyFilePtr keyFile(g_key_file_new());
  GKeyFile* k = keyFile.get();
  g_key_file_set_string(k, kGroup, G_KEY_FILE_DESKTOP_KEY_TYPE,
                        G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
  g_key_file_set_string(k, kGroup, G_KEY_FILE_DESKTOP_KEY_NAME, kName);
  // Locales such as en_US fall back to the "en" name; those without a match show the plain Name.
  g_key_file_set_locale_string(k, kGroup, G_KEY_FILE_DESKTOP_KEY_NAME, "en", kEnglishName);
  g_key_file_set_string(k, kGroup, G_KEY_FILE_DESKTOP_KEY_ICON, XdgAutostart::kMainId);
  g_key_file_set_string(k, kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, exec.c_str());
  g_key_file_set_boolean(k, kGroup, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
  return keyFile;
}

Expected<void, LoginError> writeEntry(const std::filesystem::path& file, GKeyFile* keyFile) {
  const std::filesystem::path folder = file.parent_path();
  // The mode applies only to folders created here; an existing folder keeps its own and is no
  // error.
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    return unexpected(errnoError(errno, folder));
  }
  gsize length = 0;
  GCharPtr data(g_key_file_to_data(keyFile, &length, nullptr));
  GError* raw = nullptr;
  // Writes a temporary file and renames it over the target, so a failed write leaves the earlier
  // entry whole. A symbolic link at `file` is itself replaced, not the file it points to.
  if (!g_file_set_contents(file.c_str(), data.get(), static_cast<gssize>(length), &raw)) {
    GErrorPtr error(raw);
    return unexpected(fromGError(*error));
  }
  return {};
}

// Something at `file` that the status does not take for an application's
// entry (junk, a hand-written entry with a mistake, another type, a FIFO, a
// dangling link): not the program's to overwrite.
bool holdsForeignFile(const std::filesystem::path& file) {
  struct stat st {};
  // lstat rather than stat, so that a dangling link counts as something present.
  if (::lstat(file.c_str(), &st) != 0) return false;
  const auto status = fileStatus(file);
  return !status || *status == AutostartStatus::notFound;
}

// Two calls, because g_file_test with combined flags succeeds when any one of them holds. A folder
// usually has execute permission, so that test alone would accept it.
bool isInstalledProgram(const std::filesystem::path& file) {
  return g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR) &&
         g_file_test(file.c_str(), G_FILE_TEST_IS_EXECUTABLE);
}

}  // namespace

// Normalising is purely textual: "/opt/x/../kesh" becomes "/opt/kesh" without consulting the disk
// or resolving links.
XdgAutostart::XdgAutostart(std::filesystem::path installationPrefix, Folders folders)
    : prefix_(std::move(installationPrefix).lexically_normal()), folders_(std::move(folders)) {}

XdgAutostart::Folders XdgAutostart::foldersFromEnvironment() {
  return {xdg::configHome(g_getenv("XDG_CONFIG_HOME"), desktop::homeFolder()),
          xdg::configDirs(g_getenv("XDG_CONFIG_DIRS"))};
}

std::filesystem::path XdgAutostart::userEntry(AutostartEntry entry) const {
  return folders_.configHome / "autostart" / fileName(entry);
}

std::filesystem::path XdgAutostart::program() const { return prefix_ / "bin" / "kesh-volume"; }

std::filesystem::path XdgAutostart::launcher() const {
  return prefix_ / "libexec" / "kesh-volume" / "LoginItems" / "kesh-volume-launcher";
}

AutostartStatus XdgAutostart::status(AutostartEntry entry) const {
  // A user file that is present but not a valid entry also ends the search, with notFound, even if
  // a system folder holds a good one.
  if (auto own = fileStatus(userEntry(entry))) return *own;
  for (const auto& dir : folders_.configDirs) {
    if (auto shared = fileStatus(dir / "autostart" / fileName(entry))) return *shared;
  }
  return AutostartStatus::notRegistered;
}

Expected<void, LoginError> XdgAutostart::registerEntry(AutostartEntry entry) {
  const bool own = entry == AutostartEntry::main;
  if (!own && !isInstalledProgram(launcher())) return unexpected(launcherNotInstalledError());
  auto keyFile = own ? makeEntry(program(), "--login") : makeEntry(launcher(), nullptr);
  if (!keyFile) return unexpected(keyFile.error());
  // The key file is new, so Hidden and the hiding marker from an earlier unregistering do not
  // survive, and neither do edits made to the old entry.
  g_key_file_set_boolean(keyFile->get(), kGroup, kGnomeEnabledKey, TRUE);
  const std::filesystem::path file = userEntry(entry);
  // Kept beside ours under a name the session does not read as an entry.
  if (holdsForeignFile(file)) {
    // If the move fails, nothing is written and the foreign file stays where it was.
    if (auto moved = desktop::moveAside(file, "foreign"); !moved) {
      return unexpected(errnoError(moved.error(), file));
    }
  }
  return writeEntry(file, keyFile->get());
}

Expected<void, LoginError> XdgAutostart::unregisterEntry(AutostartEntry entry) {
  const std::filesystem::path file = userEntry(entry);
  if (g_unlink(file.c_str()) != 0 && errno != ENOENT) return unexpected(errnoError(errno, file));
  // Asked only after the unlink: before it, the user's own entry would answer and mask what the
  // system folders hold.
  if (!isLive(status(entry))) return {};
  // Only a system-wide entry is left, and it would still start the program:
  // by the XDG rules a hidden user entry of the same name switches it off.
  auto keyFile = entry == AutostartEntry::main ? makeEntry(program(), "--login")
                                               : makeEntry(launcher(), nullptr);
  if (!keyFile) return unexpected(keyFile.error());
  g_key_file_set_boolean(keyFile->get(), kGroup, G_KEY_FILE_DESKTOP_KEY_HIDDEN, TRUE);
  // Without this marker the next status call would report requiresApproval instead of
  // notRegistered.
  g_key_file_set_boolean(keyFile->get(), kGroup, kHidingKey, TRUE);
  return writeEntry(file, keyFile->get());
}

// Reduces the result to success or failure; a caller that needs the reason must call registerEntry
// or unregisterEntry.
bool XdgAutostart::setLauncherEnabled(bool enabled) {
  if (enabled) return registerEntry(AutostartEntry::launcher).has_value();
  return unregisterEntry(AutostartEntry::launcher).has_value();
}

// The environment is read once, here; later changes to the variables do not reach the returned
// object.
std::unique_ptr<AutostartEntries> makeXdgAutostart(std::filesystem::path installationPrefix) {
  return std::make_unique<XdgAutostart>(std::move(installationPrefix),
                                        XdgAutostart::foldersFromEnvironment());
}

}  // namespace kesh
