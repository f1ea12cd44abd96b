// ReleaseDownload on libcurl's multi interface: one thread per download runs
// the transfer and waits in curl_multi_poll, which cancel() wakes, so neither
// a cancel nor the destructor waits on the network. The body goes to a hidden
// partial file beside its final place while its SHA-256 is computed; the file
// takes its final name only once size and digest match, by a rename that
// cannot replace an existing file.
#include "update/release_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "update/curl_transfer.h"
#include "update/download_name.h"

namespace kesh {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct CurlMultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct MdFree {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Progress goes to a window through its main loop: a few reports a second are
// smooth and cost it nothing, one per network read would flood it.
constexpr auto kProgressInterval = std::chrono::milliseconds(50);
// How often the transfer loop looks at the stall watch while nothing happens.
constexpr int kPollMs = 250;
// The download thread's nice value.
constexpr int kDownloadNice = 10;
// Names tried before giving up: "name", "name (1)" ... "name (9999)".
constexpr int kMaxNumberedNames = 10000;

DownloadError downloadError(DownloadFailure kind, std::string message) {
  return {kind, std::move(message)};
}
DownloadError fileFailure(const std::string& what, int err) {
  return {DownloadFailure::file, what + ": " + std::generic_category().message(err)};
}

bool isLowerHexDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The hidden file the body is written to. Removed when it goes out of scope
// unless place() has given it its final name.
class PartialFile {
 public:
  PartialFile() = default;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() { discard(); }

  // Created exclusively (mkostemp), so two downloads of one name never share it.
  std::optional<DownloadError> create(const fs::path& folder, const std::string& name) {
    // Keeps the partial's name under NAME_MAX however long the final one is.
    const std::string base = "." + name.substr(0, 200) + ".part-XXXXXX";
    const std::string path = (folder / base).string();
    std::vector<char> pattern(path.begin(), path.end());
    pattern.push_back('\0');
    fd_ = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) return fileFailure("cannot create a file in " + folder.string(), errno);
    path_ = pattern.data();
    return std::nullopt;
  }

  std::optional<DownloadError> write(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fileFailure("cannot write " + path_.string(), errno);
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return std::nullopt;
  }

  // On disk and readable like any downloaded file (mkostemp made it 0600).
  std::optional<DownloadError> finish() {
    if (::fsync(fd_) != 0) return fileFailure("cannot flush " + path_.string(), errno);
    if (::fchmod(fd_, 0644) != 0)
      return fileFailure("cannot set the mode of " + path_.string(), errno);
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fileFailure("cannot close " + path_.string(), errno);
    return std::nullopt;
  }

  // Gives the file the first free numbered name. Neither the rename with
  // RENAME_NOREPLACE nor link() replaces a file that appears meanwhile; link()
  // serves file systems whose rename cannot refuse to replace.
  Expected<fs::path, DownloadError> place(const fs::path& folder, const std::string& name) {
    for (int n = 0; n < kMaxNumberedNames; ++n) {
      const fs::path target = folder / numberedFileName(name, n);
      if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        path_.clear();
        return target;
      }
      int err = errno;
      if (err == EEXIST) continue;
      if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
        if (::link(path_.c_str(), target.c_str()) == 0) {
          discard();
          return target;
        }
        err = errno;
        if (err == EEXIST) continue;
      }
      return unexpected(fileFailure("cannot name the file " + target.string(), err));
    }
    return unexpected(downloadError(DownloadFailure::file,
                                    "no free name for " + name + " in " + folder.string()));
  }

  void discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  int fd_ = -1;
  fs::path path_;
};

// Takes the easy handle out of the multi handle however the transfer ends.
class MultiMembership {
 public:
  MultiMembership(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    added_ = curl_multi_add_handle(multi, easy) == CURLM_OK;
  }
  ~MultiMembership() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
  }
  MultiMembership(const MultiMembership&) = delete;
  MultiMembership& operator=(const MultiMembership&) = delete;
  bool added() const { return added_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool added_ = false;
};

std::string hex(const unsigned char* bytes, unsigned size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

}  // namespace

struct ReleaseDownload::State {
  DownloadRequest request;
  Progress progress;
  Completion completion;
  TransferLimits limits;
  std::string caFile;
  std::unique_ptr<CURLM, CurlMultiFree> multi{curl_multi_init()};

  std::mutex mutex;
  std::atomic<bool> cancelRequested = false;  // written under mutex
  bool decided = false;                       // the result is fixed; cancel() is too late
  std::jthread thread;                        // last: goes first

  void run();
  std::optional<DownloadError> transfer(PartialFile& file, const std::string& name);
};

namespace {

// What the libcurl callbacks share during one transfer.
struct Transfer {
  CURL* curl = nullptr;
  const std::atomic<bool>* cancelRequested = nullptr;
  const ReleaseDownload::Progress* progress = nullptr;
  PartialFile* file = nullptr;
  EVP_MD_CTX* digest = nullptr;
  std::int64_t size = 0;
  std::int64_t received = 0;
  Clock::time_point lastReport = Clock::now();
  std::optional<DownloadError> failure;  // why a callback stopped the transfer

  // The response decision, taken once the final response's head is complete.
  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line != "\r\n" && line != "\n") return size * count;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return size * count;  // an interim head
    if (status >= 300 && status < 400) {
      char* location = nullptr;
      curl_easy_getinfo(t->curl, CURLINFO_REDIRECT_URL, &location);
      t->failure =
          downloadError(DownloadFailure::refused, "redirect (HTTP " + std::to_string(status) +
                                                      ") to " + (location ? location : "nowhere"));
      return 0;
    }
    if (status != 200) {
      t->failure = downloadError(DownloadFailure::refused, "HTTP status " + std::to_string(status));
      return 0;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0 && length != t->size) {
      t->failure = downloadError(
          length > t->size ? DownloadFailure::tooLarge : DownloadFailure::sizeMismatch,
          "the server announces " + std::to_string(length) + " bytes, not " +
              std::to_string(t->size));
      return 0;
    }
    return size * count;
  }

  // The bound is kept here rather than by CURLOPT_MAXFILESIZE, which a body
  // without an announced length passes: the block that would pass it ends the
  // transfer unwritten.
  static size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->cancelRequested->load(std::memory_order_relaxed)) return 0;
    if (t->received + static_cast<std::int64_t>(n) > t->size) {
      t->failure = downloadError(DownloadFailure::tooLarge, "the server sends more than " +
                                                                std::to_string(t->size) + " bytes");
      return 0;
    }
    if (auto error = t->file->write(data, n)) {
      t->failure = std::move(error);
      return 0;
    }
    EVP_DigestUpdate(t->digest, data, n);
    t->received += static_cast<std::int64_t>(n);
    const auto now = Clock::now();
    if (*t->progress && (t->received == t->size || now - t->lastReport >= kProgressInterval)) {
      t->lastReport = now;
      (*t->progress)(t->received, t->size);
    }
    return n;
  }
};

}  // namespace

std::optional<DownloadError> ReleaseDownload::State::transfer(PartialFile& file,
                                                              const std::string& name) {
  if (!isLowerHexDigest(request.sha256))
    return downloadError(DownloadFailure::refused, "not a SHA-256 digest: " + request.sha256);
  if (request.size < 0)
    return downloadError(DownloadFailure::refused, "negative size " + std::to_string(request.size));
  if (!multi) return downloadError(DownloadFailure::transfer, "no transfer handle");
  detail::CurlEasy easy(curl_easy_init());
  if (!easy) return downloadError(DownloadFailure::transfer, "no transfer handle");
  std::unique_ptr<EVP_MD, MdFree> sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> digest(EVP_MD_CTX_new());
  if (!sha256 || !digest || EVP_DigestInit_ex2(digest.get(), sha256.get(), nullptr) != 1)
    return downloadError(DownloadFailure::transfer, "no SHA-256 implementation");
  if (auto error = file.create(request.folder, name)) return error;

  Transfer t;
  t.curl = easy.get();
  t.cancelRequested = &cancelRequested;
  t.progress = &progress;
  t.file = &file;
  t.digest = digest.get();
  t.size = request.size;
  CURL* c = easy.get();
  char curlError[CURL_ERROR_SIZE] = "";
  detail::setSecureTransferOptions(c, request.url, caFile, limits);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  MultiMembership member(multi.get(), c);
  if (!member.added()) return downloadError(DownloadFailure::transfer, "cannot start the transfer");
  detail::StallWatch stall(limits.stall);
  std::optional<CURLcode> result;
  while (!result) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK)
      return downloadError(DownloadFailure::transfer, curl_multi_strerror(mc));
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      if (!result)
        return downloadError(DownloadFailure::transfer, "the transfer ended without a result");
      break;
    }
    if (cancelRequested) return downloadError(DownloadFailure::cancelled, "cancelled");
    if (stall.stalled(t.received)) return downloadError(DownloadFailure::transfer, stall.message());
    if (CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr); mc != CURLM_OK)
      return downloadError(DownloadFailure::transfer, curl_multi_strerror(mc));
  }
  if (cancelRequested) return downloadError(DownloadFailure::cancelled, "cancelled");
  if (t.failure) return t.failure;
  if (*result != CURLE_OK)
    return downloadError(DownloadFailure::transfer,
                         *curlError ? curlError : curl_easy_strerror(*result));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200)  // a head without its closing line never reached the decision
    return downloadError(DownloadFailure::refused, "HTTP status " + std::to_string(status));
  if (t.received != request.size)
    return downloadError(DownloadFailure::sizeMismatch, "received " + std::to_string(t.received) +
                                                            " of " + std::to_string(request.size) +
                                                            " bytes");
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(digest.get(), bytes, &length) != 1)
    return downloadError(DownloadFailure::transfer, "SHA-256 failed");
  if (std::string got = hex(bytes, length); got != request.sha256)
    return downloadError(DownloadFailure::digestMismatch, "the file's SHA-256 is " + got);
  return file.finish();
}

void ReleaseDownload::State::run() {
  // Bulk work in the background: decrypting, hashing and writing yield to the
  // program's main loop (and to everything else at normal priority) whenever
  // both want the processor. Linux keeps a nice value per thread. Where it
  // cannot be lowered the download still works, only with less courtesy.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kDownloadNice);
  PartialFile file;
  std::optional<std::string> name = downloadFileName(request.url);
  std::optional<DownloadError> error =
      name ? transfer(file, *name)
           : downloadError(DownloadFailure::refused,
                           "not an https URL naming a file: " + request.url);
  Expected<fs::path, DownloadError> result = unexpected(DownloadError{});
  {
    // A cancel that comes before this point wins, even over a finished file.
    std::lock_guard lock(mutex);
    if (cancelRequested) error = downloadError(DownloadFailure::cancelled, "cancelled");
    if (error)
      result = unexpected(std::move(*error));
    else
      result = file.place(request.folder, *name);
    decided = true;
  }
  file.discard();
  // The completion may destroy the download (see the destructor), so nothing
  // of this object is touched once it is called.
  Completion done = std::move(completion);
  done(std::move(result));
}

ReleaseDownload::ReleaseDownload(DownloadRequest request, Progress progress, Completion completion,
                                 TransferLimits limits) {
  // Reference-counted; done here, on the creating thread, because the first
  // call is not thread-safe on every libcurl build.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  state_ = std::make_unique<State>();
  state_->request = std::move(request);
  state_->progress = std::move(progress);
  state_->completion = std::move(completion);
  state_->limits = limits;
  state_->caFile = detail::trustStoreFile();
  state_->thread = std::jthread([state = state_.get()] { state->run(); });
}

ReleaseDownload::~ReleaseDownload() {
  cancel();
  // Destroyed from its own completion: that is the thread's last act, so it
  // is let go rather than joined (a thread cannot join itself).
  if (state_->thread.get_id() == std::this_thread::get_id()) state_->thread.detach();
  state_.reset();
  curl_global_cleanup();
}

void ReleaseDownload::cancel() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->decided) return;
    state_->cancelRequested = true;
  }
  if (state_->multi) curl_multi_wakeup(state_->multi.get());
}

}  // namespace kesh
