// The imported-scene file name rule and the title rules of an import.
#include "scenes/scene_name.h"
#include "scenes/scene_library.h"
#include "scenes/scene_text.h"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <optional>
#include <string>

namespace kesh {
namespace {

// Checks how scene file names are parsed and how the text helpers beneath that rule behave. A
// table of names goes through SceneLibrary::entry, which must give either the id and title or
// nothing. A sweep over the code points then compares the same parser with the cluster boundaries
// from GraphemeBreaker. The remaining tests call the scene_text functions directly: the
// white-space set, shortening to a byte limit and UTF-8 validity.
const std::string kUuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string kUpperUuid = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

struct NameCase {
  const char* what;
  // Held as std::string because one case contains a NUL, which would cut a C string short.
  std::string name;
  std::optional<std::string> title;  // none: refused
};

class SceneNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SceneNameTest, ParsesOrRefuses) {
  const NameCase& c = GetParam();
  const auto entry = SceneLibrary::entry(c.name);
  if (!c.title) {
    EXPECT_FALSE(entry) << c.what;
    return;
  }
  // ASSERT rather than EXPECT, since the lines below dereference the entry.
  ASSERT_TRUE(entry) << c.what;
  // The id is the whole file name, not just the UUID, and an upper-case UUID keeps its case.
  EXPECT_EQ(entry->id, c.name);
  EXPECT_EQ(entry->title, *c.title);
}

// The lengths follow from a 36-character UUID: with the hyphen (37) and ".html" (5) a name without
// a title has 42, so one more character makes the shortest valid name, 43. The NUL case passes its
// length, 9, so that the bytes after the NUL stay in the name.
INSTANTIATE_TEST_SUITE_P(
    Names, SceneNameTest,
    ::testing::Values(
        NameCase{"lower-case UUID", kUuid + "-Sunset.html", "Sunset"},
        NameCase{"upper-case UUID", kUpperUuid + "-Sunset.html", "Sunset"},
        NameCase{"shortest name, 43 characters", kUuid + "-x.html", "x"},
        NameCase{"Chinese title", kUuid + "-雾中小屋.html", "雾中小屋"},
        NameCase{"title of spaces", kUuid + "- .html", " "},
        NameCase{"title with an inner hyphen and dot", kUuid + "-a-b.c.html", "a-b.c"},
        NameCase{"combining mark inside the title", kUuid + "-e\u0301.html", "e\u0301"},
        NameCase{"emoji with skin tone", kUuid + "-\U0001F44D\U0001F3FD.html",
                 "\U0001F44D\U0001F3FD"},
        NameCase{"the selection file", "selected", std::nullopt},
        NameCase{"a hidden file", ".hidden", std::nullopt},
        NameCase{"hidden file of scene form", "." + kUuid + "-x.html", std::nullopt},
        NameCase{"no hyphen after the UUID", kUuid + "Sunset.html", std::nullopt},
        NameCase{"hyphen and extension only (42)", kUuid + "-.html", std::nullopt},
        NameCase{"a slash", kUuid + "-a/b.html", std::nullopt},
        NameCase{"a leading path", "x/" + kUuid + "-Sunset.html", std::nullopt},
        NameCase{"capital extension", kUuid + "-Sunset.HTML", std::nullopt},
        NameCase{"extension .htm", kUuid + "-Sunset.htm", std::nullopt},
        NameCase{"UUID without hyphens", "3f2504e04f8941d39a0c0305e82c3301-abcd-Sunset.html",
                 std::nullopt},
        NameCase{"UUID with a non-hex digit", "3f2504e0-4f89-41d3-9a0c-0305e82c330g-Sunset.html",
                 std::nullopt},
        NameCase{"braced UUID", "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}-Sunset.html", std::nullopt},
        NameCase{"combining mark fused to the hyphen", kUuid + "-\u0301x.html", std::nullopt},
        NameCase{"combining mark fused to the UUID", kUuid.substr(0, 35) + "1\u0301-x.html",
                 std::nullopt},
        NameCase{"prepended mark fused to the dot", kUuid + "-x\u0600.html", std::nullopt},
        NameCase{"not UTF-8", kUuid + "-caf\xE9.html", std::nullopt},
        NameCase{"NUL inside", kUuid + std::string("-a\0b.html", 9), std::nullopt},
        NameCase{"a parent reference", "../" + kUuid + "-x.html", std::nullopt}));

// The parser decides the title's seams with the hyphen and the dot by the code
// points' break property; every code point on either side must give the answer
// of ICU's full cluster iterator (this also guards an ICU upgrade with new rules).
TEST(SceneNameSeamTest, EveryCodePointAgreesWithTheClusterIterator) {
  scene_text::GraphemeBreaker breaker;
  const std::string prefix = kUuid + "-";
  int mismatches = 0;
  for (UChar32 c = 1; c <= 0x10FFFF; ++c) {
    // Surrogates have no UTF-8 form. A slash is refused whatever the clusters are, as NUL is,
    // which is why the loop starts at 1.
    if (U_IS_SURROGATE(c) || c == '/') continue;
    char buffer[4];
    int32_t length = 0;
    // Writes without a bounds check and advances length; four bytes hold any code point up to
    // U+10FFFF.
    U8_APPEND_UNSAFE(buffer, length, c);
    const std::string character(buffer, static_cast<std::size_t>(length));
    for (const std::string& title : {character + "x", "x" + character}) {
      const std::string name = prefix + title + ".html";
      const auto b = breaker.boundaries(name);
      const std::size_t count = b.size() - 1;
      // The 37 prefix characters and the five of ".html" must each be a cluster of their own, with
      // a title between them. With U+0301 first in the title, the hyphen's cluster runs from byte
      // 36 to 39, so b[37] is 39 and the name must be refused. With U+0600 last, the fifth cluster
      // from the end starts at that mark, not at the dot.
      const bool expected =
          b[37] == prefix.size() && name.substr(b[count - 5]) == ".html" && b[count - 5] > 37;
      // The order of the conditions counts every mismatch but reports only the first five.
      if (SceneLibrary::entry(name).has_value() != expected && ++mismatches <= 5) {
        ADD_FAILURE() << "U+" << std::hex << c << " in " << (title[0] == 'x' ? "last" : "first")
                      << " place";
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(SceneTextTest, WhiteSpaceSetIsExactlyTheListedOne) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u2028',
                     U'\u2029', U'\u3000', U'\u2003'}) {
    // The cast prints the code point as a number; C++20 deletes the narrow stream's operator for
    // char32_t.
    EXPECT_TRUE(scene_text::isWhiteSpace(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Zero-width space and the byte-order mark are format characters, U+001C a control.
  for (char32_t c : {U'\u200B', U'\uFEFF', U'\u001C', U'\u180E', U'x'}) {
    EXPECT_FALSE(scene_text::isWhiteSpace(c)) << std::hex << static_cast<unsigned>(c);
  }
}

// Each "场" takes 3 bytes, so 180 of the 210 bytes are exactly 60 characters. After 179 letters
// only one byte is left, so the character is dropped. In the cluster case "e" alone would fit in
// 178 bytes, but its mark ends at byte 180, so both go.
TEST(SceneTextTest, ShortensByWholeCharacters) {
  scene_text::GraphemeBreaker breaker;
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += "场";
  EXPECT_EQ(scene_text::shortenToBytes(seventy, 180, breaker), seventy.substr(0, 180));

  const std::string letters(179, 'a');
  EXPECT_EQ(scene_text::shortenToBytes(letters + "场", 180, breaker), letters);
  // A cluster of several code points is kept or dropped whole.
  EXPECT_EQ(scene_text::shortenToBytes(std::string(177, 'a') + "e\u0301", 178, breaker),
            std::string(177, 'a'));
  EXPECT_EQ(scene_text::shortenToBytes("abc", 180, breaker), "abc");
}

TEST(SceneTextTest, UtfEightValidity) {
  EXPECT_TRUE(scene_text::isValidUtf8(""));
  EXPECT_TRUE(scene_text::isValidUtf8("caf\xC3\xA9 \xF0\x9F\x91\x8D"));
  // Valid as UTF-8 even though a scene name with a NUL is refused.
  EXPECT_TRUE(scene_text::isValidUtf8(std::string("a\0b", 3)));
  EXPECT_TRUE(scene_text::isValidUtf8("\xEF\xBF\xBF"));  // a noncharacter is still UTF-8
  // In order: a lead byte without its continuation, an overlong slash, the surrogate U+D800,
  // U+110000 just past the last code point, a three-byte sequence cut after two, a lone
  // continuation byte, and a byte that UTF-8 never uses.
  for (const char* bad :
       {"caf\xE9", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE6\x97", "\x80", "\xFF"}) {
    EXPECT_FALSE(scene_text::isValidUtf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace kesh
