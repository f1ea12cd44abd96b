// The KeyTap on X11: passive grabs of the three volume keys on the root window
// of the default display, reported as auxiliary-control key events on the
// thread-default GLib main context. A key that another client already grabs
// makes install() fail, and so do a missing X display and a Wayland session.
#pragma once

#include "volume/key_tap.h"

#include <memory>

namespace kesh {

std::unique_ptr<KeyTap> makeX11KeyTap();

}  // namespace kesh
