// Whether the session's Wayland compositor offers wlr-layer-shell, asked of
// the compositor itself before the toolkit picks its display (GTK cannot
// change its display once it has started).
#pragma once

namespace kesh {

// False when there is no compositor to ask, or it has no layer-shell.
bool waylandCompositorHasLayerShell();

}  // namespace kesh
