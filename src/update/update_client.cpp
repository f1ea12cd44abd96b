// The transfer side of UpdateClient on libcurl. One thread per client waits
// for a check, runs the transfer with the easy interface and calls the
// completion; the caller's thread only hands the check over.
#include "update/update_client.h"

#include <curl/curl.h>

#include <memory>

#include "update/curl_transfer.h"

namespace kesh {

// The state the libcurl callbacks share during one transfer.
struct UpdateClient::Transfer {
  CURL* curl = nullptr;
  const std::stop_token* stop = nullptr;
  detail::StallWatch stall;
  std::string received;
  std::string refusal;  // why a callback stopped the transfer

  // The response decision, taken once the final response's head is complete.
  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line != "\r\n" && line != "\n") return size * count;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return size * count;  // an interim head
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (status != 200) {
      t->refusal = "HTTP status " + std::to_string(status);
      return 0;
    }
    if (length > static_cast<curl_off_t>(maxManifestBytes)) {
      t->refusal = "announced length " + std::to_string(length);
      return 0;
    }
    return size * count;
  }

  // libcurl does not stop a chunked body at CURLOPT_MAXFILESIZE, so the cap
  // is kept here: the chunk that would pass it ends the transfer unread.
  static size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->received.size() + n > maxManifestBytes) {
      t->refusal = "body longer than " + std::to_string(maxManifestBytes) + " bytes";
      return 0;
    }
    t->received.append(data, n);
    return n;
  }

  // Called about once a second even while nothing arrives.
  static int onProgress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stop->stop_requested()) {
      t->refusal = "update client destroyed";
      return 1;
    }
    if (t->stall.stalled(now)) {
      t->refusal = t->stall.message();
      return 1;
    }
    return 0;
  }
};

UpdateClient::UpdateClient(UpdateSettings settings, TransferLimits limits)
    : settings_(std::move(settings)), limits_(limits) {
  // Reference-counted; done here, on the creating thread, because the first
  // call is not thread-safe on every libcurl build.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

UpdateClient::~UpdateClient() {
  thread_.request_stop();
  thread_.join();
  curl_global_cleanup();
}

void UpdateClient::check(Completion completion) {
  std::unique_lock lock(mutex_);
  if (completion_) {
    lock.unlock();
    completion(unexpected(UpdateFailure::invalidManifest));
    return;
  }
  completion_ = std::move(completion);
  started_ = false;
  std::string ca = detail::trustStoreFile();
  caFile_ = ca.empty() ? std::nullopt : std::optional<std::string>(std::move(ca));
  lock.unlock();
  wake_.notify_one();
}

void UpdateClient::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (wake_.wait(lock, stop, [this] { return completion_ && !started_; })) {
    started_ = true;
    std::string ca = caFile_.value_or("");
    lock.unlock();
    Result result = fetch(stop, ca);
    lock.lock();
    // Idle again before the callback, so the callback may start the next check.
    Completion done = std::exchange(completion_, nullptr);
    lock.unlock();
    done(std::move(result));
    lock.lock();
  }
  // Stopping: a check handed over but never started still gets its answer.
  if (Completion pending = std::exchange(completion_, nullptr)) {
    lock.unlock();
    pending(unexpected(TransferError{CURLE_ABORTED_BY_CALLBACK, "update client destroyed"}));
  }
}

UpdateClient::Result UpdateClient::fetch(const std::stop_token& stop, const std::string& caFile) {
  detail::CurlEasy curl(curl_easy_init());
  if (!curl) return unexpected(TransferError{CURLE_FAILED_INIT, "no transfer handle"});
  Transfer t{curl.get(), &stop, detail::StallWatch(limits_.stall), {}, {}};
  CURL* c = curl.get();
  detail::setSecureTransferOptions(c, settings_.endpoint(), caFile, limits_);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string message = t.refusal.empty() ? curl_easy_strerror(rc) : t.refusal;
    return unexpected(TransferError{static_cast<int>(rc), std::move(message)});
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200)  // a head without its closing line never reached the decision
    return unexpected(
        TransferError{CURLE_WEIRD_SERVER_REPLY, "HTTP status " + std::to_string(status)});
  return parse(t.received, settings_);
}

}  // namespace kesh
