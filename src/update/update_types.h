// The update subsystem's values: a verified release, the settings a build
// pins (verification key and hosts), and the errors a check can end with.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace kesh {

// The subsystem's own error: one case, carrying nothing.
enum class UpdateFailure { invalidManifest };

// The JSON reader's error (envelope or payload is not well-formed JSON, or
// its top level is neither an object nor an array).
struct JsonError {
  std::string message;
};

// The signature library's error: the key is not a usable P-256 point, or the
// signature value cannot be built.
struct CryptoError {
  std::string message;
};

// A failed transfer: libcurl's result code and its text. Refused responses
// (status, announced length, body past the cap) end as aborted transfers.
struct TransferError {
  int code = 0;
  std::string message;
};

using UpdateError = std::variant<UpdateFailure, JsonError, CryptoError, TransferError>;

// A release as described by a verified manifest. Constructing one checks
// nothing; only UpdateClient::parse guarantees the manifest's rules.
struct UpdateRelease {
  std::string version;
  std::string notes;
  std::string download;  // absolute URL text: the mirror when given, else the primary
  std::string sha256;
  std::int64_t size = 0;

  // True exactly when `version` is newer than UpdateClient::currentVersion;
  // a malformed version reads as false.
  bool isNewer() const;

  friend bool operator==(const UpdateRelease&, const UpdateRelease&) = default;
};

// What a build pins for the update check: the manifest verification key
// (base64 of the 65-byte uncompressed P-256 point), the two hosts that the
// manifest's download locations must name, and which of the manifest's
// platform entries is this build's release.
struct UpdateSettings {
  std::string publicKey;
  std::string vendorHost;    // serves the manifest and the primary download
  std::string downloadHost;  // serves the mirror download
  std::string platform;      // the member of "platforms" read, e.g. "linux-x86_64"
  // What follows "KeshVolume-" and the version in the file name of both
  // download locations, e.g. "-linux-x86_64.tar.gz".
  std::string artifact;

  // "https://" + vendorHost + "/kesh-volume/updates/stable.json"
  std::string endpoint() const;
};

// The settings this program was built with (KESH_UPDATE_PUBLIC_KEY,
// KESH_VENDOR_HOST, KESH_DOWNLOAD_HOST, KESH_UPDATE_PLATFORM,
// KESH_UPDATE_ARTIFACT). Defined by the settings library the
// executable links, so a test build can carry its own values.
const UpdateSettings& builtInUpdateSettings();

}  // namespace kesh
