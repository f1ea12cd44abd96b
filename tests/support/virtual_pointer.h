// A wlroots virtual pointer held on the compositor's seat while the object
// lives, on a Wayland connection and thread of its own. A headless sway has no
// pointer device, so its `seat seat0 cursor` commands reach no client until one
// exists; this is that device. Needs the client code generated from
// wlr-virtual-pointer-unstable-v1.xml beside this file.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "virtual-pointer-client.h"

namespace kesh::test {

class VirtualPointer {
 public:
  VirtualPointer() = default;
  ~VirtualPointer() { release(); }
  VirtualPointer(const VirtualPointer&) = delete;
  VirtualPointer& operator=(const VirtualPointer&) = delete;

  // Connects to WAYLAND_DISPLAY and creates the pointer; the reason when it
  // cannot. The compositor has the device when this returns.
  std::optional<std::string> hold() {
    release();
    display_ = wl_display_connect(nullptr);
    if (!display_) return "no Wayland display";
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    wl_display_roundtrip(display_);
    if (!seat_ || !manager_) {
      const std::string missing = seat_ ? "zwlr_virtual_pointer_manager_v1" : "seat";
      release();
      return "the compositor offers no " + missing;
    }
    pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager_, seat_);
    wl_display_roundtrip(display_);
    stop_ = eventfd(0, EFD_CLOEXEC);
    // Answers the compositor's pings and events until released.
    thread_ = std::thread([this] {
      const int fd = wl_display_get_fd(display_);
      for (;;) {
        wl_display_flush(display_);
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || fds[1].revents) return;
        if (wl_display_dispatch(display_) == -1) return;
      }
    });
    return std::nullopt;
  }

  void release() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (stop_ >= 0) close(stop_), stop_ = -1;
    if (pointer_) zwlr_virtual_pointer_v1_destroy(pointer_), pointer_ = nullptr;
    if (manager_) zwlr_virtual_pointer_manager_v1_destroy(manager_), manager_ = nullptr;
    if (seat_) wl_seat_destroy(seat_), seat_ = nullptr;
    if (registry_) wl_registry_destroy(registry_), registry_ = nullptr;
    if (display_) wl_display_disconnect(display_), display_ = nullptr;
  }

 private:
  static void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                     uint32_t) {
    auto* self = static_cast<VirtualPointer*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_)
      self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
      self->manager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
  }
  static void globalRemove(void*, wl_registry*, uint32_t) {}
  static constexpr wl_registry_listener kRegistryListener = {global, globalRemove};

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_virtual_pointer_manager_v1* manager_ = nullptr;
  zwlr_virtual_pointer_v1* pointer_ = nullptr;
  int stop_ = -1;
  std::thread thread_;
};

}  // namespace kesh::test
