// ScreenWatch: follows what a wlroots compositor shows on one output (the
// first, or the one of a given name), as a Wayland client of its own, through
// the screencopy protocol. Each copy
// asks for the next frame that the compositor renders with damage, so every
// frame reported is a change on screen: stamped when it arrived, with the box
// the compositor damaged and, on request, the output's pixels. Layer surfaces
// appear in no listing of sway's, but their first frame's damage is the box
// the compositor placed them in. Runs on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct wl_display;

namespace kesh::test {

struct ScreenBox {
  int x = 0, y = 0, width = 0, height = 0;

  bool empty() const { return width <= 0 || height <= 0; }
  // The smallest box holding both.
  ScreenBox unite(const ScreenBox& o) const;
  bool intersects(const ScreenBox& o) const;
  bool operator==(const ScreenBox&) const = default;
};

struct ScreenFrame {
  std::chrono::steady_clock::time_point at;  // when the frame arrived
  ScreenBox damage;                          // what changed since the previous frame
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // rows top down, 32 bits a pixel; empty without pixels
};

// The box of the pixels that differ between two frames of one output (empty
// when none do, or when either has no pixels).
ScreenBox changedBox(const ScreenFrame& before, const ScreenFrame& after);

class ScreenWatch {
 public:
  // Called on the watch's thread, once per frame.
  using OnFrame = std::function<void(const ScreenFrame&)>;

  // `output` names the output to follow (sway's HEADLESS-2, say); empty: the
  // first one the compositor lists.
  ScreenWatch(OnFrame onFrame, bool withPixels, std::string output = {});
  ~ScreenWatch();
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;

  // Connects to WAYLAND_DISPLAY and starts copying; an error text when the
  // compositor offers no screencopy, shared memory or such output. The first
  // frame reported is the whole output.
  std::optional<std::string> start();
  // Set when the compositor refused a copy; the watch has stopped then.
  std::optional<std::string> failure() const;

 private:
  struct State;
  void run();

  std::unique_ptr<State> state_;
  std::thread thread_;
};

std::string toString(const ScreenBox& box);

}  // namespace kesh::test
