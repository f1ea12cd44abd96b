/*
 * Checks, cleans and cuts UTF-8 text with ICU. The trimming, repairing and filtering functions
 * walk code points by byte index and slice or copy the original bytes, so kept characters come out
 * unchanged. validateSceneBytes chains the size, encoding and blank checks and returns the first
 * failure. GraphemeBreaker holds one iterator and one UText, which each query points at its own
 * text; shortenToBytes borrows a breaker from its caller to cut between clusters.
 */
#include "scenes/scene_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace kesh::scene_text {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

int32_t length32(std::string_view s) { return static_cast<int32_t>(s.size()); }

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  // ICU's converter refuses every ill-formed sequence (overlong forms, surrogates,
  // values above U+10FFFF, truncated sequences); preflighting converts nothing.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  u_strFromUTF8(nullptr, 0, &units, bytes.data(), length32(bytes), &status);
  // For valid, non-empty text the zero-capacity destination makes ICU report
  // U_BUFFER_OVERFLOW_ERROR, which counts as a failure code; testing U_FAILURE here would reject
  // every such text.
  return status != U_INVALID_CHAR_FOUND && status != U_ILLEGAL_ARGUMENT_ERROR;
}

bool isWhiteSpace(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

std::string_view trimWhiteSpace(std::string_view text) {
  const char* s = text.data();
  const int32_t length = length32(text);
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !isWhiteSpace(static_cast<char32_t>(c))) break;
    begin = next;
  }
  int32_t end = length;
  // Stopping at begin makes an all-blank text end as an empty view. For the bytes C2 A0 68 69 0A
  // (no-break space, "hi", line feed), begin is 2 and end becomes 4.
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !isWhiteSpace(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string toValidUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  const char* s = bytes.data();
  const int32_t length = length32(bytes);
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
    } else {
      out.append(s + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

bool isLayoutControl(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  switch (u_charType(code)) {
    case U_CONTROL_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      // Other format characters stay, such as U+200D, which joins emoji into one picture.
      return u_hasBinaryProperty(code, UCHAR_BIDI_CONTROL) != 0;
  }
}

std::string withoutLayoutControls(std::string_view text) {
  // Most titles are printable ASCII, which holds none.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
  });
  if (plain) return std::string(text);
  std::string out;
  out.reserve(text.size());
  const char* s = text.data();
  const int32_t length = length32(text);
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c >= 0 && isLayoutControl(static_cast<char32_t>(c))) continue;
    out.append(s + start, static_cast<std::size_t>(i - start));
  }
  return out;
}

Expected<std::string, SceneFileError> validateSceneBytes(std::string bytes) {
  if (bytes.size() > kMaxSceneBytes) return unexpected(SceneFileError::tooLarge);
  if (!isValidUtf8(bytes)) return unexpected(SceneFileError::encoding);
  // The mark must go before the blank check: U+FEFF is not white space to isWhiteSpace, so a file
  // holding nothing else would pass as text. The size check above still counts its three bytes.
  if (bytes.starts_with(kByteOrderMark)) bytes.erase(0, kByteOrderMark.size());
  if (trimWhiteSpace(bytes).empty()) return unexpected(SceneFileError::empty);
  return bytes;
}

GraphemeBreaker::GraphemeBreaker() {
  UErrorCode status = U_ZERO_ERROR;
  iterator_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !iterator_) {
    // Only a broken ICU data installation gets here; nothing can count characters.
    throw std::runtime_error(std::string("ICU character break iterator: ") + u_errorName(status));
  }
}

GraphemeBreaker::~GraphemeBreaker() { utext_close(&text_); }

// The UText refers to the caller's bytes without copying them, so they must outlive the query.
// Reopening the same UText reuses it and needs no close in between.
void GraphemeBreaker::setText(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // A UTF-8 UText makes the iterator's offsets byte offsets.
  utext_openUTF8(&text_, text.data(), static_cast<int64_t>(text.size()), &status);
  iterator_->setText(&text_, status);
}

// For "e", U+0301, "x" (bytes 65 CC 81 78) the result is 0, 3, 4; empty text gives just 0.
std::vector<std::size_t> GraphemeBreaker::boundaries(std::string_view text) {
  setText(text);
  std::vector<std::size_t> out;
  for (int32_t b = iterator_->first(); b != icu::BreakIterator::DONE; b = iterator_->next()) {
    out.push_back(static_cast<std::size_t>(b));
  }
  return out;
}

bool GraphemeBreaker::isBoundary(std::string_view text, std::size_t offset) {
  setText(text);
  return iterator_->isBoundary(static_cast<int32_t>(offset));
}

// A first cluster longer than maxBytes leaves end at 0 and yields an empty string: "e" plus U+0301
// takes 3 bytes, so of "e", U+0301, "x" a limit of 2 keeps nothing and 3 keeps the accented
// letter.
std::string shortenToBytes(std::string_view text, std::size_t maxBytes, GraphemeBreaker& breaker) {
  if (text.size() <= maxBytes) return std::string(text);
  std::size_t end = 0;
  for (std::size_t b : breaker.boundaries(text)) {
    if (b > maxBytes) break;
    end = b;
  }
  return std::string(text.substr(0, end));
}

}  // namespace kesh::scene_text
