// Timers and deferred work on the GLib main context of the calling thread.
// A Source removes its GLib source when destroyed, so a callback never outlives
// the object that owns the Source.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <utility>

namespace kesh::desktop {

class Source {
 public:
  Source() = default;
  // Takes over a reference to an attached source.
  explicit Source(GSource* source) : source_(source) {}
  Source(Source&& o) noexcept : source_(std::exchange(o.source_, nullptr)) {}
  Source& operator=(Source&& o) noexcept {
    if (this != &o) {
      cancel();
      source_ = std::exchange(o.source_, nullptr);
    }
    return *this;
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source() { cancel(); }

  // Removes the source if it is still attached; safe after it has fired.
  void cancel();
  // True while the source is attached (not yet fired for good or cancelled).
  bool active() const { return source_ && !g_source_is_destroyed(source_); }
  // Lets the source run on by itself (it must remove itself in the end).
  void release() {
    if (GSource* s = std::exchange(source_, nullptr)) g_source_unref(s);
  }

 private:
  GSource* source_ = nullptr;
};

// Runs `tick` every `interval` until it returns false or the Source goes away.
Source addTimeout(std::chrono::milliseconds interval, std::function<bool()> tick);
// Runs `once` after `delay`, once.
Source addOnce(std::chrono::milliseconds delay, std::function<void()> once);
// Runs `once` at a later turn of the main loop.
Source addIdle(std::function<void()> once);

// Queues `once` on `context`, to run in whichever thread iterates it. Callable
// from any thread (g_main_context_invoke may run it on the calling thread).
void postTo(GMainContext* context, std::function<void()> once);

}  // namespace kesh::desktop
