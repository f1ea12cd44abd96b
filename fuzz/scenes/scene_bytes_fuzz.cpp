// Validation of a scene file's bytes, and title shortening, against their rules
// written out plainly.
#include "scenes/scene_text.h"

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Decodes code point by code point; -1 marks an ill-formed sequence.
bool referenceValid(const std::string& s) {
  // U8_NEXT works with int32_t offsets, so the size is narrowed here; the input has to stay below
  // 2 GiB.
  const int32_t length = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // The macro moves i past the sequence it reads, which is why the loop header has no increment.
    U8_NEXT(s.data(), i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// Needs well-formed text, so callers run referenceValid first: a negative c would turn into a huge
// char32_t. Empty text counts as blank.
bool referenceBlank(const std::string& s) {
  const int32_t length = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s.data(), i, length, c);
    if (!kesh::scene_text::isWhiteSpace(static_cast<char32_t>(c))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto result = kesh::scene_text::validateSceneBytes(bytes);

  const bool valid = referenceValid(bytes);
  if (kesh::scene_text::isValidUtf8(bytes) != valid) std::abort();
  if (!valid) {
    if (result || result.error() != kesh::SceneFileError::encoding) std::abort();
    return 0;
  }
  // One byte order mark is dropped, so a file holding nothing else becomes empty text and must
  // give the empty error.
  const std::string text = bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes;
  if (referenceBlank(text)) {
    if (result || result.error() != kesh::SceneFileError::empty) std::abort();
  } else if (!result || *result != text) {
    std::abort();
  }

  // Trimming removes only white space, and leaves none at either end.
  const std::string_view trimmed = kesh::scene_text::trimWhiteSpace(text);
  const std::size_t at = text.find(trimmed);
  if (at == std::string::npos || !referenceBlank(text.substr(0, at)) ||
      !referenceBlank(text.substr(at + trimmed.size()))) {
    std::abort();
  }

  // Shortening keeps whole clusters, the most that fit.
  static kesh::scene_text::GraphemeBreaker breaker;
  // The limit runs from 0 to 63: inputs under 64 bytes always fit, while 70 bytes give a limit of
  // 6 and force a cut.
  const std::size_t limit = size % 64;
  const std::string shortened = kesh::scene_text::shortenToBytes(text, limit, breaker);
  if (shortened.size() > limit && shortened != text) std::abort();
  if (text.compare(0, shortened.size(), shortened) != 0) std::abort();
  if (!breaker.isBoundary(text, shortened.size())) std::abort();
  if (shortened.size() < text.size()) {
    // With a cut at 4 and a limit of 6, a next boundary at 6 means one more cluster would have
    // fit; at 7 the cut is right.
    std::size_t nextBoundary = shortened.size() + 1;
    while (!breaker.isBoundary(text, nextBoundary)) ++nextBoundary;
    if (nextBoundary <= limit) std::abort();
  }
  return 0;
}
