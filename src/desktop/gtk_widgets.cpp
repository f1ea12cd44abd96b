#include "desktop/gtk_widgets.h"

#include <memory>
#include <string>

namespace kesh::desktop {

namespace {

struct AttrListDeleter {
  void operator()(PangoAttrList* l) const { pango_attr_list_unref(l); }
};

}  // namespace

GtkWidget* makeLabel(const char* name, std::string_view initial, double scale, Tone tone, bool wrap,
                     PangoWeight weight) {
  GtkWidget* label = gtk_label_new(std::string(initial).c_str());
  gtk_widget_set_name(label, name);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  if (wrap) {
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    // A wrapping label asks for its whole text on one line by default, which
    // would widen the window; it takes the width the layout gives it instead.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
  }
  if (scale != 1.0 || weight != PANGO_WEIGHT_NORMAL) {
    std::unique_ptr<PangoAttrList, AttrListDeleter> attrs(pango_attr_list_new());
    if (scale != 1.0) pango_attr_list_insert(attrs.get(), pango_attr_scale_new(scale));
    if (weight != PANGO_WEIGHT_NORMAL)
      pango_attr_list_insert(attrs.get(), pango_attr_weight_new(weight));
    gtk_label_set_attributes(GTK_LABEL(label), attrs.get());
  }
  // The theme's own secondary text colour.
  if (tone == Tone::secondary)
    gtk_style_context_add_class(gtk_widget_get_style_context(label), GTK_STYLE_CLASS_DIM_LABEL);
  return label;
}

GtkWidget* makeButton(const char* name, std::string_view title, int minWidth) {
  GtkWidget* button = gtk_button_new_with_label(std::string(title).c_str());
  gtk_widget_set_name(button, name);
  gtk_widget_set_size_request(button, minWidth, -1);
  // The window sends Return to its default button unless the focused widget
  // takes it for itself; a focused button still answers to Space.
  gtk_widget_set_receives_default(button, FALSE);
  return button;
}

}  // namespace kesh::desktop
