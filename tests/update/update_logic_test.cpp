// Versions, strict base64, manifest verification and the result record.
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "test_signer.h"
#include "update/base64.h"
#include "update/result_record.h"
#include "update/update_client.h"

namespace kesh {
namespace {

using nlohmann::json;
using test::kDigest;

// Checks how the updater decides whether a release may be offered, by running hand-made inputs
// through the real comparison, decoding, manifest and record code. The manifest tests build a JSON
// payload, break one thing in it, sign it with a throwaway key and parse the bytes under settings
// that hold the matching public key. Signing after the edit matters: the signature stays good, so
// a refusal comes from the rule under test. One key pair and one settings object serve all
// manifest tests, so tests that need other settings change a copy. The last test covers the line
// that reports a release as JSON.
TEST(Versions, CompareIsNumericPerComponent) {
  // The expected sign is exact, not just negative or positive. The pairs are picked so that
  // comparing as text would go wrong: "0.10.0" against "0.9.9" gives 1 because 10 > 9, although
  // '1' sorts before '9'. In "1.0.0" against "0.999999.999999" the first component settles it,
  // however large the later ones are.
  struct Case {
    const char *left, *right;
    int expected;
  } cases[] = {
      {"0.2.8", "0.2.8", 0},           {"0.10.0", "0.9.9", 1}, {"0.9.9", "0.10.0", -1},
      {"1.0.0", "0.999999.999999", 1}, {"0.2.10", "0.2.9", 1}, {"999999.999999.999999", "0.0.0", 1},
      {"0.0.0", "0.0.1", -1},
  };
  for (const auto& c : cases) {
    auto r = UpdateClient::compareVersions(c.left, c.right);
    // Has to be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(r) << c.left << " vs " << c.right;
    EXPECT_EQ(*r, c.expected) << c.left << " vs " << c.right;
  }
}

TEST(Versions, MalformedTextsFail) {
  // Each text breaks the form of three plain decimal numbers in one way: wrong count, leading
  // zero, sign, suffix or stray whitespace. "1000000.0.0" has a seven-digit component, one past
  // the 999999 that the test above accepts.
  for (std::string_view bad :
       {"1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3 ", "1.2.3\n", "a1.2.3", "+1.2.3", "",
        "1000000.0.0", "1.2.3-beta", "1..2", " 1.2.3", "1.2.-3"}) {
    // The good version takes the other side in turn, so a malformed text has to be caught in
    // either position.
    EXPECT_FALSE(UpdateClient::compareVersions(bad, "0.2.8")) << '"' << bad << '"';
    EXPECT_FALSE(UpdateClient::compareVersions("0.2.8", bad)) << '"' << bad << '"';
  }
  // Left is examined first; the error is the same either way.
  EXPECT_FALSE(UpdateClient::compareVersions("1.2", "x"));
}

TEST(Versions, IsNewerAgainstRunningVersion) {
  // Only the first element spells out std::pair; the list's element type is deduced from it and
  // the plain braces that follow convert to it. The running version is 0.2.8, so that version
  // itself is not newer. "0.3" cannot be compared, and a failed comparison must count as not
  // newer.
  for (auto [version, newer] : {std::pair{"0.2.9", true},
                                {"0.3.0", true},
                                {"1.0.0", true},
                                {"0.2.8", false},
                                {"0.2.7", false},
                                {"0.1.99", false},
                                {"0.3", false}}) {
    UpdateRelease release{version, "", "", "", 1};
    EXPECT_EQ(release.isNewer(), newer) << version;
  }
}

TEST(Base64Strict, AcceptsOnlyTheCanonicalForm) {
  EXPECT_EQ(decodeBase64Strict(""), "");
  EXPECT_EQ(decodeBase64Strict("TWFu"), "Man");
  EXPECT_EQ(decodeBase64Strict("TWE="), "Ma");
  EXPECT_EQ(decodeBase64Strict("TQ=="), "M");
  // Covers the two non-alphanumeric symbols: + is 62 and / is 63, so the bits 111110 111111 111110
  // 111111 regroup into the bytes fb ff bf.
  EXPECT_EQ(decodeBase64Strict("+/+/"), "\xfb\xff\xbf");
  // Forms that lenient decoders often let through: missing or misplaced padding, data after
  // padding, line breaks and spaces, and the URL-safe symbols - and _.
  for (std::string_view bad : {"TWE", "TQ=", "T===", "====", "TQ==TWFu", "TW=u", "TWFu\n", "TW Fu",
                               "TWF-", "TWF_", "TWFu\r\n", "=TWF"}) {
    EXPECT_FALSE(decodeBase64Strict(bad)) << '"' << bad << '"';
  }
}

// --- manifests -------------------------------------------------------------------

const UpdateSettings& settingsFor(const test::TestSigner& signer) {
  // Built on the first call only; the signer passed to later calls is ignored. This holds together
  // because the fixture passes the same static signer each time.
  static const UpdateSettings settings{signer.publicKeyBase64(), "www.vendor.test",
                                       "dl.mirror.test", std::string(test::kMacPlatform),
                                       std::string(test::kMacArtifact)};
  return settings;
}

// gtest makes a new fixture object for each test, so whatever must stay the same between tests is
// static or refers to something static.
class Manifest : public ::testing::Test {
 protected:
  // Must stay static. settingsFor keeps the public key of the first signer it sees, so a new key
  // pair per test would make every test after the first fail signature verification.
  static inline test::TestSigner signer = test::TestSigner::generate();
  const UpdateSettings& settings = settingsFor(signer);

  // The default 0.2.9 is one step above the running 0.2.8. The payload has no cdnUrl; tests that
  // want a mirror add one.
  json validPayload(const std::string& version = "0.2.9") const {
    return test::payload(version, settings.vendorHost);
  }
  UpdateClient::Result parse(const std::string& bytes) const {
    return UpdateClient::parse(bytes, settings);
  }
};

// A failed check prints these as integers: 0 ok, 1 invalid, 2 jsonError, 3 cryptoError.
enum class Expect { ok, invalid, jsonError, cryptoError };

::testing::AssertionResult outcomeIs(const UpdateClient::Result& r, Expect e) {
  // The chain tests r first, so error() is read only on a failed result. An error of none of the
  // three named kinds falls through to ok, which the next check has to allow for.
  Expect got = r                                                  ? Expect::ok
               : std::holds_alternative<UpdateFailure>(r.error()) ? Expect::invalid
               : std::holds_alternative<JsonError>(r.error())     ? Expect::jsonError
               : std::holds_alternative<CryptoError>(r.error())   ? Expect::cryptoError
                                                                  : Expect::ok;
  // A TransferError would reach this point labelled ok and could pass for an expected success.
  // This condition makes it a failure whatever was expected.
  if (r || !std::holds_alternative<TransferError>(r.error())) {
    if (got == e) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "outcome " << static_cast<int>(got) << ", expected " << static_cast<int>(e);
}

// A correctly signed payload, edited before signing.
TEST_F(Manifest, PayloadRules) {
  // Four emoji joined by three zero-width joiners: seven code points and 25 bytes in UTF-8, but a
  // single grapheme cluster. With 3999 letters before it the notes are exactly 4000 clusters yet
  // 4006 code points, so the case passes only if clusters are what is counted.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The json& return type is needed: without it the lambda would return a copy and the edits would
  // never reach the payload.
  auto entry = [](json& p) -> json& { return p["platforms"]["macos-universal"]; };
  const std::string v = "0.2.9";
  const std::string vendor = settings.vendorHost, mirror = settings.downloadHost;

  // Each edit receives a fresh valid payload by reference and should break one rule only, so that
  // the outcome can be blamed on it. The size rows sit on both sides of the limit: 1073741824 is
  // accepted, 1073741825 is not.
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    Expect expected;
  } cases[] = {
      {"valid", [](json&) {}, Expect::ok},
      {"schemaVersion 1.0", [](json& p) { p["schemaVersion"] = 1.0; }, Expect::ok},
      {"schemaVersion 1.9 drops the fraction", [](json& p) { p["schemaVersion"] = 1.9; },
       Expect::ok},
      {"schemaVersion 2", [](json& p) { p["schemaVersion"] = 2; }, Expect::invalid},
      {"schemaVersion text", [](json& p) { p["schemaVersion"] = "1"; }, Expect::invalid},
      {"schemaVersion true", [](json& p) { p["schemaVersion"] = true; }, Expect::invalid},
      {"schemaVersion missing", [](json& p) { p.erase("schemaVersion"); }, Expect::invalid},
      {"channel beta", [](json& p) { p["channel"] = "beta"; }, Expect::invalid},
      {"version 1.2", [](json& p) { p["version"] = "1.2"; }, Expect::invalid},
      {"version number", [](json& p) { p["version"] = 1; }, Expect::invalid},
      {"notes 4000 clusters", [&](json& p) { p["notes"] = repeat("a", 3999) + family; },
       Expect::ok},
      {"notes 4001 clusters", [&](json& p) { p["notes"] = repeat("a", 3999) + family + "b"; },
       Expect::invalid},
      {"notes empty", [](json& p) { p["notes"] = ""; }, Expect::ok},
      {"notes missing", [](json& p) { p.erase("notes"); }, Expect::invalid},
      {"platform missing",
       [](json& p) {
         // Still an object with an entry in it, so the refusal is for the absent macos-universal
         // key and not for the type of platforms.
         p["platforms"] = json::object({{"linux", json::object()}});
       },
       Expect::invalid},
      {"platforms array", [](json& p) { p["platforms"] = json::array(); }, Expect::invalid},
      {"sha256 upper case",
       [&](json& p) {
         std::string up = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
         entry(p)["sha256"] = up;
         // The URL carries the digest as a folder, so it is rebuilt with the same upper-case text.
         // Otherwise the mismatch between the two would be enough to refuse the entry and the
         // letter-case rule would go untested. The two length cases below do the same.
         entry(p)["url"] = test::primaryUrl(vendor, v, up);
       },
       Expect::invalid},
      {"sha256 63 digits",
       [&](json& p) {
         // Dropping the first of the 64 digits leaves 63.
         entry(p)["sha256"] = std::string(kDigest.substr(1));
         entry(p)["url"] = test::primaryUrl(vendor, v, kDigest.substr(1));
       },
       Expect::invalid},
      {"sha256 65 digits",
       [&](json& p) {
         entry(p)["sha256"] = std::string(kDigest) + "0";
         entry(p)["url"] = test::primaryUrl(vendor, v, std::string(kDigest) + "0");
       },
       Expect::invalid},
      {"size 0", [&](json& p) { entry(p)["size"] = 0; }, Expect::invalid},
      {"size -1", [&](json& p) { entry(p)["size"] = -1; }, Expect::invalid},
      {"size 1 GiB", [&](json& p) { entry(p)["size"] = 1073741824; }, Expect::ok},
      {"size 1 GiB + 1", [&](json& p) { entry(p)["size"] = 1073741825; }, Expect::invalid},
      {"size 0.5", [&](json& p) { entry(p)["size"] = 0.5; }, Expect::invalid},
      {"size 1e300", [&](json& p) { entry(p)["size"] = 1e300; }, Expect::invalid},
      {"size text", [&](json& p) { entry(p)["size"] = "10"; }, Expect::invalid},
      {"url http",
       [&](json& p) { entry(p)["url"] = "http" + test::primaryUrl(vendor, v).substr(5); },
       Expect::invalid},
      {"url HTTPS",
       [&](json& p) { entry(p)["url"] = "HTTPS" + test::primaryUrl(vendor, v).substr(5); },
       Expect::invalid},
      {"url port 443 written out",
       [&](json& p) { entry(p)["url"] = test::primaryUrl(vendor + ":443", v); }, Expect::ok},
      {"url port 8443", [&](json& p) { entry(p)["url"] = test::primaryUrl(vendor + ":8443", v); },
       Expect::invalid},
      {"url query", [&](json& p) { entry(p)["url"] = test::primaryUrl(vendor, v) + "?a=1"; },
       Expect::invalid},
      {"url empty query", [&](json& p) { entry(p)["url"] = test::primaryUrl(vendor, v) + "?"; },
       Expect::invalid},
      {"url fragment", [&](json& p) { entry(p)["url"] = test::primaryUrl(vendor, v) + "#x"; },
       Expect::invalid},
      {"url empty fragment", [&](json& p) { entry(p)["url"] = test::primaryUrl(vendor, v) + "#"; },
       Expect::invalid},
      {"url user", [&](json& p) { entry(p)["url"] = test::primaryUrl("me@" + vendor, v); },
       Expect::invalid},
      {"url user and password",
       [&](json& p) { entry(p)["url"] = test::primaryUrl("me:pw@" + vendor, v); }, Expect::invalid},
      {"url host in other case",
       [&](json& p) { entry(p)["url"] = test::primaryUrl("WWW.vendor.test", v); }, Expect::invalid},
      {"url percent-encoded path",
       [&](json& p) {
         std::string u = test::primaryUrl(vendor, v);
         // The 10 is the length of "/releases/". %65 is the letter e, so the path decodes to the
         // expected one and is accepted.
         entry(p)["url"] = u.replace(u.find("/releases/"), 10, "/rel%65ases/");
       },
       Expect::ok},
      {"url with dot segments",
       [&](json& p) {
         std::string u = test::primaryUrl(vendor, v);
         // Resolving the dots would lead back to /releases/, yet this spelling is refused.
         entry(p)["url"] = u.replace(u.find("/releases/"), 10, "/x/../releases/");
       },
       Expect::invalid},
      {"url not a URL", [&](json& p) { entry(p)["url"] = "not a url"; }, Expect::invalid},
      {"url file name of another version",
       [&](json& p) {
         std::string u = test::primaryUrl(vendor, v);
         // rfind picks the last occurrence of the version, the one in the file name; 5 is the
         // length of "0.2.9".
         entry(p)["url"] = u.replace(u.rfind("0.2.9"), 5, "0.3.0");
       },
       Expect::invalid},
      {"url digest folder differs",
       [&](json& p) { entry(p)["url"] = test::primaryUrl(vendor, v, std::string(64, 'f')); },
       Expect::invalid},
      {"url on the download host", [&](json& p) { entry(p)["url"] = test::primaryUrl(mirror, v); },
       Expect::invalid},
      {"url missing", [&](json& p) { entry(p).erase("url"); }, Expect::invalid},
      {"cdnUrl valid", [&](json& p) { entry(p)["cdnUrl"] = test::mirrorUrl(mirror, v); },
       Expect::ok},
      {"cdnUrl on the vendor host",
       [&](json& p) { entry(p)["cdnUrl"] = test::mirrorUrl(vendor, v); }, Expect::invalid},
      {"cdnUrl with the primary path",
       [&](json& p) { entry(p)["cdnUrl"] = test::primaryUrl(mirror, v); }, Expect::invalid},
      {"cdnUrl a number", [&](json& p) { entry(p)["cdnUrl"] = 42; }, Expect::invalid},
      {"cdnUrl null", [&](json& p) { entry(p)["cdnUrl"] = nullptr; }, Expect::invalid},
      {"payload is an array", [](json& p) { p = json::array({1}); }, Expect::invalid},
  };
  for (const auto& c : cases) {
    json p = validPayload(v);
    c.edit(p);
    // Signed after the edit, so the signature matches even a broken payload and parsing gets as
    // far as the payload rules.
    auto r = parse(signer.manifest(p.dump()));
    EXPECT_TRUE(outcomeIs(r, c.expected)) << c.name;
  }
}

TEST_F(Manifest, ReleaseCarriesTheFieldsAndTheChosenLocation) {
  json p = validPayload("0.3.0");
  auto r = parse(signer.manifest(p.dump()));
  ASSERT_TRUE(r);
  // Compares the whole release. With no cdnUrl in the entry, the download location is the primary
  // URL.
  EXPECT_EQ(
      *r, (UpdateRelease{"0.3.0", "修复了若干问题", test::primaryUrl(settings.vendorHost, "0.3.0"),
                         std::string(kDigest), 12345678}));
  EXPECT_TRUE(r->isNewer());

  // Once a valid cdnUrl is present it is chosen over the primary URL, which stays in the entry.
  p["platforms"]["macos-universal"]["cdnUrl"] = test::mirrorUrl(settings.downloadHost, "0.3.0");
  r = parse(signer.manifest(p.dump()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->download, test::mirrorUrl(settings.downloadHost, "0.3.0"));

  // An older or equal release is still a valid manifest.
  r = parse(signer.manifest(validPayload("0.2.8").dump()));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->isNewer());
}

// Several platform entries in one manifest: each build reads only the entry
// its settings name, by its own file name; the others are ignored, valid or not.
TEST_F(Manifest, TheSettingsNameThePlatformEntry) {
  const std::string v = "0.3.0";
  const std::string vendor = settings.vendorHost, mirror = settings.downloadHost;
  const std::string linuxEntry = "linux-x86_64", tarball = "-linux-x86_64.tar.gz";
  // A copy, as the original is shared by all the manifest tests. Key and hosts stay the same, so
  // one signed manifest verifies under both settings and only the entry and file name looked for
  // differ.
  UpdateSettings onLinux = settings;
  onLinux.platform = linuxEntry;
  onLinux.artifact = tarball;

  json both = validPayload(v);
  both["platforms"][linuxEntry] = test::platformEntry(v, vendor, tarball);
  // Differs from the 12345678 in the macOS entry, so a size read from the wrong entry shows up at
  // the end of the test.
  both["platforms"][linuxEntry]["size"] = 4242;

  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    Expect onMac, onLinux;
  } cases[] = {
      {"both entries", [](json&) {}, Expect::ok, Expect::ok},
      {"only the macOS entry", [&](json& p) { p["platforms"].erase(linuxEntry); }, Expect::ok,
       Expect::invalid},
      {"only the Linux entry", [&](json& p) { p["platforms"].erase("macos-universal"); },
       Expect::invalid, Expect::ok},
      {"Linux entry named in other letter case",
       [&](json& p) {
         // Copied before the erase, so the entry itself stays valid and only its name is wrong.
         p["platforms"]["Linux-x86_64"] = p["platforms"][linuxEntry];
         p["platforms"].erase(linuxEntry);
       },
       Expect::ok, Expect::invalid},
      {"Linux entry with the macOS file name",
       [&](json& p) { p["platforms"][linuxEntry]["url"] = test::primaryUrl(vendor, v); },
       Expect::ok, Expect::invalid},
      {"macOS entry with the Linux file name",
       [&](json& p) {
         // Host, version and digest still fit; the file name alone is wrong for macOS.
         p["platforms"]["macos-universal"]["url"] = test::primaryUrl(vendor, v, kDigest, tarball);
       },
       Expect::invalid, Expect::ok},
      {"Linux entry with a bad mirror",
       [&](json& p) { p["platforms"][linuxEntry]["cdnUrl"] = test::mirrorUrl(mirror, v); },
       Expect::ok, Expect::invalid},
      {"Linux entry not an object", [&](json& p) { p["platforms"][linuxEntry] = "x"; }, Expect::ok,
       Expect::invalid},
  };
  for (const auto& c : cases) {
    json p = both;
    c.edit(p);
    const std::string m = signer.manifest(p.dump());
    // The same signed bytes go to both settings, so any difference in outcome comes from the
    // settings alone.
    EXPECT_TRUE(outcomeIs(parse(m), c.onMac)) << c.name << " (macOS settings)";
    EXPECT_TRUE(outcomeIs(UpdateClient::parse(m, onLinux), c.onLinux)) << c.name << " (Linux)";
  }

  // The release comes from the named entry alone, its mirror included.
  both["platforms"][linuxEntry]["cdnUrl"] = test::mirrorUrl(mirror, v, kDigest, tarball);
  const std::string m = signer.manifest(both.dump());
  auto r = UpdateClient::parse(m, onLinux);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (UpdateRelease{v, "修复了若干问题", test::mirrorUrl(mirror, v, kDigest, tarball),
                               std::string(kDigest), 4242}));
  r = parse(m);
  ASSERT_TRUE(r);
  // The mirror was added to the Linux entry only, so macOS still gets its primary URL.
  EXPECT_EQ(r->download, test::primaryUrl(vendor, v));
  EXPECT_EQ(r->size, 12345678);
}

TEST_F(Manifest, EnvelopeRules) {
  const std::string payload = validPayload().dump();
  // The raw 64-byte form of the signature, not DER; the cases below cut it, lengthen it and swap
  // in the DER form.
  const std::string sig = signer.signRaw(payload);
  const std::string valid = signer.manifest(payload);
  // Replaces one member of the valid envelope. Writing the envelope out again does not spoil the
  // signature, which covers the payload bytes and not the JSON around them.
  auto withMember = [&](const char* key, json value) {
    json e = json::parse(valid);
    e[key] = std::move(value);
    return e.dump();
  };
  // The same JSON values, indented over several lines. The bytes differ from those signed, so the
  // old signature must not fit: verification works on bytes, not on parsed content.
  std::string respaced = validPayload().dump(1);
  // std::string counts the appended zero byte, which makes the length 65.
  std::string sig65 = sig + '\0';

  // The expected kinds also pin the order of the checks. 65,537 exclamation marks are not JSON,
  // yet the outcome is invalid rather than jsonError, so the size limit has to be applied before
  // parsing. Padding the valid manifest to exactly 65,536 bytes still passes.
  struct Case {
    const char* name;
    std::string bytes;
    Expect expected;
  } cases[] = {
      {"valid", valid, Expect::ok},
      {"65,536 bytes", test::padTo(valid, 65536), Expect::ok},
      {"65,537 bytes", test::padTo(valid, 65537), Expect::invalid},
      {"65,537 bytes of garbage", std::string(65537, '!'), Expect::invalid},
      {"empty", "", Expect::jsonError},
      {"not JSON", "{\"keyId\":", Expect::jsonError},
      {"bare string", "\"x\"", Expect::jsonError},
      {"bare number", "1", Expect::jsonError},
      {"number out of range", "{\"n\":1e400}", Expect::jsonError},
      {"array", "[]", Expect::invalid},
      {"keyId in other letter case", test::envelope(payload, sig, "Kesh-volume-p256-2026-01"),
       Expect::invalid},
      {"keyId missing",
       [&] {
         // withMember can only set a member, so the removal is done in a lambda called on the
         // spot.
         json e = json::parse(valid);
         e.erase("keyId");
         return e.dump();
       }(),
       Expect::invalid},
      {"keyId a number", withMember("keyId", 1), Expect::invalid},
      {"payload with a line break", withMember("payload", test::base64(payload).insert(8, "\n")),
       Expect::invalid},
      {"payload not a string", withMember("payload", json::object()), Expect::invalid},
      {"signature with a line break", withMember("signature", test::base64(sig).insert(8, "\n")),
       Expect::invalid},
      {"signature empty", withMember("signature", ""), Expect::invalid},
      {"signature of 63 bytes", test::envelope(payload, sig.substr(0, 63)), Expect::invalid},
      {"signature of 65 bytes", test::envelope(payload, sig65), Expect::invalid},
      {"signature in DER", test::envelope(payload, signer.signDer(payload)), Expect::invalid},
      {"signature of zeros", test::envelope(payload, std::string(64, '\0')), Expect::invalid},
      {"payload re-serialised with other spacing", test::envelope(respaced, sig), Expect::invalid},
      {"signed by another key", test::TestSigner::generate().manifest(payload), Expect::invalid},
      {"signed payload that is not JSON", signer.manifest("{not json"), Expect::jsonError},
      {"signed payload that is a bare string", signer.manifest("\"x\""), Expect::jsonError},
  };
  for (const auto& c : cases) EXPECT_TRUE(outcomeIs(parse(c.bytes), c.expected)) << c.name;
}

TEST_F(Manifest, UnusableKeyIsTheSignatureLibrarysError) {
  const std::string m = signer.manifest(validPayload().dump());
  // 65 bytes starting with 4 is the uncompressed form of a P-256 point, with 32 bytes each for x
  // and y. Here x is 0 and y is 1, which does not satisfy the curve equation, so the length and
  // prefix are right but the point is not.
  std::string offCurve(65, '\0');
  offCurve[0] = 4;
  offCurve[64] = 1;
  for (const std::string& key :
       {test::base64(offCurve), std::string("not base64!"), test::base64(std::string(33, '\2'))}) {
    UpdateSettings s = settings;
    s.publicKey = key;
    // The manifest is correctly signed, so the key alone is at fault. That must come back as a
    // CryptoError, distinct from the invalid outcome that a signature which does not fit gets.
    EXPECT_TRUE(outcomeIs(UpdateClient::parse(m, s), Expect::cryptoError)) << key;
  }
}

TEST(ResultRecord, CompactSortedWithEscapedSlashes) {
  UpdateRelease release{"0.3.0", "notes", "https://h.test/a/b.dmg?x", "ab", 5};
  // Pins the exact text: keys in alphabetical order, no spaces, each slash written as \/, and one
  // line break at the end. The notes and the size of the release do not appear.
  EXPECT_EQ(resultRecordLine(release),
            "{\"current\":\"0.2.8\",\"latest\":\"0.3.0\",\"sha256\":\"ab\","
            "\"signatureVerified\":true,\"updateAvailable\":true,"
            "\"url\":\"https:\\/\\/h.test\\/a\\/b.dmg?x\"}\n");
  release.version = "0.2.8";
  // The version now equals the running one, which turns the flag to false. The commas in the
  // search text tie the match to the whole member.
  EXPECT_NE(resultRecordLine(release)->find(",\"updateAvailable\":false,"), std::string::npos);
  // The byte ff cannot occur in UTF-8, so the URL cannot be written as JSON text; the function
  // then returns no line at all instead of a damaged one.
  release.download = "https://h.test/\xff";
  EXPECT_EQ(resultRecordLine(release), std::nullopt);
}

}  // namespace
}  // namespace kesh
