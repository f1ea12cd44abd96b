// The POSIX file operations the scene library needs, each failure an errno-based
// SystemError: a bounded read of a regular file that does not follow a final
// symbolic link, and an atomic replacement of a file.
#pragma once

#include "desktop/expected.h"
#include "scenes/scene_types.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kesh::scene_files {

// An owned file descriptor, closed on destruction (a close error is ignored).
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now and reports the error, if any (0 on success).
  int close();

 private:
  int fd_;
};

enum class FileKind { regular, other };

// Reads at most `limit` bytes of the item at `path` when it is a regular file.
// Yields FileKind::other (and no bytes) for anything else, a symbolic link
// included; failures of the system come back as SystemError.
struct ReadResult {
  FileKind kind = FileKind::other;
  std::string bytes;
};
Expected<ReadResult, SystemError> readRegularFile(const std::filesystem::path& path,
                                                  std::size_t limit, bool followLinks);

// Creates `folder` and its missing parents; an existing folder is no error.
Expected<void, SystemError> createFolder(const std::filesystem::path& folder);

// Replaces `target` with `bytes`: a temporary file in `folder` (which must hold
// `target`), written, flushed to disk and renamed over the target. On failure
// the temporary file is removed and the target is as it was.
Expected<void, SystemError> replaceFile(const std::filesystem::path& folder,
                                        const std::filesystem::path& target,
                                        std::string_view bytes);

}  // namespace kesh::scene_files
