// UpdateClient: fetches the signed release manifest over HTTPS and reports one
// verified release or one error per check. Also home of the update format's
// type-level operations: the running version, version comparison and parse.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/expected.h"
#include "update/update_types.h"

namespace kesh {

// How long a check may wait: `stall` without any new data, `total` for the
// whole transfer (connection and TLS included). The stall is noticed within
// about a second.
struct TransferLimits {
  std::chrono::milliseconds stall{std::chrono::seconds(15)};
  std::chrono::milliseconds total{std::chrono::seconds(20)};
};

class UpdateClient {
 public:
  using Result = Expected<UpdateRelease, UpdateError>;
  using Completion = std::function<void(Result)>;

  // The version this program was built as (the project's version; defined by
  // the library that the executable links, so a test can build a newer one).
  static const std::string_view currentVersion;
  static constexpr std::string_view keyId = "kesh-volume-p256-2026-01";
  static constexpr std::size_t maxManifestBytes = 65536;

  // 1, 0 or -1 as `left` is newer than, equal to or older than `right`;
  // invalidManifest when either text is not a valid version (left first).
  static Expected<int, UpdateFailure> compareVersions(std::string_view left,
                                                      std::string_view right);

  // Verifies a manifest (the whole HTTP body) against settings.publicKey and
  // checks every field; the download locations must name the settings' hosts.
  // Pure and reentrant.
  static Result parse(std::string_view bytes, const UpdateSettings& settings);

  explicit UpdateClient(UpdateSettings settings, TransferLimits limits = {});
  // Aborts a check in flight (its completion then gets the aborted transfer's
  // error on the transfer thread) and joins the transfer thread.
  ~UpdateClient();
  UpdateClient(const UpdateClient&) = delete;
  UpdateClient& operator=(const UpdateClient&) = delete;

  // Starts one check of settings.endpoint() and returns at once. `completion`
  // is called exactly once, on the client's transfer thread; only when a check
  // is already in flight is it called at once, on the caller's thread, with
  // invalidManifest, while the check in flight goes on. A completion may start
  // the next check on the same client.
  void check(Completion completion);

 private:
  struct Transfer;
  void run(std::stop_token stop);
  Result fetch(const std::stop_token& stop, const std::string& caFile);

  const UpdateSettings settings_;
  const TransferLimits limits_;

  std::mutex mutex_;
  std::condition_variable_any wake_;
  Completion completion_;  // present exactly while a check is in flight
  bool started_ = false;   // the check in completion_ has been handed to the thread
  std::optional<std::string> caFile_;
  std::jthread thread_;  // last member: stops and joins before the rest goes
};

namespace detail {
// The three numeric components of a valid version text.
Expected<std::array<std::int64_t, 3>, UpdateFailure> versionComponents(std::string_view text);
}  // namespace detail

}  // namespace kesh
