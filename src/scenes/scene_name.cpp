#include "scenes/scene_name.h"

#include <uuid/uuid.h>

#include <algorithm>

namespace kesh {
namespace {

bool isAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

bool parsesAsUuid(std::string_view text) {
  // uuid_parse wants a NUL-terminated string; it checks the 8-4-4-4-12 layout and
  // hexadecimal digits of either case.
  if (text.size() != kUuidTextLength || !std::all_of(text.begin(), text.end(), isAscii)) {
    return false;
  }
  char buffer[kUuidTextLength + 1] = {};
  std::copy(text.begin(), text.end(), buffer);
  uuid_t uuid;
  return uuid_parse(buffer, uuid) == 0;
}

}  // namespace

std::optional<SceneEntry> SceneNameParser::parse(std::string_view name) {
  // 36 UUID characters, the hyphen, one title character and ".html": each at least a byte.
  constexpr std::size_t kShortest = kUuidTextLength + 1 + 1 + kSceneExtension.size();
  if (name.size() < kShortest) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  // A NUL would cut the name short once it reaches the file system.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.ends_with(kSceneExtension) || name[kUuidTextLength] != '-') return std::nullopt;
  if (!parsesAsUuid(name.substr(0, kUuidTextLength))) return std::nullopt;
  if (!scene_text::isValidUtf8(name)) return std::nullopt;

  const std::size_t titleBegin = kUuidTextLength + 1;
  const std::size_t titleEnd = name.size() - kSceneExtension.size();
  // The UUID, the hyphen and ".html" are ASCII other than CR, so each of their
  // characters is a cluster of its own. Only where the title meets them can a
  // cluster span the seam (a leading combining mark joins the hyphen, a trailing
  // prepended mark joins the dot), and ICU is asked only there.
  if (!isAscii(name[titleBegin]) && !breaker_.isBoundary(name, titleBegin)) return std::nullopt;
  if (!isAscii(name[titleEnd - 1]) && !breaker_.isBoundary(name, titleEnd)) return std::nullopt;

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
