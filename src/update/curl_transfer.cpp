/*
 * Sets up a libcurl handle for one update transfer and decides when a transfer has gone silent.
 * The handle's user applies the options before the transfer and asks stalled() while it runs.
 */
#include "update/curl_transfer.h"

#include <cstdlib>

namespace kesh::detail {

std::string trustStoreFile() {
  const char* ca = std::getenv("SSL_CERT_FILE");
  return ca ? ca : "";
}

void setSecureTransferOptions(CURL* c, const std::string& url, const std::string& caFile,
                              const TransferLimits& limits) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for timeouts, which would affect the whole process when a
  // transfer runs on its own thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // One connection, made for this transfer and closed after it; nothing stored.
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
}

bool StallWatch::stalled(std::int64_t received, Clock::time_point now) {
  // A changed count restarts the clock.
  if (received != lastReceived_) {
    lastReceived_ = received;
    lastData_ = now;
    return false;
  }
  return now - lastData_ >= stall_;
}

}  // namespace kesh::detail
