// The file name parser against a plain reading of the rule: the whole name cut
// into grapheme clusters by ICU's iterator, the UUID read by libuuid. The parser
// itself checks the UUID form by hand and looks only at the title's seams.
#include "scenes/scene_name.h"
#include "scenes/scene_text.h"

#include <uuid/uuid.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::optional<kesh::SceneEntry> reference(const std::string& name,
                                          kesh::scene_text::GraphemeBreaker& breaker) {
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return {};
  if (!kesh::scene_text::isValidUtf8(name)) return {};
  const auto b = breaker.boundaries(name);
  const std::size_t count = b.size() - 1;
  if (count < 43) return {};
  if (name.substr(b[count - 5]) != ".html") return {};
  const std::string uuidText = name.substr(0, b[36]);
  uuid_t uuid;
  if (uuidText.size() != 36 || uuid_parse(uuidText.c_str(), uuid) != 0) return {};
  if (name.substr(b[36], b[37] - b[36]) != "-") return {};
  return kesh::SceneEntry{name, name.substr(b[37], b[count - 5] - b[37])};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte picks where the input goes: between a UUID and ".html", where
  // the interesting titles live; in place of the UUID; or as the whole name.
  std::string name;
  switch (data[0] % 3) {
    case 0:
      name = "3f2504e0-4f89-41d3-9a0c-0305e82c3301-" + rest + ".html";
      break;
    case 1:
      name = rest + "-x.html";
      break;
    default:
      name = rest;
  }

  static kesh::scene_text::GraphemeBreaker breaker;
  const auto parsed = kesh::parseSceneName(name);
  if (parsed != reference(name, breaker)) std::abort();
  if (parsed && (parsed->id != name || parsed->title.empty())) std::abort();
  return 0;
}
