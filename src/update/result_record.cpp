#include "update/result_record.h"

#include <nlohmann/json.hpp>

#include "update/update_client.h"

namespace kesh {

std::optional<std::string> resultRecordLine(const UpdateRelease& release) {
  // nlohmann::json keeps object keys sorted, which is the order the record
  // needs.
  nlohmann::json record = {
      {"current", UpdateClient::currentVersion},
      {"latest", release.version},
      {"sha256", release.sha256},
      {"signatureVerified", true},
      {"updateAvailable", release.isNewer()},
      {"url", release.download},
  };
  std::string text;
  try {
    text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    return std::nullopt;  // not UTF-8
  }
  // The keys hold no "/", so every "/" in the text is inside a string value.
  std::string line;
  line.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '/') line += '\\';
    line += c;
  }
  line += '\n';
  return line;
}

}  // namespace kesh
