// MainLoop on the thread-default GLib main context.
#pragma once

#include "desktop/main_loop.h"

namespace kesh::desktop {

class GLibMainLoop final : public MainLoop {
 public:
  double now() const override;
  void post(std::function<void()> work) override;
  std::unique_ptr<Timer> every(double seconds, std::function<void()> tick) override;
  std::unique_ptr<Timer> after(double seconds, std::function<void()> work) override;
};

}  // namespace kesh::desktop
