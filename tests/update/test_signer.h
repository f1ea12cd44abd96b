// Test-side manifest signing: a P-256 key pair made at run time (or read from
// a PEM file), signatures in the manifest's r||s and in DER form, and builders
// for the payload and the envelope of a release manifest.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "update/update_types.h"

namespace kesh::test {

std::string base64(std::string_view bytes);

class TestSigner {
 public:
  static TestSigner generate();
  static TestSigner fromPemFile(const std::string& path);

  // base64 of the 65-byte uncompressed public point
  std::string publicKeyBase64() const;
  std::string signDer(std::string_view message) const;
  // 64 bytes: r then s, each 32 bytes big-endian
  std::string signRaw(std::string_view message) const;

  // A complete manifest: the payload's bytes signed and wrapped.
  std::string manifest(std::string_view payloadBytes) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  explicit TestSigner(EVP_PKEY* key) : key_(key) {}
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// {"keyId","payload","signature"} with base64 of the given bytes, compact.
std::string envelope(std::string_view payloadBytes, std::string_view signatureBytes,
                     std::string_view keyId = "kesh-volume-p256-2026-01");

inline constexpr std::string_view kDigest =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The release entry of the original manifests; a build reads the entry its
// settings name (UpdateSettings::platform and ::artifact).
inline constexpr std::string_view kMacPlatform = "macos-universal";
inline constexpr std::string_view kMacArtifact = "-macOS-Universal.dmg";

// A valid payload for `version` with one entry under "platforms", named
// `platform`, its primary location on `vendorHost`.
nlohmann::json payload(const std::string& version, const std::string& vendorHost,
                       std::string_view platform = kMacPlatform,
                       std::string_view artifact = kMacArtifact);
// The same for the entry and hosts of `settings`.
nlohmann::json payload(const std::string& version, const UpdateSettings& settings);
// A platform entry for `version`, its primary location on `vendorHost`.
nlohmann::json platformEntry(const std::string& version, const std::string& vendorHost,
                             std::string_view artifact = kMacArtifact);
std::string primaryUrl(const std::string& host, const std::string& version,
                       std::string_view digest = kDigest, std::string_view artifact = kMacArtifact);
std::string mirrorUrl(const std::string& host, const std::string& version,
                      std::string_view digest = kDigest, std::string_view artifact = kMacArtifact);

// `text` with spaces inserted before its final "}" until it is `size` bytes.
std::string padTo(std::string text, std::size_t size);

}  // namespace kesh::test
