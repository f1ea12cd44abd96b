#include "scenes/scene_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace kesh::scene_files {

FileDescriptor::~FileDescriptor() { close(); }

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int FileDescriptor::close() {
  if (fd_ < 0) return 0;
  // On Linux the descriptor is gone even when close reports an error, so no retry.
  const int result = ::close(release());
  return result == 0 ? 0 : errno;
}

Expected<ReadResult, SystemError> readRegularFile(const std::filesystem::path& path,
                                                  std::size_t limit, bool followLinks) {
  struct stat before {};
  if ((followLinks ? ::stat(path.c_str(), &before) : ::lstat(path.c_str(), &before)) != 0) {
    return unexpected(systemError(errno, path.string()));
  }
  if (!S_ISREG(before.st_mode)) return ReadResult{};

  // O_NONBLOCK: should the item be swapped for a FIFO after the check, the open
  // must not hang; the fstat below then refuses it.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!followLinks) flags |= O_NOFOLLOW;
  FileDescriptor fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    // ELOOP under O_NOFOLLOW: the file was replaced by a link since the check.
    if (errno == ELOOP && !followLinks) return ReadResult{};
    return unexpected(systemError(errno, path.string()));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return unexpected(systemError(errno, path.string()));
  if (!S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino) {
    return ReadResult{};
  }

  ReadResult result{FileKind::regular, {}};
  std::string& bytes = result.bytes;
  // Sized for the whole file and one more byte, so the usual case reads into one
  // buffer and still sees the end; a file that grows meanwhile grows the buffer.
  const auto size = static_cast<std::size_t>(std::max<off_t>(opened.st_size, 0));
  bytes.resize(std::min(limit, size + 1));
  std::size_t used = 0;
  while (used < limit) {
    if (used == bytes.size()) bytes.resize(std::min(limit, std::max<std::size_t>(64, used * 2)));
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(systemError(errno, path.string()));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return result;
}

Expected<void, SystemError> createFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return unexpected(systemError(error.value(), folder.string()));
  return {};
}

Expected<void, SystemError> replaceFile(const std::filesystem::path& folder,
                                        const std::filesystem::path& target,
                                        std::string_view bytes) {
  // A hidden name of its own for the temporary file: the listing ignores it, and a
  // crash between creation and rename leaves nothing that looks like a scene.
  uuid_t uuid;
  uuid_generate_random(uuid);
  char uuidText[37];
  uuid_unparse_lower(uuid, uuidText);
  const std::filesystem::path temporary = folder / (std::string(".kesh-") + uuidText + ".tmp");

  FileDescriptor fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return unexpected(systemError(errno, target.string()));

  auto fail = [&](int code) -> Expected<void, SystemError> {
    fd.close();
    ::unlink(temporary.c_str());
    return unexpected(systemError(code, target.string()));
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (const int error = fd.close(); error != 0) return fail(error);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace kesh::scene_files
