// Strict base64 decoding of the standard alphabet: the text's length is a
// multiple of four, "=" appears only as the last one or two characters, and
// nothing else (no white space, no line breaks) is allowed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kesh {

// The decoded bytes, or nothing when the text breaks any rule above.
std::optional<std::string> decodeBase64Strict(std::string_view text);

}  // namespace kesh
