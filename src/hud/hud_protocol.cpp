/*
 * Turns messages into length-prefixed JSON and back, for both directions. A sender passes a
 * message through encode and then frame; a receiver gives the stream's bytes to FrameReader::feed
 * and each text that comes back to the decoder for its direction. Both decoders start with
 * parseObject, which guarantees an object with a text "type", and then demand the exact members
 * before they build a message. The name "volume" exists in both directions with different members,
 * so a payload must reach the right decoder.
 */
#include "hud/hud_protocol.h"

#include <initializer_list>
#include <type_traits>

#include "hud/hud_message.h"

namespace kesh::hud_wire {

namespace {

using json = nlohmann::json;

// Joins several lambdas into one callable for std::visit. A variant alternative that no lambda
// accepts fails to compile, so a new message type cannot be forgotten in encode.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

json typed(const char* type) { return json{{"type", type}}; }

// True when `object` has exactly the member "type" plus `members`.
bool hasExactly(const json& object, std::initializer_list<const char*> members) {
  // Keys in an object are unique, so an equal count plus the presence of each name rules out
  // extras. The 1 stands for "type", which parseObject has already found: with {"n"} wanted, an
  // object of three members fails here.
  if (object.size() != members.size() + 1) return false;
  for (const char* m : members)
    if (!object.contains(m)) return false;
  return true;
}

std::optional<std::uint64_t> counter(const json& value) {
  // The parser stores whole numbers from zero up as unsigned, so -1 and 1.0 are refused, and so is
  // a number too big for 64 bits, which it stores as a float.
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

// The payload as one JSON object with a text "type".
Expected<json, WireError> parseObject(std::string_view payload) {
  // The parser refuses invalid UTF-8 inside strings and anything after the value.
  json value = json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse comes back as a discarded value, which must be tested
  // before anything is looked up in it.
  if (value.is_discarded() || !value.is_object()) return unexpected(WireError::malformed);
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return unexpected(WireError::badFields);
  return value;
}

// The only table of these names: encode writes them and decodeFromHelper searches them, so both
// directions agree.
const char* whyName(PageEnded::Why why) {
  switch (why) {
    case PageEnded::Why::memoryLimit:
      return "memory-limit";
    case PageEnded::Why::stopped:
      return "stopped";
    case PageEnded::Why::crashed:
      break;
  }
  return "crashed";
}

}  // namespace

const char* describe(WireError error) {
  switch (error) {
    case WireError::oversized:
      return "a message over the size limit";
    case WireError::malformed:
      return "a message that is not one JSON object";
    case WireError::unknownType:
      return "a message of an unknown type";
    case WireError::badFields:
      return "a message with missing, extra or mistyped members";
  }
  return "a bad message";
}

// ---- framing ----------------------------------------------------------------

Expected<std::vector<std::string>, WireError> FrameReader::feed(std::string_view bytes) {
  // The failure is permanent, since after a bad length there is no telling where the next frame
  // starts.
  if (failed_) return unexpected(WireError::oversized);
  buffer_.append(bytes);
  std::vector<std::string> frames;
  std::size_t at = 0;
  // `at` moves only past complete frames, so it never exceeds the buffer's size and the unsigned
  // subtraction cannot wrap.
  while (buffer_.size() - at >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + at);
    // Reading as unsigned char keeps bytes from 0x80 up from turning negative, and widening first
    // keeps the shifts in range. The bytes 00 00 01 2C give 256 + 44 = 300.
    const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                               (std::size_t{p[2]} << 8) | std::size_t{p[3]};
    // Refused on the length alone: an oversized frame is never buffered.
    if (length == 0 || length > max_) {
      // Frames already cut during this call are dropped along with the error.
      failed_ = true;
      buffer_.clear();
      return unexpected(WireError::oversized);
    }
    // The rest of this frame has not arrived; its length bytes stay in the buffer and are read
    // again on the next call.
    if (buffer_.size() - at - 4 < length) break;
    frames.emplace_back(buffer_, at + 4, length);
    at += 4 + length;
  }
  // Erased once after the loop rather than per frame. With 00 00 00 02, two payload bytes and then
  // 00 00 00, the loop yields one frame, `at` is 6, and three bytes remain for the next call.
  buffer_.erase(0, at);
  return frames;
}

std::string frame(std::string_view payload) {
  // The payload must be under 4 GiB to fit the length field. Neither direction's limit is checked
  // here; the receiving FrameReader applies its own.
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.reserve(4 + payload.size());
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.append(payload);
  return out;
}

// ---- program -> helper ------------------------------------------------------

std::string encode(const ToHelper& message) {
  // Each lambda returns json, because std::visit needs one result type from all of them.
  const json body = std::visit(Overloaded{
                                   [](const LoadPage& m) {
                                     json j = typed("load");
                                     j["html"] = m.html;
                                     return j;
                                   },
                                   [](const SetVolume& m) {
                                     json j = typed("volume");
                                     j["value"] = m.value;
                                     return j;
                                   },
                                   [](const SetScene& m) {
                                     json j = typed("scene");
                                     j["scene"] = m.scene;
                                     return j;
                                   },
                                   [](const SetSceneVisibility& m) {
                                     json j = typed("visibility");
                                     j["visible"] = m.visible;
                                     return j;
                                   },
                                   [](const Show&) { return typed("show"); },
                                   [](const Hide&) { return typed("hide"); },
                                   [](const Ping& m) {
                                     json j = typed("ping");
                                     j["n"] = m.number;
                                     return j;
                                   },
                                   [](const Detach&) { return typed("detach"); },
                               },
                               message);
  // Texts that are not UTF-8 are replaced rather than failing the whole message.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

Expected<ToHelper, WireError> decodeToHelper(std::string_view payload) {
  auto parsed = parseObject(payload);
  if (!parsed) return unexpected(parsed.error());
  const json& m = *parsed;
  const std::string& type = m["type"].get_ref<const std::string&>();
  if (type == "load") {
    // The order of the tests matters here and below: on a const object, operator[] requires the
    // key to exist, so hasExactly has to come first.
    if (!hasExactly(m, {"html"}) || !m["html"].is_string()) return unexpected(WireError::badFields);
    return ToHelper{LoadPage{m["html"].get<std::string>()}};
  }
  if (type == "volume") {
    // Only the outer shape is checked; what the object holds is passed on as it is.
    if (!hasExactly(m, {"value"}) || !m["value"].is_object())
      return unexpected(WireError::badFields);
    return ToHelper{SetVolume{m["value"]}};
  }
  if (type == "scene") {
    if (!hasExactly(m, {"scene"})) return unexpected(WireError::badFields);
    const json& scene = m["scene"];
    if (!scene.is_object() || !scene.contains("kind") || !scene["kind"].is_string())
      return unexpected(WireError::badFields);
    // "html" is optional, so the allowed count depends on it: two members with it, one without. A
    // "kind" beside some other member has size 2 but no "html", and is refused.
    if (scene.contains("html") ? (scene.size() != 2 || !scene["html"].is_string())
                               : scene.size() != 1)
      return unexpected(WireError::badFields);
    return ToHelper{SetScene{scene}};
  }
  if (type == "visibility") {
    if (!hasExactly(m, {"visible"}) || !m["visible"].is_boolean())
      return unexpected(WireError::badFields);
    return ToHelper{SetSceneVisibility{m["visible"].get<bool>()}};
  }
  if (type == "ping") {
    // The conditional reads "n" only once it is known to be there; both failures then end in the
    // same error.
    const auto n = hasExactly(m, {"n"}) ? counter(m["n"]) : std::nullopt;
    if (!n) return unexpected(WireError::badFields);
    return ToHelper{Ping{*n}};
  }
  if (type == "show" || type == "hide" || type == "detach") {
    // With no names listed, the object must hold "type" alone.
    if (!hasExactly(m, {})) return unexpected(WireError::badFields);
    if (type == "show") return ToHelper{Show{}};
    if (type == "hide") return ToHelper{Hide{}};
    return ToHelper{Detach{}};
  }
  return unexpected(WireError::unknownType);
}

// ---- helper -> program ------------------------------------------------------

std::string encode(const FromHelper& message) {
  const json body = std::visit(Overloaded{
                                   [](const PageReady&) { return typed("ready"); },
                                   [](const PageVolume& m) {
                                     json j = typed("volume");
                                     j["level"] = m.level;
                                     return j;
                                   },
                                   [](const DragStart&) { return typed("drag-start"); },
                                   [](const DragEnd&) { return typed("drag-end"); },
                                   [](const Pong& m) {
                                     json j = typed("pong");
                                     j["n"] = m.number;
                                     return j;
                                   },
                                   [](const PageEnded& m) {
                                     json j = typed("ended");
                                     j["why"] = whyName(m.why);
                                     return j;
                                   },
                                   [](const Responsive& m) {
                                     json j = typed("responsive");
                                     j["value"] = m.responsive;
                                     return j;
                                   },
                               },
                               message);
  // The strict dump throws on text that is not UTF-8, but the texts here are fixed names, so no
  // replacement is needed.
  return body.dump();
}

Expected<FromHelper, WireError> decodeFromHelper(std::string_view payload) {
  auto parsed = parseObject(payload);
  if (!parsed) return unexpected(parsed.error());
  const json& m = *parsed;
  const std::string& type = m["type"].get_ref<const std::string&>();
  if (type == "ready" || type == "drag-start" || type == "drag-end" || type == "volume") {
    // The page's messages, held to the page's own rules and to no extra member.
    const auto page = parseHudMessage(m);
    // parseHudMessage tolerates extra members, hence the second test. A level of 50.0 passes as
    // 50; a level of 101, or a "ready" with a level, is refused.
    if (!page || !hasExactly(m, type == "volume" ? std::initializer_list<const char*>{"level"}
                                                 : std::initializer_list<const char*>{}))
      return unexpected(WireError::badFields);
    switch (page->type) {
      case HudMessage::Type::ready:
        return FromHelper{PageReady{}};
      case HudMessage::Type::volume:
        return FromHelper{PageVolume{page->level}};
      case HudMessage::Type::dragStart:
        return FromHelper{DragStart{}};
      case HudMessage::Type::dragEnd:
        return FromHelper{DragEnd{}};
    }
  }
  if (type == "pong") {
    const auto n = hasExactly(m, {"n"}) ? counter(m["n"]) : std::nullopt;
    if (!n) return unexpected(WireError::badFields);
    return FromHelper{Pong{*n}};
  }
  if (type == "ended") {
    if (!hasExactly(m, {"why"}) || !m["why"].is_string()) return unexpected(WireError::badFields);
    const std::string& why = m["why"].get_ref<const std::string&>();
    // Looks the name up by trying each reason. A new reason needs an entry in this list and in
    // whyName, which otherwise sends it as "crashed".
    for (auto w : {PageEnded::Why::crashed, PageEnded::Why::memoryLimit, PageEnded::Why::stopped})
      if (why == whyName(w)) return FromHelper{PageEnded{w}};
    return unexpected(WireError::badFields);
  }
  if (type == "responsive") {
    if (!hasExactly(m, {"value"}) || !m["value"].is_boolean())
      return unexpected(WireError::badFields);
    return FromHelper{Responsive{m["value"].get<bool>()}};
  }
  // A type that belongs to the other direction, such as "load", also ends here.
  return unexpected(WireError::unknownType);
}

}  // namespace kesh::hud_wire
