// The file name a release download takes: from its URL, and numbered past the
// names already in the folder.
#include <gtest/gtest.h>

#include <set>

#include "update/download_name.h"

namespace kesh {
namespace {

TEST(DownloadName, TakesTheUrlsLastSegmentPercentDecoded) {
  struct Case {
    const char* url;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"https://www.example.com/kesh-volume/releases/KeshVolume-0.3.0-linux-x86_64.tar.gz",
       "KeshVolume-0.3.0-linux-x86_64.tar.gz"},
      {"HTTPS://host/a/b.tar.gz?sig=1/2#part/3", "b.tar.gz"},
      {"https://host/dir/Kesh%20Volume%E9%9F%B3.zip", "Kesh Volume音.zip"},
      {"https://host/.hidden", ".hidden"},
      {"https://host/a%2Fb", std::nullopt},  // a slash once decoded
      {"https://host/a%00b", std::nullopt},  // a NUL once decoded
      {"https://host/a%2", std::nullopt},    // escape cut short
      {"https://host/a%zz", std::nullopt},   // not hex
      {"https://host/dir/", std::nullopt},   // empty segment
      {"https://host", std::nullopt},        // no path
      {"https://host/..", std::nullopt},
      {"https://host/%2E%2E", std::nullopt},  // ".." spelled as escapes
      {"https://host/.", std::nullopt},
      {"http://host/file.tar.gz", std::nullopt},
      {"file:///tmp/file.tar.gz", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(downloadFileName(c.url), c.name) << c.url;
}

TEST(DownloadName, NumbersPastTakenNamesKeepingTheExtension) {
  struct Case {
    const char* name;
    std::set<std::string> taken;
    const char* expected;
  };
  const Case cases[] = {
      {"KeshVolume-0.3.0-linux-x86_64.tar.gz", {}, "KeshVolume-0.3.0-linux-x86_64.tar.gz"},
      {"KeshVolume-0.3.0-linux-x86_64.tar.gz",
       {"KeshVolume-0.3.0-linux-x86_64.tar.gz"},
       "KeshVolume-0.3.0-linux-x86_64 (1).tar.gz"},
      {"KeshVolume-0.3.0-linux-x86_64.tar.gz",
       {"KeshVolume-0.3.0-linux-x86_64.tar.gz", "KeshVolume-0.3.0-linux-x86_64 (1).tar.gz"},
       "KeshVolume-0.3.0-linux-x86_64 (2).tar.gz"},
      // A gap is filled: only the names taken count, not how many there are.
      {"a.tar.gz", {"a.tar.gz", "a (2).tar.gz"}, "a (1).tar.gz"},
      {"a.tar.xz", {"a.tar.xz"}, "a (1).tar.xz"},
      {"a.tar.bz2", {"a.tar.bz2"}, "a (1).tar.bz2"},
      {"a.TAR.ZST", {"a.TAR.ZST"}, "a (1).TAR.ZST"},
      {"a.b.zip", {"a.b.zip"}, "a.b (1).zip"},
      {"KeshVolume-0.3.0", {"KeshVolume-0.3.0"}, "KeshVolume-0.3 (1).0"},
      {"README", {"README"}, "README (1)"},
      {"trailing.", {"trailing."}, "trailing. (1)"},
      {".hidden", {".hidden"}, ".hidden (1)"},
      {".hidden.tar.gz", {".hidden.tar.gz"}, ".hidden (1).tar.gz"},
      {".tar.gz", {".tar.gz"}, ".tar (1).gz"},  // a hidden name, not only an extension
      {"x.tar.gz.part", {"x.tar.gz.part"}, "x.tar.gz (1).part"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(firstFreeFileName(c.name, [&](const std::string& n) { return c.taken.count(n) > 0; }),
              c.expected)
        << c.name;
}

}  // namespace
}  // namespace kesh
