/*
 * Makes signed release manifests for tests, using OpenSSL for the key and the signature and
 * nlohmann::json for the text. A payload builder returns a JSON object, the caller dumps it, and
 * TestSigner::manifest() signs exactly those bytes and passes them with the signature to
 * envelope(). A payload changed after that step therefore no longer matches its signature.
 * Failures to load, create or use a key throw std::runtime_error.
 */
#include "test_signer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>

#include <cstdio>
#include <stdexcept>

namespace kesh::test {

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 65 bytes need 4 * 22 + 1 = 89.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so this cuts it off.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TestSigner TestSigner::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) throw std::runtime_error("P-256 key generation failed");
  return TestSigner(key);
}

TestSigner TestSigner::fromPemFile(const std::string& path) {
  // The deleter closes the file on both the normal way out and the throw below.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "r"), std::fclose);
  if (!f) throw std::runtime_error("cannot open " + path);
  EVP_PKEY* key = PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr);
  if (!key) throw std::runtime_error("cannot read the key in " + path);
  return TestSigner(key);
}

std::string TestSigner::publicKeyBase64() const {
  // An uncompressed P-256 point is one format byte and two 32-byte coordinates. The length check
  // below turns away a compressed point of 33 bytes.
  unsigned char point[65];
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                      sizeof point, &len) != 1 ||
      len != 65)
    throw std::runtime_error("cannot export the public point");
  return base64(std::string_view(reinterpret_cast<char*>(point), len));
}

std::string TestSigner::signDer(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  // The call with a null buffer only asks for the largest size a signature may have.
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("signing failed");
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("signing failed");
  // A DER signature varies in length with its two numbers, so the second call may write less than
  // the first one announced.
  der.resize(len);
  return der;
}

std::string TestSigner::signRaw(std::string_view message) const {
  std::string der = signDer(message);
  // d2i_ECDSA_SIG moves the pointer it is given, so it gets a copy.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, void (*)(ECDSA_SIG*)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())), ECDSA_SIG_free);
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // DER drops leading zeros, so each number is padded back to 32 bytes. A 31-byte r gets one zero
  // in front; without it s would not start at byte 32.
  if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + 32, 32) != 32)
    throw std::runtime_error("cannot convert the signature");
  return raw;
}

std::string TestSigner::manifest(std::string_view payloadBytes) const {
  return envelope(payloadBytes, signRaw(payloadBytes));
}

// Does not check that the signature fits the payload, so it can also wrap a wrong one.
std::string envelope(std::string_view payloadBytes, std::string_view signatureBytes,
                     std::string_view keyId) {
  return nlohmann::json{
      {"keyId", keyId}, {"payload", base64(payloadBytes)}, {"signature", base64(signatureBytes)}}
      .dump();
}

std::string primaryUrl(const std::string& host, const std::string& version, std::string_view digest,
                       std::string_view artifact) {
  // The artifact brings its own leading hyphen: version 0.2.9 with "-macOS-Universal.dmg" ends in
  // "KeshVolume-0.2.9-macOS-Universal.dmg".
  return "https://" + host + "/kesh-volume/releases/" + version + "/" + std::string(digest) +
         "/KeshVolume-" + version + std::string(artifact);
}

std::string mirrorUrl(const std::string& host, const std::string& version, std::string_view digest,
                      std::string_view artifact) {
  return "https://" + host + "/download/releases/kesh-volume/" + version + "/" +
         std::string(digest) + "/KeshVolume-" + version + std::string(artifact);
}

nlohmann::json platformEntry(const std::string& version, const std::string& vendorHost,
                             std::string_view artifact) {
  return {{"url", primaryUrl(vendorHost, version, kDigest, artifact)},
          {"sha256", kDigest},
          {"size", 12345678}};
}

nlohmann::json payload(const std::string& version, const std::string& vendorHost,
                       std::string_view platform, std::string_view artifact) {
  return {{"schemaVersion", 1},
          {"channel", "stable"},
          {"version", version},
          {"notes", "修复了若干问题"},
          {"platforms", {{platform, platformEntry(version, vendorHost, artifact)}}}};
}

nlohmann::json payload(const std::string& version, const UpdateSettings& settings) {
  return payload(version, settings.vendorHost, settings.platform, settings.artifact);
}

std::string padTo(std::string text, std::size_t size) {
  if (text.size() > size || text.back() != '}') throw std::runtime_error("cannot pad");
  // JSON allows spaces before the closing brace, so the text keeps its meaning: 400 bytes padded
  // to 65536 gain 65136 spaces.
  text.insert(text.size() - 1, size - text.size(), ' ');
  return text;
}

}  // namespace kesh::test
