// A build with the macOS entry's settings reads the original manifests as they
// are: the "macos-universal" entry and the disk image's file name, through the
// settings the build links (the test key and loopback hosts).
#include <gtest/gtest.h>

#include "test_signer.h"
#include "update/update_client.h"

namespace kesh {
namespace {

const std::string kDigest(test::kDigest);

// The payload written out by hand, as the vendor's release tooling writes it.
std::string payloadText(const std::string& platforms) {
  return "{\n  \"schemaVersion\": 1,\n  \"channel\": \"stable\",\n  \"version\": \"0.3.0\",\n"
         "  \"notes\": \"\\u4fee\\u590d\\u4e86\\u82e5\\u5e72\\u95ee\\u9898\",\n"
         "  \"platforms\": {\n" +
         platforms + "\n  }\n}\n";
}

std::string entry(const std::string& name, const std::string& fileName, bool mirror) {
  std::string text = "    \"" + name +
                     "\": {\n      \"url\": \"https://127.0.0.1/kesh-volume/releases/0.3.0/" +
                     kDigest + "/" + fileName + "\",\n      \"sha256\": \"" + kDigest +
                     "\",\n      \"size\": 48213760";
  if (mirror)
    text +=
        ",\n      \"cdnUrl\": "
        "\"https://downloads.kesh-test.invalid/download/releases/kesh-volume/0.3.0/" +
        kDigest + "/" + fileName + "\"";
  return text + "\n    }";
}

class MacSettings : public ::testing::Test {
 protected:
  static inline test::TestSigner signer = test::TestSigner::fromPemFile(KESH_TEST_SIGNING_KEY);
  const UpdateSettings& settings = builtInUpdateSettings();
};

TEST_F(MacSettings, TheBuildCarriesTheMacEntry) {
  EXPECT_EQ(settings.platform, "macos-universal");
  EXPECT_EQ(settings.artifact, "-macOS-Universal.dmg");
  EXPECT_EQ(settings.publicKey, signer.publicKeyBase64());
}

TEST_F(MacSettings, ReadsTheOriginalManifest) {
  const std::string dmg = "KeshVolume-0.3.0-macOS-Universal.dmg";
  auto r = UpdateClient::parse(signer.manifest(payloadText(entry("macos-universal", dmg, false))),
                               settings);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            (UpdateRelease{"0.3.0", "修复了若干问题",
                           "https://127.0.0.1/kesh-volume/releases/0.3.0/" + kDigest + "/" + dmg,
                           kDigest, 48213760}));

  r = UpdateClient::parse(signer.manifest(payloadText(entry("macos-universal", dmg, true))),
                          settings);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->download,
            "https://downloads.kesh-test.invalid/download/releases/kesh-volume/0.3.0/" + kDigest +
                "/" + dmg);

  // Beside a Linux entry, and with the Linux entry alone.
  const std::string linuxEntry =
      entry("linux-x86_64", "KeshVolume-0.3.0-linux-x86_64.tar.gz", true);
  r = UpdateClient::parse(
      signer.manifest(payloadText(linuxEntry + ",\n" + entry("macos-universal", dmg, false))),
      settings);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->download.ends_with(dmg));
  EXPECT_FALSE(UpdateClient::parse(signer.manifest(payloadText(linuxEntry)), settings));
}

}  // namespace
}  // namespace kesh
