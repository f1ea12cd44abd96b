// ReleaseDownload: fetches one release archive over HTTPS into a folder,
// verified by its announced size and SHA-256 digest before it takes its final
// name; nothing else is ever left behind. The transfer runs on a thread of its
// own, and progress and the result are reported on that thread: the caller
// moves them to its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/expected.h"
#include "update/update_client.h"

namespace kesh {

enum class DownloadFailure {
  transfer,        // connection, TLS or server failure (libcurl's text in message)
  refused,         // not HTTPS, a redirect, or a status other than 200
  tooLarge,        // the server sent more than the announced size
  sizeMismatch,    // the transfer ended before the announced size
  digestMismatch,  // the bytes do not hash to the announced digest
  file,            // the partial or the final file could not be written
  cancelled,
};

struct DownloadError {
  DownloadFailure kind = DownloadFailure::transfer;
  std::string message;
};

struct DownloadRequest {
  std::string url;               // https only; its last path segment names the file
  std::string sha256;            // 64 lower-case hex digits
  std::int64_t size = 0;         // the exact size in bytes
  std::filesystem::path folder;  // where the file lands
};

class ReleaseDownload {
 public:
  // Bytes received so far and the announced size.
  using Progress = std::function<void(std::int64_t received, std::int64_t total)>;
  // The final path, or why there is none. Called exactly once.
  using Completion = std::function<void(Expected<std::filesystem::path, DownloadError>)>;

  // Starts the transfer at once.
  ReleaseDownload(DownloadRequest request, Progress progress, Completion completion,
                  TransferLimits limits = {});
  // Cancels a transfer in flight (its completion gets `cancelled`) and joins.
  ~ReleaseDownload();
  ReleaseDownload(const ReleaseDownload&) = delete;
  ReleaseDownload& operator=(const ReleaseDownload&) = delete;

  // Stops the transfer; the completion gets `cancelled` unless it has already
  // been called. Any thread.
  void cancel();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kesh
