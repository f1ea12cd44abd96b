// A second X client that types the volume keys with XTest, as a user would.
#pragma once

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <memory>

#include "bench_support.h"

namespace kesh::bench {

class VolumeKeyboard {
 public:
  // Connects to the display; null on success, else why it cannot type.
  const char* open() {
    display_.reset(XOpenDisplay(nullptr));
    if (!display_) return "no X display (run inside tests/harness/headless-session)";
    up_ = XKeysymToKeycode(display_.get(), XF86XK_AudioRaiseVolume);
    down_ = XKeysymToKeycode(display_.get(), XF86XK_AudioLowerVolume);
    if (!up_ || !down_) return "the keymap has no volume keys";
    return nullptr;
  }
  // Volume up for even press numbers, down for odd ones, so the level stays put.
  KeyCode alternate(int press) const { return press % 2 ? down_ : up_; }
  void press(KeyCode key) { send(key, True); }
  void release(KeyCode key) { send(key, False); }

 private:
  void send(KeyCode key, Bool down) {
    XTestFakeKeyEvent(display_.get(), key, down, CurrentTime);
    XFlush(display_.get());
  }
  std::unique_ptr<Display, DisplayClose> display_;
  KeyCode up_ = 0, down_ = 0;
};

}  // namespace kesh::bench
