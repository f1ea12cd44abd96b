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

// From any thread: runs self->*method() on the default main context.
template <auto method, class T>
void invokeOnMain(T* self) {
  g_main_context_invoke(
      nullptr,
      [](gpointer data) {
        (static_cast<T*>(data)->*method)();
        return G_SOURCE_REMOVE;
      },
      self);
}

}  // namespace kesh::bench
