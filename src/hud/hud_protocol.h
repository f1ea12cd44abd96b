// The private connection between the program and its HUD helper process: the
// messages each way, their framing (a 4-byte big-endian length, then one JSON
// object of exactly the listed members), and the checks every message passes.
// The helper hosts untrusted scenes, so the program refuses anything else it
// sends, and any frame over the direction's size limit, without reading it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/expected.h"

namespace kesh::hud_wire {

// ---- program -> helper ------------------------------------------------------

// Load the composed page (its address is about:blank).
struct LoadPage {
  std::string html;
};
// The level and mute, as the page's setKeshVolume takes them.
struct SetVolume {
  nlohmann::json value;  // an object
};
// The scene, as the page's setKeshScene takes it.
struct SetScene {
  nlohmann::json scene;  // an object with a text "kind" and maybe a text "html"
};
struct SetSceneVisibility {
  bool visible = false;
};
// Place the panel (if hidden) and map it without taking focus.
struct Show {};
struct Hide {};
// Answer with Pong once the page has run a script.
struct Ping {
  std::uint64_t number = 0;
};
// Stop passing the page's messages on.
struct Detach {};

using ToHelper =
    std::variant<LoadPage, SetVolume, SetScene, SetSceneVisibility, Show, Hide, Ping, Detach>;

// ---- helper -> program ------------------------------------------------------

// The page's own messages, already checked by the helper and checked again here.
struct PageReady {};
struct PageVolume {
  int level = 0;  // 0..100
};
struct DragStart {};
struct DragEnd {};
struct Pong {
  std::uint64_t number = 0;
};
// The page's content process ended.
struct PageEnded {
  enum class Why { crashed, memoryLimit, stopped } why = Why::crashed;
};
// WebKit's own view of whether the content process answers.
struct Responsive {
  bool responsive = true;
};

using FromHelper =
    std::variant<PageReady, PageVolume, DragStart, DragEnd, Pong, PageEnded, Responsive>;

// ---- framing ----------------------------------------------------------------

// The largest frame each side accepts. Towards the helper: the page, or a
// scene of up to 8 MiB, each byte escaped in JSON at most six times over.
// From the helper: its messages are a few dozen bytes.
inline constexpr std::size_t kMaxToHelperBytes = 64u * 1024u * 1024u;
inline constexpr std::size_t kMaxFromHelperBytes = 4096;

enum class WireError {
  oversized,    // a frame's length is over the limit (or zero)
  malformed,    // not one JSON object, or not valid UTF-8
  unknownType,  // a "type" this direction does not have
  badFields,    // missing, extra or mistyped members
};
const char* describe(WireError error);

// Collects bytes from the stream and cuts them into frames. After an error
// it stays failed: the stream cannot be resynchronised.
class FrameReader {
 public:
  explicit FrameReader(std::size_t maxFrame) : max_(maxFrame) {}
  // Appends bytes and returns the frames they complete, or the error.
  Expected<std::vector<std::string>, WireError> feed(std::string_view bytes);
  bool failed() const { return failed_; }

 private:
  std::size_t max_;
  std::string buffer_;
  bool failed_ = false;
};

// One frame: the length, then the text.
std::string frame(std::string_view payload);

std::string encode(const ToHelper& message);
std::string encode(const FromHelper& message);
Expected<ToHelper, WireError> decodeToHelper(std::string_view payload);
Expected<FromHelper, WireError> decodeFromHelper(std::string_view payload);

}  // namespace kesh::hud_wire
