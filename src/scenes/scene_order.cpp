#include "scenes/scene_order.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <string_view>

namespace kesh {

std::string collationLocaleFromEnvironment() {
  for (const char* name : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    const std::string_view posix(value);
    if (posix == "C" || posix == "POSIX" || posix.starts_with("C.")) return "";
    // ICU's canonical form drops the POSIX code set and turns "@variant" into a variant.
    return icu::Locale::createCanonical(value).getName();
  }
  return "";
}

void sortByTitle(std::vector<SceneEntry>& entries, const std::string& localeID) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(
      icu::Collator::createInstance(icu::Locale(localeID.c_str()), status));
  if (U_SUCCESS(status)) {
    collator->setStrength(icu::Collator::SECONDARY);
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  }
  if (U_FAILURE(status)) collator.reset();

  // Sort keys are computed once per title, into one buffer, so the sort itself
  // compares bytes only.
  struct Key {
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  std::vector<Key> keys(entries.size());
  std::string arena;
  if (collator) {
    arena.reserve(entries.size() * 48);
    std::u16string title;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& utf8 = entries[i].title;
      title.resize(utf8.size());  // UTF-16 never needs more units than UTF-8 has bytes
      int32_t units = 0;
      UErrorCode convert = U_ZERO_ERROR;
      u_strFromUTF8(title.data(), static_cast<int32_t>(title.size()), &units, utf8.data(),
                    static_cast<int32_t>(utf8.size()), &convert);
      if (U_FAILURE(convert)) continue;  // titles are valid UTF-8; an empty key sorts first
      const std::size_t offset = arena.size();
      int32_t room = 64;
      for (;;) {
        arena.resize(offset + static_cast<std::size_t>(room));
        const int32_t length = collator->getSortKey(
            title.data(), units, reinterpret_cast<uint8_t*>(arena.data() + offset), room);
        if (length <= room) {
          arena.resize(offset + static_cast<std::size_t>(length));
          keys[i] = {offset, static_cast<std::size_t>(length)};
          break;
        }
        room = length;
      }
    }
  }

  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  const std::string_view bytes(arena);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto keyA = bytes.substr(keys[a].offset, keys[a].length);
    const auto keyB = bytes.substr(keys[b].offset, keys[b].length);
    if (const int c = keyA.compare(keyB); c != 0) return c < 0;
    // UTF-8 byte order is code-point order.
    return entries[a].title < entries[b].title;
  });
  std::vector<SceneEntry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

}  // namespace kesh
