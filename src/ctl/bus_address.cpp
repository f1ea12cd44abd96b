#include "ctl/bus_address.h"

namespace kesh::ctl {

Expected<std::string, std::string> connectableAddress(std::string_view address) {
  if (address.find_first_not_of(" \t") == std::string_view::npos)
    return unexpected(std::string("the session bus address is empty"));
  // A client tries the entries in turn, so a single autolaunching entry,
  // wherever it stands, may start a bus.
  for (std::string_view rest = address; !rest.empty();) {
    const std::size_t end = rest.find(';');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t lead = entry.find_first_not_of(" \t");
    if (lead != std::string_view::npos) entry.remove_prefix(lead);
    if (entry.starts_with("autolaunch:"))
      return unexpected("the session bus address " + std::string(address) +
                        " would start a bus of its own");
  }
  return std::string(address);
}

}  // namespace kesh::ctl
