#include "desktop/glib_key_file_defaults.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

#include "desktop/glib_key_file_io.h"
#include "desktop/gobject_ptr.h"
#include "desktop/xdg_config.h"

namespace kesh {

namespace {

using desktop::GCharPtr;
using desktop::GErrorPtr;
using desktop::GKeyFilePtr;

constexpr int kMaxAsideNames = 1000;

DefaultsError errnoError(int code, const std::filesystem::path& path) {
  return {g_quark_to_string(G_FILE_ERROR), static_cast<int>(g_file_error_from_errno(code)),
          path.string() + ": " + g_strerror(code)};
}

DefaultsError fromGError(const GError& error) {
  return {g_quark_to_string(error.domain), error.code, error.message};
}

struct Loaded {
  GKeyFilePtr keyFile;
  // Something is at the path that is not a key file: it is moved aside before
  // the first write.
  bool unreadable = false;
};

Loaded load(const std::filesystem::path& file) {
  auto read = desktop::readKeyFile(file);
  return {std::move(read.keyFile), read.outcome == desktop::KeyFileRead::Outcome::unreadable};
}

// The file to read and replace: the target of a link at the path, so that a
// settings file kept elsewhere and linked here stays where it is.
std::filesystem::path resolved(const std::filesystem::path& file) {
  std::error_code ec;
  auto target = std::filesystem::canonical(file, ec);
  return ec ? file : target;
}

std::string utcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// Renames `from` to `to` unless something is at `to` (EEXIST then).
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: check first, accepting the small race.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Expected<void, DefaultsError> moveAside(const std::filesystem::path& file) {
  const std::string base = file.string() + ".unreadable-" + utcStamp();
  for (int n = 1; n <= kMaxAsideNames; ++n) {
    const std::filesystem::path aside = n == 1 ? base : base + "-" + std::to_string(n);
    const int error = renameNoReplace(file, aside);
    if (error == 0 || error == ENOENT) return {};
    if (error != EEXIST) return unexpected(errnoError(error, file));
  }
  return unexpected(errnoError(EEXIST, base));
}

Expected<void, DefaultsError> save(const std::filesystem::path& file, const Loaded& loaded) {
  const std::filesystem::path folder = file.parent_path();
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    return unexpected(errnoError(errno, folder));
  }
  if (loaded.unreadable) {
    if (auto moved = moveAside(file); !moved) return moved;
  }
  gsize length = 0;
  GCharPtr data(g_key_file_to_data(loaded.keyFile.get(), &length, nullptr));
  GError* raw = nullptr;
  if (!g_file_set_contents(file.c_str(), data.get(), static_cast<gssize>(length), &raw)) {
    GErrorPtr error(raw);
    return unexpected(fromGError(*error));
  }
  return {};
}

template <class Change>
Expected<void, DefaultsError> change(const std::filesystem::path& path, Change&& apply) {
  const std::filesystem::path file = resolved(path);
  Loaded loaded = load(file);
  apply(loaded.keyFile.get());
  return save(file, loaded);
}

}  // namespace

GLibKeyFileDefaults::GLibKeyFileDefaults(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path GLibKeyFileDefaults::defaultPath() {
  return xdg::configHome(g_getenv("XDG_CONFIG_HOME"), desktop::homeFolder()) / "kesh-volume" /
         "defaults.ini";
}

bool GLibKeyFileDefaults::readFlag(std::string_view key) const {
  const Loaded loaded = load(resolved(file_));
  GError* raw = nullptr;
  const gboolean value =
      g_key_file_get_boolean(loaded.keyFile.get(), kGroup, std::string(key).c_str(), &raw);
  GErrorPtr error(raw);
  return !error && value;
}

Expected<void, DefaultsError> GLibKeyFileDefaults::writeFlag(std::string_view key, bool value) {
  return change(file_, [&](GKeyFile* keyFile) {
    g_key_file_set_boolean(keyFile, kGroup, std::string(key).c_str(), value);
  });
}

std::optional<std::int64_t> GLibKeyFileDefaults::readInteger(std::string_view key) const {
  const Loaded loaded = load(resolved(file_));
  GError* raw = nullptr;
  const gint64 value =
      g_key_file_get_int64(loaded.keyFile.get(), kGroup, std::string(key).c_str(), &raw);
  GErrorPtr error(raw);
  if (error) return std::nullopt;
  return value;
}

Expected<void, DefaultsError> GLibKeyFileDefaults::writeInteger(std::string_view key,
                                                                std::int64_t value) {
  return change(file_, [&](GKeyFile* keyFile) {
    g_key_file_set_int64(keyFile, kGroup, std::string(key).c_str(), value);
  });
}

std::optional<double> GLibKeyFileDefaults::readSeconds(std::string_view key) const {
  const Loaded loaded = load(resolved(file_));
  GError* raw = nullptr;
  const gdouble value =
      g_key_file_get_double(loaded.keyFile.get(), kGroup, std::string(key).c_str(), &raw);
  GErrorPtr error(raw);
  if (error) return std::nullopt;
  return value;
}

Expected<void, DefaultsError> GLibKeyFileDefaults::writeSeconds(std::string_view key,
                                                                double value) {
  // g_key_file_set_double writes 17 significant digits, which read back as
  // the same double.
  return change(file_, [&](GKeyFile* keyFile) {
    g_key_file_set_double(keyFile, kGroup, std::string(key).c_str(), value);
  });
}

std::optional<std::string> GLibKeyFileDefaults::readText(std::string_view key) const {
  const Loaded loaded = load(resolved(file_));
  GError* raw = nullptr;
  // The key file's own escapes carry newlines and backslashes.
  GCharPtr value(
      g_key_file_get_string(loaded.keyFile.get(), kGroup, std::string(key).c_str(), &raw));
  GErrorPtr error(raw);
  if (error || !value) return std::nullopt;
  return std::string(value.get());
}

Expected<void, DefaultsError> GLibKeyFileDefaults::writeText(std::string_view key,
                                                             std::string_view value) {
  return change(file_, [&](GKeyFile* keyFile) {
    g_key_file_set_string(keyFile, kGroup, std::string(key).c_str(), std::string(value).c_str());
  });
}

Expected<void, DefaultsError> GLibKeyFileDefaults::remove(std::string_view key) {
  const std::filesystem::path file = resolved(file_);
  Loaded loaded = load(file);
  const std::string name(key);
  // Nothing to remove leaves the file (or its absence) as it is.
  if (!g_key_file_has_key(loaded.keyFile.get(), kGroup, name.c_str(), nullptr)) return {};
  g_key_file_remove_key(loaded.keyFile.get(), kGroup, name.c_str(), nullptr);
  return save(file, loaded);
}

std::unique_ptr<Defaults> makeGLibKeyFileDefaults() {
  return std::make_unique<GLibKeyFileDefaults>(GLibKeyFileDefaults::defaultPath());
}

}  // namespace kesh
