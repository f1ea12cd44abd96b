#include "desktop/glib_key_file_io.h"

#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace kesh::desktop {

namespace {

constexpr int kMaxAsideNames = 1000;

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

KeyFileRead::Outcome outcomeOf(int error) {
  return error == ENOENT || error == ENOTDIR ? KeyFileRead::Outcome::absent
                                             : KeyFileRead::Outcome::unreadable;
}

// At most kMaxKeyFileBytes + 1 bytes, so that a larger file shows as one.
bool readBounded(int fd, std::string& bytes) {
  bytes.resize(kMaxKeyFileBytes + 1);
  std::size_t used = 0;
  while (used < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return true;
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

}  // namespace

KeyFileRead readKeyFile(const std::filesystem::path& file) {
  KeyFileRead read;
  read.keyFile.reset(g_key_file_new());
  read.outcome = KeyFileRead::Outcome::unreadable;

  // Only a regular file is opened: opening a FIFO would wait for a writer, and
  // opening a device may do something.
  struct stat before {};
  if (::stat(file.c_str(), &before) != 0) {
    read.outcome = outcomeOf(errno);
    return read;
  }
  if (!S_ISREG(before.st_mode)) return read;

  // O_NONBLOCK: should the file be swapped for a FIFO since the check, the open
  // must not wait; the fstat below then refuses it.
  OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    read.outcome = outcomeOf(errno);
    return read;
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) {
    return read;
  }

  std::string bytes;
  if (!readBounded(fd.get(), bytes) || bytes.size() > kMaxKeyFileBytes) return read;

  GError* raw = nullptr;
  if (!g_key_file_load_from_data(
          read.keyFile.get(), bytes.data(), bytes.size(),
          static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
          &raw)) {
    GErrorPtr ignored(raw);
    // What parsed before the error must not pass for the whole file.
    read.keyFile.reset(g_key_file_new());
    return read;
  }
  read.outcome = KeyFileRead::Outcome::loaded;
  return read;
}

Expected<void, int> moveAside(const std::filesystem::path& file, std::string_view tag) {
  const std::string base = file.string() + "." + std::string(tag) + "-" + utcStamp();
  for (int n = 1; n <= kMaxAsideNames; ++n) {
    const std::filesystem::path aside = n == 1 ? base : base + "-" + std::to_string(n);
    const int error = renameNoReplace(file, aside);
    if (error == 0 || error == ENOENT) return {};
    if (error != EEXIST) return unexpected(error);
  }
  return unexpected(EEXIST);
}

std::filesystem::path homeFolder() {
  const char* home = g_getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  return g_get_home_dir();
}

}  // namespace kesh::desktop
