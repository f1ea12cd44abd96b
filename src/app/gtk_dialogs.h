// ScenePicker and Alerts on GTK 3: a GtkFileChooserNative (the desktop portal
// where GTK uses one, GTK's own file chooser dialog otherwise) and a
// GtkMessageDialog, each run modally in a nested main loop, which the
// application's termination ends (endDialogs).
#pragma once

#include <gio/gio.h>

#include <memory>

#include "app/shell_ports.h"

namespace kesh {

std::unique_ptr<ScenePicker> makeGtkScenePicker();
std::unique_ptr<Alerts> makeGtkAlerts();

// For `application`'s termination (SIGTERM): its open dialogs close as if
// cancelled, and any it would open later answers at once as cancelled, so
// that the main loop returns to the application's own and the process ends.
// The dialogs belong to the default application. Main thread.
void endDialogs(GApplication* application);

}  // namespace kesh
