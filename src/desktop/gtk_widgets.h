// The program's windows build their labels and buttons alike: text sizes
// relative to the theme's font, the theme's own secondary colour, wrapping
// that follows the layout, and Return left to the window's default button.
#pragma once

#include <gtk/gtk.h>

#include <string_view>

namespace kesh::desktop {

enum class Tone { primary, secondary };

// A left-aligned label named `name`. `scale` is relative to the theme's font;
// a wrapping label takes the width the layout gives it.
GtkWidget* makeLabel(const char* name, std::string_view initial, double scale, Tone tone, bool wrap,
                     PangoWeight weight = PANGO_WEIGHT_NORMAL);

// A button named `name`, at least `minWidth` wide, that does not take Return
// from the window's default button.
GtkWidget* makeButton(const char* name, std::string_view title, int minWidth);

}  // namespace kesh::desktop
