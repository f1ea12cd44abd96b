// Small pieces the benchmarks share: their clock and releasers for C handles.
#pragma once

#include <X11/Xlib.h>
#include <glib.h>

#include <chrono>

namespace kesh::bench {

using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Releases a C handle with its library's own function.
template <auto release>
struct Release {
  void operator()(auto* handle) const { release(handle); }
};
using LoopUnref = Release<g_main_loop_unref>;
using DisplayClose = Release<XCloseDisplay>;

}  // namespace kesh::bench
