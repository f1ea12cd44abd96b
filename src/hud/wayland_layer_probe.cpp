/*
 * Opens a short-lived connection to the compositor and reports whether it announces the layer
 * shell; no connection or a failed round trip counts as no.
 */
#include "hud/wayland_layer_probe.h"

#include <wayland-client.h>

#include <cstring>
#include <memory>

namespace kesh {

namespace {

struct DisplayCloser {
  void operator()(wl_display* d) const { wl_display_disconnect(d); }
};
struct RegistryDestroyer {
  void operator()(wl_registry* r) const { wl_registry_destroy(r); }
};

void global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
  if (std::strcmp(interface, "zwlr_layer_shell_v1") == 0) *static_cast<bool*>(data) = true;
}
void globalRemove(void*, wl_registry*, uint32_t) {}

// libwayland keeps this pointer and calls through it, so both slots are filled.
constexpr wl_registry_listener kListener = {global, globalRemove};

}  // namespace

bool waylandCompositorHasLayerShell() {
  std::unique_ptr<wl_display, DisplayCloser> display(wl_display_connect(nullptr));
  if (!display) return false;
  // Declared after the display so that it is destroyed first, while the connection still exists.
  std::unique_ptr<wl_registry, RegistryDestroyer> registry(wl_display_get_registry(display.get()));
  bool found = false;
  // Must precede the round trip, which delivers the announcements to `global`.
  wl_registry_add_listener(registry.get(), &kListener, &found);
  // One round trip: the compositor announces every global before it answers.
  if (wl_display_roundtrip(display.get()) < 0) return false;
  return found;
}

}  // namespace kesh
