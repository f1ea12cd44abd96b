#include "scenes/scene_name.h"

#include "scenes/scene_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <uuid/uuid.h>

namespace kesh {
namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The canonical text form: 8-4-4-4-12 hexadecimal digits of either case. Checked
// here rather than with uuid_parse, whose strtoul per group cost more than the
// whole rest of a name's check when a listing parses thousands of names; the
// fuzz target holds the two to the same answers.
bool isUuidText(std::string_view text) {
  if (text.size() != kUuidTextLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !isHexDigit(text[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<SceneEntry> parseSceneName(std::string_view name) {
  // 36 UUID characters, the hyphen, one title character and ".html": each at least a byte.
  constexpr std::size_t kShortest = kUuidTextLength + 1 + 1 + kSceneExtension.size();
  if (name.size() < kShortest) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  // A NUL would cut the name short once it reaches the file system.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.ends_with(kSceneExtension) || name[kUuidTextLength] != '-') return std::nullopt;
  if (!isUuidText(name.substr(0, kUuidTextLength))) return std::nullopt;
  if (!scene_text::isValidUtf8(name)) return std::nullopt;

  const std::size_t titleBegin = kUuidTextLength + 1;
  const std::size_t titleEnd = name.size() - kSceneExtension.size();
  // The UUID, the hyphen and ".html" are ASCII other than CR, so each of their
  // characters is a cluster of its own. Only where the title meets them can a
  // cluster span the seam: by the grapheme rules GB9 and GB9a a leading Extend,
  // ZWJ or SpacingMark joins the hyphen, and by GB9b a trailing Prepend joins the
  // dot; no other rule applies next to "-" or ".". Looking up the two code points'
  // break property keeps a listing of thousands of names from running the break
  // iterator on each; a unit test over every code point and the fuzz target hold
  // this to the iterator's answers.
  const auto begin = static_cast<int32_t>(titleBegin);
  const auto end = static_cast<int32_t>(titleEnd);
  UChar32 first;
  int32_t at = begin;
  U8_NEXT(name.data(), at, end, first);
  UChar32 last;
  at = end;
  U8_PREV(name.data(), begin, at, last);
  switch (u_getIntPropertyValue(first, UCHAR_GRAPHEME_CLUSTER_BREAK)) {
    case U_GCB_EXTEND:
    case U_GCB_ZWJ:
    case U_GCB_SPACING_MARK:
      return std::nullopt;
    default:
      break;
  }
  if (u_getIntPropertyValue(last, UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_PREPEND) {
    return std::nullopt;
  }

  return SceneEntry{std::string(name), std::string(name.substr(titleBegin, titleEnd - titleBegin))};
}

std::string makeSceneID(std::string_view title) {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[kUuidTextLength + 1];
  uuid_unparse_lower(uuid, text);
  std::string id(text, kUuidTextLength);
  id += '-';
  id += title;
  id += kSceneExtension;
  return id;
}

}  // namespace kesh
