// The main loop as the logic sees it: a monotonic clock, deferred work and
// timers, all on the main thread. The GLib adapter runs them on the main
// context; tests drive a fake.
#pragma once

#include <functional>
#include <memory>

namespace kesh {

// A scheduled timer; destroying it cancels it.
class Timer {
 public:
  virtual ~Timer() = default;
};

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Seconds of a clock that never jumps (uptime-like).
  virtual double now() const = 0;
  // Runs `work` at a later turn of the loop.
  virtual void post(std::function<void()> work) = 0;
  // Runs `tick` every `seconds` until the returned timer is destroyed.
  virtual std::unique_ptr<Timer> every(double seconds, std::function<void()> tick) = 0;
  // Runs `work` once after `seconds`, unless the returned timer is destroyed first.
  virtual std::unique_ptr<Timer> after(double seconds, std::function<void()> work) = 0;
};

}  // namespace kesh
