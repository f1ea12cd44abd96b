// What every update transfer on libcurl shares: the handle's owner, where the
// trust store comes from, the options that keep a transfer HTTPS-only and
// bounded in time, and the stall watch.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "update/update_client.h"

namespace kesh::detail {

struct CurlEasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;

// The file SSL_CERT_FILE names, or "" for libcurl's built-in store. libcurl
// does not read the OpenSSL variable itself. Read it on the caller's thread:
// getenv races with setenv.
std::string trustStoreFile();

// HTTPS only, no redirects followed, one fresh connection closed afterwards,
// peer and host verified against `caFile` (when not empty), `limits.total` for
// the whole transfer.
void setSecureTransferOptions(CURL* c, const std::string& url, const std::string& caFile,
                              const TransferLimits& limits);

// libcurl's own low-speed limit averages over a window, so a trickle and then
// silence would outlast it; the stall is timed from the last byte instead.
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StallWatch(std::chrono::milliseconds stall) : stall_(stall) {}
  // True once `received` (body bytes so far) has not changed for the stall time.
  bool stalled(std::int64_t received, Clock::time_point now = Clock::now());
  std::string message() const { return "no data for " + std::to_string(stall_.count()) + " ms"; }

 private:
  std::chrono::milliseconds stall_;
  Clock::time_point lastData_ = Clock::now();
  std::int64_t lastReceived_ = 0;
};

}  // namespace kesh::detail
