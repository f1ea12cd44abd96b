// MapWatch: sees every window mapped or unmapped on the root window of the
// display, on an X connection and a thread of its own, and stamps each event
// as it arrives. Call XInitThreads() before any other Xlib call when using it.
#pragma once

#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "common/bench_support.h"

namespace kesh::bench {

class MapWatch {
 public:
  struct Event {
    bool mapped;  // MapNotify, else UnmapNotify
    Window window;
    bool overrideRedirect;  // MapNotify only
    Clock::time_point at;
    int width = 0, height = 0;  // MapNotify with sizes asked for; 0 if it went at once
  };
  // Called on the watch's thread.
  using OnEvent = std::function<void(const Event&)>;

  // With `sizes`, each mapped window's size is read (after the event is
  // stamped); that installs an X error handler that ignores errors for the
  // whole process, so only a process without a toolkit of its own asks for it.
  explicit MapWatch(OnEvent onEvent, bool sizes = false)
      : onEvent_(std::move(onEvent)), sizes_(sizes) {}
  ~MapWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  MapWatch(const MapWatch&) = delete;
  MapWatch& operator=(const MapWatch&) = delete;

  bool start() {
    dpy_.reset(XOpenDisplay(nullptr));
    if (!dpy_) return false;
    if (sizes_) XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XSelectInput(dpy_.get(), DefaultRootWindow(dpy_.get()), SubstructureNotifyMask);
    XSync(dpy_.get(), False);
    thread_ = std::thread([this] { run(); });
    return true;
  }

 private:
  void run() {
    pollfd p{ConnectionNumber(dpy_.get()), POLLIN, 0};
    while (!stop_) {
      while (XPending(dpy_.get())) {
        XEvent e;
        XNextEvent(dpy_.get(), &e);
        const auto at = Clock::now();
        if (e.type == MapNotify) {
          Event m{true, e.xmap.window, e.xmap.override_redirect != 0, at};
          XWindowAttributes a;
          if (sizes_ && XGetWindowAttributes(dpy_.get(), m.window, &a)) {
            m.width = a.width;
            m.height = a.height;
          }
          onEvent_(m);
        } else if (e.type == UnmapNotify)
          onEvent_({false, e.xunmap.window, false, at});
      }
      poll(&p, 1, 100);
    }
  }

  OnEvent onEvent_;
  const bool sizes_;
  std::unique_ptr<Display, DisplayClose> dpy_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace kesh::bench
