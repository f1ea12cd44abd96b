#include "desktop/glib_main_loop.h"

#include <glib.h>

#include <algorithm>
#include <chrono>

#include "desktop/main_context.h"

namespace kesh::desktop {
namespace {

class SourceTimer final : public Timer {
 public:
  explicit SourceTimer(Source source) : source_(std::move(source)) {}

 private:
  Source source_;
};

std::chrono::milliseconds toMs(double seconds) {
  // Checked before the cast: NaN and anything below zero is at once, anything
  // beyond a guint of milliseconds the longest GLib can wait.
  const double ms = seconds * 1000.0 + 0.5;
  if (!(ms >= 1.0)) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(
      static_cast<long long>(std::min(ms, static_cast<double>(G_MAXUINT))));
}

}  // namespace

double GLibMainLoop::now() const { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

void GLibMainLoop::post(std::function<void()> work) {
  // Posted work owns itself: the source removes itself after one run.
  addIdle(std::move(work)).release();
}

std::unique_ptr<Timer> GLibMainLoop::every(double seconds, std::function<void()> tick) {
  return std::make_unique<SourceTimer>(addTimeout(toMs(seconds), [tick = std::move(tick)] {
    tick();
    return true;
  }));
}

std::unique_ptr<Timer> GLibMainLoop::after(double seconds, std::function<void()> work) {
  return std::make_unique<SourceTimer>(addOnce(toMs(seconds), std::move(work)));
}

}  // namespace kesh::desktop
