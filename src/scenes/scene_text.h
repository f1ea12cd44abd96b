// Text rules of scene files and scene names: UTF-8 validity, the white-space and
// line-break set, user-perceived characters (extended grapheme clusters), and the
// validation of a scene file's bytes.
#pragma once

#include "desktop/expected.h"
#include "scenes/scene_types.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kesh::scene_text {

// A scene file holds at most this many bytes.
inline constexpr std::size_t kMaxSceneBytes = 8u * 1024u * 1024u;

bool isValidUtf8(std::string_view bytes);

// White space and line breaks: general categories Zs, Zl, Zp, U+0009..U+000D, U+0085.
bool isWhiteSpace(char32_t c);

// `text` (valid UTF-8) without white space and line breaks at either end.
std::string_view trimWhiteSpace(std::string_view text);

// `bytes` with each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view bytes);

// Whether `c` changes how the text around it shows rather than showing
// itself: a control character (C0, DEL, C1: line breaks, tabs, terminal
// escapes), a line or paragraph separator, or a bidirectional formatting
// character (the Bidi_Control set: marks, embeddings, overrides, isolates).
bool isLayoutControl(char32_t c);

// `text` (valid UTF-8) without its layout controls, for a menu or a window.
std::string withoutLayoutControls(std::string_view text);

// Steps 4 to 8 of reading a scene file: the size limit, UTF-8, one leading
// byte-order mark removed, refusal of a blank text. The text is returned
// untrimmed.
Expected<std::string, SceneFileError> validateSceneBytes(std::string bytes);

// Finds extended grapheme cluster boundaries in UTF-8 text; one instance serves
// many texts, since creating the ICU iterator is the costly part.
class GraphemeBreaker {
 public:
  GraphemeBreaker();
  ~GraphemeBreaker();
  GraphemeBreaker(const GraphemeBreaker&) = delete;
  GraphemeBreaker& operator=(const GraphemeBreaker&) = delete;

  // Byte offsets of every boundary of `text` (valid UTF-8), 0 and size included.
  std::vector<std::size_t> boundaries(std::string_view text);
  // Whether a cluster boundary lies at byte `offset` of `text` (valid UTF-8).
  bool isBoundary(std::string_view text, std::size_t offset);

 private:
  void setText(std::string_view text);

  std::unique_ptr<icu::BreakIterator> iterator_;
  UText text_ = UTEXT_INITIALIZER;
};

// The longest prefix of whole clusters of `text` (valid UTF-8) that fits in
// `maxBytes` bytes.
std::string shortenToBytes(std::string_view text, std::size_t maxBytes, GraphemeBreaker& breaker);

}  // namespace kesh::scene_text
