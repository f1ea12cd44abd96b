#include "desktop/glib_key_file_defaults.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "desktop/glib_key_file_io.h"
#include "desktop/xdg_config.h"

namespace kesh {

namespace {

using desktop::GCharPtr;
using desktop::GErrorPtr;
using desktop::GKeyFilePtr;
using desktop::KeyFileRead;

// A new settings file: readable and writable as the umask allows, as an
// editor would make it.
constexpr int kNewFileMode = 0666;

DefaultsError errnoError(int code, const std::filesystem::path& path) {
  return {g_quark_to_string(G_FILE_ERROR), static_cast<int>(g_file_error_from_errno(code)),
          path.string() + ": " + g_strerror(code)};
}

DefaultsError fromGError(const GError& error) {
  return {g_quark_to_string(error.domain), error.code, error.message};
}

bool isLink(const std::filesystem::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A settings file that a link at the path leads to and that may be written
// through it: a regular file of this user's that already holds our group. A
// device, a FIFO, someone else's file or a document that merely happens to
// be linked there is nothing to replace, least of all when run as root.
struct LinkedSettings {
  std::filesystem::path target;
  int mode = kNewFileMode;
  GKeyFilePtr keyFile;
};

std::optional<LinkedSettings> linkedSettings(const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(link, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  KeyFileRead read = desktop::readKeyFile(target);
  if (read.outcome != KeyFileRead::Outcome::loaded ||
      !g_key_file_has_group(read.keyFile.get(), GLibKeyFileDefaults::kGroup)) {
    return std::nullopt;
  }
  return LinkedSettings{std::move(target), static_cast<int>(st.st_mode & 07777),
                        std::move(read.keyFile)};
}

// Atomic: a temporary file in the same folder, renamed over `file`, so a link
// that led here stays a link.
Expected<void, DefaultsError> save(const std::filesystem::path& file, GKeyFile* keyFile, int mode) {
  gsize length = 0;
  GCharPtr data(g_key_file_to_data(keyFile, &length, nullptr));
  GError* raw = nullptr;
  if (!g_file_set_contents_full(
          file.c_str(), data.get(), static_cast<gssize>(length),
          static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                             G_FILE_SET_CONTENTS_ONLY_EXISTING),
          mode, &raw)) {
    GErrorPtr error(raw);
    return unexpected(fromGError(*error));
  }
  return {};
}

}  // namespace

GLibKeyFileDefaults::GLibKeyFileDefaults(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path GLibKeyFileDefaults::defaultPath() {
  return xdg::configHome(g_getenv("XDG_CONFIG_HOME"), desktop::homeFolder()) / "kesh-volume" /
         "defaults.ini";
}

template <class Read>
auto GLibKeyFileDefaults::withValues(Read&& read) const {
  if (memory_) return read(memory_.get());
  const KeyFileRead stored = desktop::readKeyFile(file_);
  return read(stored.keyFile.get());
}

template <class Change>
Expected<void, DefaultsError> GLibKeyFileDefaults::change(Change&& apply) {
  if (memory_) {
    apply(memory_.get());
    return {};
  }

  if (isLink(file_)) {
    if (auto linked = linkedSettings(file_)) {
      if (!apply(linked->keyFile.get())) return {};
      return save(linked->target, linked->keyFile.get(), linked->mode);
    }
    // What the link leads to is read only if it is a regular file; the values
    // go on from there, in memory.
    KeyFileRead stored = desktop::readKeyFile(file_);
    if (!apply(stored.keyFile.get())) return {};
    memory_ = std::move(stored.keyFile);
    g_warning(
        "%s is a link to something other than a settings file of this user's; it is left "
        "alone, and changed settings are kept for this run only",
        file_.c_str());
    return {};
  }

  KeyFileRead stored = desktop::readKeyFile(file_);
  if (!apply(stored.keyFile.get())) return {};
  const std::filesystem::path folder = file_.parent_path();
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    return unexpected(errnoError(errno, folder));
  }
  if (stored.outcome == KeyFileRead::Outcome::unreadable) {
    if (auto moved = desktop::moveAside(file_, "unreadable"); !moved) {
      return unexpected(errnoError(moved.error(), file_));
    }
  }
  return save(file_, stored.keyFile.get(), kNewFileMode);
}

bool GLibKeyFileDefaults::readFlag(std::string_view key) const {
  return withValues([&](GKeyFile* keyFile) {
    GError* raw = nullptr;
    const gboolean value = g_key_file_get_boolean(keyFile, kGroup, std::string(key).c_str(), &raw);
    GErrorPtr error(raw);
    return !error && value;
  });
}

Expected<void, DefaultsError> GLibKeyFileDefaults::writeFlag(std::string_view key, bool value) {
  return change([&](GKeyFile* keyFile) {
    g_key_file_set_boolean(keyFile, kGroup, std::string(key).c_str(), value);
    return true;
  });
}

std::optional<std::int64_t> GLibKeyFileDefaults::readInteger(std::string_view key) const {
  return withValues([&](GKeyFile* keyFile) -> std::optional<std::int64_t> {
    GError* raw = nullptr;
    const gint64 value = g_key_file_get_int64(keyFile, kGroup, std::string(key).c_str(), &raw);
    GErrorPtr error(raw);
    if (error) return std::nullopt;
    return value;
  });
}

Expected<void, DefaultsError> GLibKeyFileDefaults::writeInteger(std::string_view key,
                                                                std::int64_t value) {
  return change([&](GKeyFile* keyFile) {
    g_key_file_set_int64(keyFile, kGroup, std::string(key).c_str(), value);
    return true;
  });
}

std::optional<double> GLibKeyFileDefaults::readSeconds(std::string_view key) const {
  return withValues([&](GKeyFile* keyFile) -> std::optional<double> {
    GError* raw = nullptr;
    const gdouble value = g_key_file_get_double(keyFile, kGroup, std::string(key).c_str(), &raw);
    GErrorPtr error(raw);
    if (error) return std::nullopt;
    return value;
  });
}

Expected<void, DefaultsError> GLibKeyFileDefaults::writeSeconds(std::string_view key,
                                                                double value) {
  // g_key_file_set_double writes 17 significant digits, which read back as
  // the same double.
  return change([&](GKeyFile* keyFile) {
    g_key_file_set_double(keyFile, kGroup, std::string(key).c_str(), value);
    return true;
  });
}

std::optional<std::string> GLibKeyFileDefaults::readText(std::string_view key) const {
  return withValues([&](GKeyFile* keyFile) -> std::optional<std::string> {
    GError* raw = nullptr;
    // The key file's own escapes carry newlines and backslashes.
    GCharPtr value(g_key_file_get_string(keyFile, kGroup, std::string(key).c_str(), &raw));
    GErrorPtr error(raw);
    if (error || !value) return std::nullopt;
    return std::string(value.get());
  });
}

Expected<void, DefaultsError> GLibKeyFileDefaults::writeText(std::string_view key,
                                                             std::string_view value) {
  return change([&](GKeyFile* keyFile) {
    g_key_file_set_string(keyFile, kGroup, std::string(key).c_str(), std::string(value).c_str());
    return true;
  });
}

Expected<void, DefaultsError> GLibKeyFileDefaults::remove(std::string_view key) {
  const std::string name(key);
  // Nothing to remove leaves the file (or its absence) as it is.
  return change([&](GKeyFile* keyFile) {
    return g_key_file_remove_key(keyFile, kGroup, name.c_str(), nullptr) != FALSE;
  });
}

std::unique_ptr<Defaults> makeGLibKeyFileDefaults() {
  return std::make_unique<GLibKeyFileDefaults>(GLibKeyFileDefaults::defaultPath());
}

}  // namespace kesh
