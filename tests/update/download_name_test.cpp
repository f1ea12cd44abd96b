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
  // The query and fragment must go before the last slash is sought: in "b.tar.gz?sig=1/2#part/3"
  // the last slash of the whole text would give "3". The scheme matches in either case, but http
  // and file give no name. Dot names and slashes are judged after decoding, so "%2E%2E" fares like
  // "..".
  const Case cases[] = {
      {"https://www.example.com/kesh-volume/releases/KeshVolume-0.3.0-linux-x86_64.tar.gz",
       "KeshVolume-0.3.0-linux-x86_64.tar.gz"},
      {"HTTPS://host/a/b.tar.gz?sig=1/2#part/3", "b.tar.gz"},
      {"https://host/dir/Kesh%20Volume%E9%9F%B3.zip", "Kesh Volume音.zip"},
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

// The name stands on its own, whatever the manifest's rules let through: a
// plain file name or nothing.
TEST(DownloadName, TakesOnlyAPlainFileName) {
  // The longest name accepted. The cases around it use 200 and 201 bytes to pin the limit from
  // both sides.
  const std::string longest(200, 'a');
  struct Case {
    const char* what;
    std::string segment;  // as it stands in the URL
    std::optional<std::string> name;
  };
  // Length counts decoded bytes, not characters or URL text: 197 letters plus the three bytes of
  // "%E9%9F%B3" make 200 and pass, while 199 plus the two of "%C3%A9" make 201 and fail. A dot or
  // dash is refused at the front and allowed inside. Invisible characters are not refused as a
  // group: the joiner U+200D passes because emoji need it, while the direction mark U+200F does
  // not.
  const Case cases[] = {
      {"200 bytes", longest, longest},
      {"200 bytes, escaped", std::string(197, 'a') + "%E9%9F%B3", std::string(197, 'a') + "音"},
      {"an inner dot and dash", "a.-b-c.tar.gz", "a.-b-c.tar.gz"},
      {"a space and non-ASCII letters", "Kesh%20音量.zip", "Kesh 音量.zip"},
      {"a zero-width joiner inside an emoji", "%F0%9F%91%A9%E2%80%8D%F0%9F%92%BB.zip",
       "\U0001F469\u200D\U0001F4BB.zip"},
      {"201 bytes", longest + "b", std::nullopt},
      {"307 bytes", std::string(300, 'a') + ".tar.gz", std::nullopt},
      {"201 bytes once decoded", std::string(199, 'a') + "%C3%A9", std::nullopt},
      {"a hidden name", ".bashrc", std::nullopt},
      {"a hidden name, escaped", "%2Ebashrc", std::nullopt},
      {"an option", "-rf", std::nullopt},
      {"an option, escaped", "%2Drf", std::nullopt},
      {"a newline", "a%0Ab.tar.gz", std::nullopt},
      {"a carriage return", "a%0Db", std::nullopt},
      {"a tab", "a%09b", std::nullopt},
      {"a terminal escape", "a%1B%5B31mb", std::nullopt},
      {"DEL", "a%7Fb", std::nullopt},
      {"a C1 control (U+009B, CSI)", "a%C2%9Bb", std::nullopt},
      {"a line separator", "a%E2%80%A8b", std::nullopt},
      {"a right-to-left override", "photo%E2%80%AEgpj.exe", std::nullopt},
      {"a left-to-right embedding", "a%E2%80%AAb", std::nullopt},
      {"a first-strong isolate", "a%E2%81%A8b", std::nullopt},
      {"a pop directional isolate", "a%E2%81%A9b", std::nullopt},
      {"a right-to-left mark", "a%E2%80%8Fb", std::nullopt},
      {"an Arabic letter mark", "a%D8%9Cb", std::nullopt},
      {"not UTF-8", "caf%E9.zip", std::nullopt},
      {"an overlong slash", "a%C0%AFb", std::nullopt},
      {"a surrogate", "a%ED%A0%80b", std::nullopt},
  };
  // The URL around the segment is fixed and valid, so a refusal comes from the name itself.
  for (const Case& c : cases)
    EXPECT_EQ(downloadFileName("https://host/dir/" + c.segment), c.name) << c.what;
}

TEST(DownloadName, NumbersPastTakenNamesKeepingTheExtension) {
  struct Case {
    const char* name;
    // Stands in for the folder's contents: the function learns what is taken through a callback,
    // so no files are needed.
    std::set<std::string> taken;
    const char* expected;
  };
  // The number goes before the extension. A compressed tar's double ending counts as one, in upper
  // case too: "a.TAR.ZST" becomes "a (1).TAR.ZST". Otherwise the last dot decides, even in a
  // version, so "KeshVolume-0.3.0" splits before ".0". A dot at the very start or end begins no
  // extension. For ".tar.gz" the double ending would leave no name in front, so just ".gz" is
  // split off.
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
  // The callback compares whole names exactly. With "a.tar.gz" and "a (2).tar.gz" taken, "a
  // (1).tar.gz" is not in the set and is the answer.
  for (const Case& c : cases)
    EXPECT_EQ(firstFreeFileName(c.name, [&](const std::string& n) { return c.taken.count(n) > 0; }),
              c.expected)
        << c.name;
}

}  // namespace
}  // namespace kesh
