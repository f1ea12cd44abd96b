// Versions: "major.minor.patch", each 0 or 1 to 6 digits without a leading
// zero, nothing before or after. Compared numerically per component.
#include <charconv>

#include "update/update_client.h"

namespace kesh {
namespace detail {

// An exact scan rather than std::regex: the rule is small, and std::regex's
// "$" would also match before a trailing line break.
Expected<std::array<std::int64_t, 3>, UpdateFailure> versionComponents(std::string_view text) {
  std::array<std::int64_t, 3> parts{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return unexpected(UpdateFailure::invalidManifest);
      ++pos;
    }
    std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    std::size_t digits = pos - start;
    if (digits == 0 || digits > 6 || (digits > 1 && text[start] == '0'))
      return unexpected(UpdateFailure::invalidManifest);
    std::from_chars(text.data() + start, text.data() + pos, parts[i]);  // cannot fail: <= 6 digits
  }
  if (pos != text.size()) return unexpected(UpdateFailure::invalidManifest);
  return parts;
}

}  // namespace detail

Expected<int, UpdateFailure> UpdateClient::compareVersions(std::string_view left,
                                                           std::string_view right) {
  auto l = detail::versionComponents(left);
  if (!l) return unexpected(l.error());
  auto r = detail::versionComponents(right);
  if (!r) return unexpected(r.error());
  for (std::size_t i = 0; i < 3; ++i) {
    if ((*l)[i] != (*r)[i]) return (*l)[i] > (*r)[i] ? 1 : -1;
  }
  return 0;
}

bool UpdateRelease::isNewer() const {
  auto c = UpdateClient::compareVersions(version, UpdateClient::currentVersion);
  return c && *c == 1;
}

std::string UpdateSettings::endpoint() const {
  return "https://" + vendorHost + "/kesh-volume/updates/stable.json";
}

}  // namespace kesh
