// What a hostile HUD process could send: any bytes, cut anywhere, through the
// program's frame reader and message checks. Every frame must be refused or
// decode to a message that encodes back to the same message, and the reader
// must never hold more than one frame's limit.
#include "hud/hud_protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wire = kesh::hud_wire;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The payload alone, as one frame's text.
  if (auto message = wire::decodeFromHelper(bytes)) {
    const std::string again = wire::encode(*message);
    auto reread = wire::decodeFromHelper(again);
    if (!reread || wire::encode(*reread) != again) std::abort();
  }

  // The bytes as a stream, fed in pieces whose sizes the input picks.
  wire::FrameReader reader(wire::kMaxFromHelperBytes);
  std::size_t at = 0;
  while (at < size) {
    const std::size_t piece = 1 + data[at] % 64;
    const std::size_t n = piece < size - at ? piece : size - at;
    auto frames = reader.feed(bytes.substr(at, n));
    at += n;
    if (!frames) break;
    for (const auto& f : *frames) {
      if (f.empty() || f.size() > wire::kMaxFromHelperBytes) std::abort();
      (void)wire::decodeFromHelper(f);
    }
  }
  return 0;
}
