#include "update/base64.h"

#include <array>
#include <cstdint>

namespace kesh {
namespace {

// Written here rather than taken from OpenSSL: EVP_DecodeBlock and the BIO
// decoder accept white space and misplaced padding, which a manifest's base64
// must not contain.
constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();

}  // namespace

std::optional<std::string> decodeBase64Strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t dataEnd = text.size() - padding;
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::int8_t v = 0;
    if (i < dataEnd) {
      v = kTable[static_cast<unsigned char>(text[i])];
      if (v < 0) return std::nullopt;  // includes "=" before the end
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>((acc >> 8) & 0xff));
      out.push_back(static_cast<char>(acc & 0xff));
      acc = 0;
    }
  }
  out.resize(out.size() - padding);
  return out;
}

}  // namespace kesh
