#include "scenes/scene_order.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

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

  // Sort keys are computed once per title, so the sort compares bytes only.
  std::vector<std::string> keys(entries.size());
  if (collator) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const icu::UnicodeString title = icu::UnicodeString::fromUTF8(entries[i].title);
      std::string& key = keys[i];
      key.resize(64);
      int32_t length = collator->getSortKey(title, reinterpret_cast<uint8_t*>(key.data()),
                                            static_cast<int32_t>(key.size()));
      if (length > static_cast<int32_t>(key.size())) {
        key.resize(static_cast<std::size_t>(length));
        length = collator->getSortKey(title, reinterpret_cast<uint8_t*>(key.data()), length);
      }
      key.resize(static_cast<std::size_t>(length));
    }
  }

  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (const int c = keys[a].compare(keys[b]); c != 0) return c < 0;
    // UTF-8 byte order is code-point order.
    return entries[a].title < entries[b].title;
  });
  std::vector<SceneEntry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

}  // namespace kesh
