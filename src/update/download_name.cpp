/*
 * Turns a release's URL into a file name fit to save under, and finds a variant of a name that is
 * not taken. downloadFileName() cuts out the last path segment, decodes it and only then judges
 * it, so escapes cannot carry in what the rules refuse. firstFreeFileName() counts upwards through
 * numberedFileName(), which puts the number between the two parts splitExtension() returns.
 */
#include "update/download_name.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>

namespace kesh {
namespace {

// Only `text` is lowered, and only its ASCII letters, so `end` must be given in lower case.
bool endsWithNoCase(std::string_view text, std::string_view end) {
  if (text.size() < end.size()) return false;
  text.remove_prefix(text.size() - end.size());
  for (std::size_t i = 0; i < end.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != end[i]) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A name the user can see and type for what it is: one line, shown in its
// own order, and not mistaken for a hidden file or a command's option.
bool isPlainFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaxDownloadNameBytes) return false;
  if (name.front() == '.' || name.front() == '-') return false;
  const int32_t length = static_cast<int32_t>(name.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT moves i past the whole character and sets c negative for a malformed sequence, so
    // the loop needs no step of its own.
    U8_NEXT(name.data(), i, length, c);
    if (c < 0 || c == '/') return false;  // not UTF-8, or a path
    switch (u_charType(c)) {
      case U_CONTROL_CHAR:
      case U_LINE_SEPARATOR:
      case U_PARAGRAPH_SEPARATOR:
        return false;
      default:
        if (u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL)) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> downloadFileName(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return std::nullopt;
  }
  url.remove_prefix(scheme.size());
  // Cut before the search for the last slash, since a query may hold slashes: "h/a.tar.gz?x=/b"
  // must give "a.tar.gz", not "b".
  url = url.substr(0, url.find_first_of("?#"));
  if (url.find('/') == std::string_view::npos) return std::nullopt;
  std::string_view segment = url.substr(url.rfind('/') + 1);
  std::string name;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      name += segment[i];
      continue;
    }
    // An escape needs two digits after the "%", so "a%4" is refused. "a%2Fb" decodes to "a/b" and
    // is refused by the name check below.
    if (i + 2 >= segment.size()) return std::nullopt;
    const int high = hexValue(segment[i + 1]), low = hexValue(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    name += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (!isPlainFileName(name)) return std::nullopt;
  return name;
}

SplitName splitExtension(std::string_view name) {
  static constexpr std::array<std::string_view, 4> compound = {".tar.gz", ".tar.xz", ".tar.bz2",
                                                               ".tar.zst"};
  for (std::string_view ext : compound)
    if (name.size() > ext.size() && endsWithNoCase(name, ext))
      return {std::string(name.substr(0, name.size() - ext.size())),
              std::string(name.substr(name.size() - ext.size()))};
  const auto dot = name.rfind('.');
  // Without a usable dot the whole name is the stem: "name", ".name" and "name." all get an empty
  // extension.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
    return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string numberedFileName(std::string_view name, int n) {
  if (n == 0) return std::string(name);
  SplitName split = splitExtension(name);
  return split.stem + " (" + std::to_string(n) + ")" + split.extension;
}

std::string firstFreeFileName(std::string_view name,
                              const std::function<bool(const std::string&)>& taken) {
  // Ends only when `taken` returns false for some name, so `taken` must not claim them all.
  for (int n = 0;; ++n)
    if (std::string candidate = numberedFileName(name, n); !taken(candidate)) return candidate;
}

}  // namespace kesh
