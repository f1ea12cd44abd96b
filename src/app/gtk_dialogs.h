// ScenePicker and Alerts on GTK 3: a GtkFileChooserNative (the desktop portal
// where GTK uses one, GTK's own file chooser dialog otherwise) and a
// GtkMessageDialog, each run modally in a nested main loop.
#pragma once

#include <memory>

#include "app/shell_ports.h"

namespace kesh {

std::unique_ptr<ScenePicker> makeGtkScenePicker();
std::unique_ptr<Alerts> makeGtkAlerts();

}  // namespace kesh
