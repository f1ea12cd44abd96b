// How a downloaded release is named: after its URL's last path segment, and
// never over an existing file ("name.tar.gz", then "name (1).tar.gz", ...).
// Pure functions.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kesh {

// Longest name a download takes, in bytes.
inline constexpr std::size_t kMaxDownloadNameBytes = 200;

// The percent-decoded last path segment of an https URL (query and fragment
// left out) when it is a plain file name: valid UTF-8 of at most 200 bytes,
// not starting with a dot (hidden, "." and "..") or a dash (an option to a
// command), holding no '/', no control character (NUL, line breaks, escapes)
// and no bidirectional formatting character. nullopt otherwise, and when the
// URL is not https or an escape is malformed.
std::optional<std::string> downloadFileName(std::string_view url);

// The name and its extension: ".tar.gz", ".tar.xz", ".tar.bz2" and ".tar.zst"
// count as one extension, otherwise the part from the last dot is; a leading
// dot (a hidden name) starts no extension.
struct SplitName {
  std::string stem;
  std::string extension;
};
SplitName splitExtension(std::string_view name);

// The n-th name tried for `name`: itself for 0, else "stem (n)extension".
std::string numberedFileName(std::string_view name, int n);

// The first numbered name that `taken` does not claim.
std::string firstFreeFileName(std::string_view name,
                              const std::function<bool(const std::string&)>& taken);

}  // namespace kesh
