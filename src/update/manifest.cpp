// The signed release manifest: a JSON envelope {keyId, payload, signature}
// whose payload (base64) is the JSON release description, signed with
// ECDSA P-256 / SHA-256 as a 64-byte r||s value. The signature is checked
// over the raw payload bytes before any payload field is read.
#include <curl/curl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>

#include "update/base64.h"
#include "update/update_client.h"

namespace kesh {
namespace {

using json = nlohmann::json;
using Result = UpdateClient::Result;

// Counted in grapheme clusters, not bytes: notes of exactly 4000 pass and 4001 are refused.
constexpr std::size_t kMaxNotes = 4000;
// One GiB (2^30 bytes), itself still allowed.
constexpr std::int64_t kMaxSize = 1073741824;

// --- JSON -------------------------------------------------------------------

// Only an object or an array may stand at the top level; anything else counts
// as a syntax error, like a malformed document.
Expected<json, JsonError> readJson(std::string_view bytes) {
  json value;
  try {
    value = json::parse(bytes.begin(), bytes.end());
  } catch (const json::exception& e) {  // a syntax error, or a number out of range
    return unexpected(JsonError{e.what()});
  }
  if (!value.is_object() && !value.is_array())
    return unexpected(JsonError{"top-level JSON value is neither an object nor an array"});
  return value;
}

// Null for a missing member and for one of another type, so a caller needs one check for both. The
// pointer leads into the JSON value and is good only while that value lives unchanged.
const std::string* stringMember(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

const json* objectMember(const json& object, const std::string& key) {
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// The integer value of a JSON number with any fraction dropped; none when it
// is not a number or lies outside the 64-bit range.
std::optional<std::int64_t> integerMember(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 arrives here and
    // is refused instead of turning negative in the cast.
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    // Truncation goes toward zero: 1024.7 gives 1024 and -0.5 gives 0.
    double d = std::trunc(it->get<double>());
    // The bounds sit just inside the 64-bit limits (about 9.223e18), because casting a double
    // beyond them is undefined. The negated test also turns away NaN, for which both comparisons
    // are false.
    if (!(d >= -9.2e18 && d <= 9.2e18)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// --- signature ----------------------------------------------------------------

struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct EvpPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
// Once ECDSA_SIG_set0 has succeeded, this frees r and s as well.
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct OpensslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

// The library's error, taken off this thread's error queue.
CryptoError cryptoError(const char* what) {
  std::string message = what;
  // Only the newest queue entry goes into the message; the clearing below drops older ones too, so
  // they cannot show up in a later error.
  if (unsigned long code = ERR_peek_last_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    message += ": ";
    message += buf;
  }
  ERR_clear_error();
  return CryptoError{std::move(message)};
}

// Builds a public key from 0x04 followed by the 32-byte X and 32-byte Y coordinates. Length and
// prefix are checked here; whether the point lies on the curve is left to OpenSSL, whose refusal
// comes back as a CryptoError.
Expected<std::unique_ptr<EVP_PKEY, EvpPkeyFree>, CryptoError> p256Key(std::string_view point) {
  if (point.size() != 65 || point[0] != 0x04)
    return unexpected(CryptoError{"public key is not a 65-byte uncompressed P-256 point"});
  std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  char group[] = "prime256v1";
  // The parameter constructors take non-const pointers and keep them without copying, so this copy
  // and the group name must live until EVP_PKEY_fromdata returns.
  std::string bytes(point);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, bytes.data(), bytes.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return unexpected(cryptoError("public key is not a valid P-256 point"));
  return std::unique_ptr<EVP_PKEY, EvpPkeyFree>(raw);
}

// OpenSSL verifies DER signatures; the manifest carries the fixed-width form.
Expected<std::string, CryptoError> derSignature(std::string_view rs) {
  // Reads 64 bytes without looking at the length; parse() has to refuse any other size first.
  auto* data = reinterpret_cast<const unsigned char*>(rs.data());
  std::unique_ptr<BIGNUM, BnFree> r(BN_bin2bn(data, 32, nullptr));
  std::unique_ptr<BIGNUM, BnFree> s(BN_bin2bn(data + 32, 32, nullptr));
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes the two numbers over only when it succeeds. Until then the smart pointers
  // keep them, so a failure frees each once; after success they must let go or both would be freed
  // twice.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
    return unexpected(cryptoError("signature value cannot be built"));
  r.release();  // owned by sig now
  s.release();
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself. The length varies, since DER
  // drops leading zero bytes and adds one where the top bit is set: an r starting with 0x80 takes
  // 33 bytes.
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  std::unique_ptr<unsigned char, OpensslFree> owned(der);
  if (len <= 0) return unexpected(cryptoError("signature value cannot be encoded"));
  return std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
}

// --- fields -------------------------------------------------------------------

// User-perceived characters (extended grapheme clusters), counted no further
// than limit + 1.
std::size_t graphemeCount(const std::string& text, std::size_t limit) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> ut(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status),
      utext_close);
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // A failure in ICU is reported as one over the limit, so the caller refuses the notes rather
  // than accepting them uncounted.
  if (U_FAILURE(status)) return limit + 1;
  it->setText(ut.get(), status);
  if (U_FAILURE(status)) return limit + 1;
  std::size_t count = 0;
  // From the start of the text each next() ends one cluster: "e" plus a combining accent counts
  // once, and empty text gives 0. With limit 4000 the loop stops at 4001, however long the text
  // is.
  it->first();
  while (it->next() != icu::BreakIterator::DONE && count <= limit) ++count;
  return count;
}

// Capitals are refused because the digest is compared as text, both inside the release path and
// against the lower-case digest that the download computes.
bool isLowerHexDigest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringFree {
  void operator()(char* s) const { curl_free(s); }
};
using UrlHandle = std::unique_ptr<CURLU, CurlUrlFree>;

UrlHandle parseUrl(const std::string& text) {
  UrlHandle url(curl_url());
  // Path kept as written (no dot-segment folding); unknown schemes still parse
  // as URLs and are refused by the scheme rule.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                           CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
    return nullptr;
  return url;
}

// An absent part and a failed decoding both give no value. locationMatches() relies on that: an
// empty optional equals no string, so a missing host or path is a mismatch.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, CurlStringFree> owned(raw);
  return std::string(raw);
}

// Scheme https (as written), exactly `host`, no port or 443, and no user,
// password, query or fragment; then the percent-decoded path.
bool locationMatches(const std::string& text, CURLU* url, const std::string& host,
                     const std::string& path) {
  // libcurl folds the scheme's case and drops an empty fragment, so both are
  // also checked on the text itself.
  if (!text.starts_with("https:") || text.find('#') != std::string::npos) return false;
  if (urlPart(url, CURLUPART_SCHEME) != "https") return false;
  if (urlPart(url, CURLUPART_HOST) != host) return false;
  // libcurl reports a port only when the URL spells one out, so no port and ":443" pass while
  // ":8443" is refused.
  if (auto port = urlPart(url, CURLUPART_PORT); port && *port != "443") return false;
  if (urlPart(url, CURLUPART_USER) || urlPart(url, CURLUPART_PASSWORD) ||
      urlPart(url, CURLUPART_QUERY) || urlPart(url, CURLUPART_FRAGMENT))
    return false;
  return urlPart(url, CURLUPART_PATH, CURLU_URLDECODE) == path;
}

// The prefix must end in a slash and the artifact must bring its own separator: version 2.1.0 with
// artifact "-x.zip" ends in "/KeshVolume-2.1.0-x.zip".
std::string releasePath(std::string_view prefix, const std::string& version,
                        const std::string& digest, const std::string& artifact) {
  std::string path(prefix);
  path += version + "/" + digest + "/KeshVolume-" + version + artifact;
  return path;
}

Result invalid() { return unexpected(UpdateFailure::invalidManifest); }

}  // namespace

// Works in a fixed order: size bound, envelope, signature, then the release fields. Refused
// content gives invalidManifest, while JSON syntax errors and OpenSSL failures keep their own
// error types.
UpdateClient::Result UpdateClient::parse(std::string_view bytes, const UpdateSettings& settings) {
  if (bytes.size() > maxManifestBytes) return invalid();

  auto envelope = readJson(bytes);
  if (!envelope) return unexpected(envelope.error());
  if (!envelope->is_object()) return invalid();

  const std::string* kid = stringMember(*envelope, "keyId");
  if (!kid || *kid != keyId) return invalid();
  const std::string* payloadText = stringMember(*envelope, "payload");
  if (!payloadText) return invalid();
  auto payload = decodeBase64Strict(*payloadText);
  if (!payload) return invalid();
  const std::string* signatureText = stringMember(*envelope, "signature");
  if (!signatureText) return invalid();
  auto signature = decodeBase64Strict(*signatureText);
  if (!signature || signature->size() != 64) return invalid();

  // The key comes from the settings, not from the manifest, so a bad one is reported as a
  // CryptoError and not as an invalid manifest.
  auto point = decodeBase64Strict(settings.publicKey);
  if (!point) return unexpected(CryptoError{"public key text is not base64"});
  auto key = p256Key(*point);
  if (!key) return unexpected(key.error());
  auto der = derSignature(*signature);
  if (!der) return unexpected(der.error());

  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1)
    return unexpected(cryptoError("verification cannot start"));
  // The result is 1 for a match, 0 for a mismatch and possibly negative for other errors, so only
  // 1 may pass.
  int verified =
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(der->data()), der->size(),
                       reinterpret_cast<const unsigned char*>(payload->data()), payload->size());
  ERR_clear_error();  // a mismatch leaves entries on the queue
  if (verified != 1) return invalid();

  // Parses the very bytes that were verified; decoding the text a second time would loosen that
  // tie.
  auto doc = readJson(*payload);
  if (!doc) return unexpected(doc.error());
  if (!doc->is_object()) return invalid();

  // A missing or non-numeric member yields an empty optional, which also differs from 1 and is
  // refused.
  if (integerMember(*doc, "schemaVersion") != 1) return invalid();
  const std::string* channel = stringMember(*doc, "channel");
  if (!channel || *channel != "stable") return invalid();
  const std::string* version = stringMember(*doc, "version");
  if (!version) return invalid();
  const std::string* notes = stringMember(*doc, "notes");
  if (!notes || graphemeCount(*notes, kMaxNotes) > kMaxNotes) return invalid();
  const json* platforms = objectMember(*doc, "platforms");
  const json* entry = platforms ? objectMember(*platforms, settings.platform) : nullptr;
  if (!entry) return invalid();

  const std::string* url = stringMember(*entry, "url");
  UrlHandle primary = url ? parseUrl(*url) : nullptr;
  if (!primary) return invalid();
  const std::string* sha256 = stringMember(*entry, "sha256");
  if (!sha256 || !isLowerHexDigest(*sha256)) return invalid();
  auto size = integerMember(*entry, "size");
  if (!size || *size < 1 || *size > kMaxSize) return invalid();
  // Binds the URL to the version and digest beside it: an entry for 2.1.0 whose URL names 2.0.0 is
  // refused.
  if (!locationMatches(*url, primary.get(), settings.vendorHost,
                       releasePath("/kesh-volume/releases/", *version, *sha256, settings.artifact)))
    return invalid();
  if (!compareVersions(*version, currentVersion)) return invalid();

  std::string download = *url;
  // A mirror is optional, but once the member exists it must be valid; a wrong type or location
  // fails the manifest instead of falling back to the vendor URL.
  if (entry->contains("cdnUrl")) {
    const std::string* cdn = stringMember(*entry, "cdnUrl");
    UrlHandle mirror = cdn ? parseUrl(*cdn) : nullptr;
    if (!mirror || !locationMatches(*cdn, mirror.get(), settings.downloadHost,
                                    releasePath("/download/releases/kesh-volume/", *version,
                                                *sha256, settings.artifact)))
      return invalid();
    // The mirror replaces the vendor URL as the download address, though the vendor URL had to
    // pass its own check first.
    download = *cdn;
  }
  return UpdateRelease{*version, *notes, std::move(download), *sha256, *size};
}

}  // namespace kesh
