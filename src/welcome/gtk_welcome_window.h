// The welcome window on GTK 3: an ordinary, fixed-size toplevel titled
// "柯什音量 · 设置与使用", laid out with GTK containers so that it follows the
// user's font and text scale (it grows past its 540 x 478 content size rather
// than clip), hidden rather than destroyed when closed. Needs GTK initialised
// on the calling (main) thread.
#pragma once

#include <memory>

#include "welcome/welcome_window.h"

namespace kesh {

// present() takes the activation time from GDK: GtkApplication hands GDK the
// startup id of the launch it is handling (first launch or a later one that
// reached the running program) before its activate or command-line handlers
// run, and the window asks for focus with that id's time. When there is a
// GtkApplication, the window is added to it.
std::unique_ptr<WelcomeWindow> makeGtkWelcomeWindow(WelcomeCallbacks callbacks);

}  // namespace kesh
