#include "desktop/main_context.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace kesh::desktop {
namespace {

// GLib keeps the closure; it is freed through the destroy notify when the
// source is removed, whichever way that happens.
using Closure = std::function<bool()>;

gboolean runClosure(gpointer data) {
  return (*static_cast<Closure*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}
void freeClosure(gpointer data) { std::unique_ptr<Closure>(static_cast<Closure*>(data)); }

Source attach(GSource* raw, Closure fn,
              GMainContext* context = g_main_context_get_thread_default()) {
  Source source(raw);
  auto closure = std::make_unique<Closure>(std::move(fn));
  g_source_set_callback(raw, runClosure, closure.release(), freeClosure);
  g_source_attach(raw, context);
  return source;
}

// GLib counts a timeout in guint milliseconds: a longer one waits as long as
// GLib can (about 49.7 days) rather than wrapping to a short one.
guint timeoutMilliseconds(std::chrono::milliseconds delay) {
  return static_cast<guint>(
      std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT));
}

Closure runOnce(std::function<void()> once) {
  return [once = std::move(once)] {
    once();
    return false;
  };
}

}  // namespace

void Source::cancel() {
  if (GSource* s = std::exchange(source_, nullptr)) {
    g_source_destroy(s);  // no-op when it has already removed itself
    g_source_unref(s);
  }
}

Source addTimeout(std::chrono::milliseconds interval, std::function<bool()> tick) {
  return attach(g_timeout_source_new(timeoutMilliseconds(interval)), std::move(tick));
}

Source addOnce(std::chrono::milliseconds delay, std::function<void()> once) {
  return attach(g_timeout_source_new(timeoutMilliseconds(delay)), runOnce(std::move(once)));
}

Source addIdle(std::function<void()> once) {
  return attach(g_idle_source_new(), runOnce(std::move(once)));
}

void postTo(GMainContext* context, std::function<void()> once) {
  // The source removes itself after one run; GLib keeps it until then.
  attach(g_idle_source_new(), runOnce(std::move(once)), context).release();
}

}  // namespace kesh::desktop
