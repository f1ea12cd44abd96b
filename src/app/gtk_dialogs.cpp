#include "app/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "desktop/gobject_ptr.h"

namespace kesh {

namespace {

using desktop::GCharPtr;
using desktop::GObjectPtr;

constexpr const char* kAppTitle = "柯什音量";

constexpr const char* kDialogsKey = "kesh-modal-dialogs";

// An application's modal dialogs while they run, and whether it is ending.
// Kept on the application object, which frees it with itself.
struct OpenDialogs {
  bool ending = false;
  std::vector<const std::function<void()>*> closers;
};

OpenDialogs* openDialogs(GApplication* application) {
  if (!application) return nullptr;
  auto* dialogs = static_cast<OpenDialogs*>(g_object_get_data(G_OBJECT(application), kDialogsKey));
  if (!dialogs) {
    auto owned = std::make_unique<OpenDialogs>();
    dialogs = owned.get();
    g_object_set_data_full(G_OBJECT(application), kDialogsKey, owned.release(), [](gpointer p) {
      std::unique_ptr<OpenDialogs>(static_cast<OpenDialogs*>(p));
    });
  }
  return dialogs;
}

// One dialog of the default application's while it runs, with the way to
// close it (as if cancelled) when the application ends. Its nested main loop
// keeps the application's own loop from returning until it is closed.
class RunningDialog {
 public:
  explicit RunningDialog(std::function<void()> close)
      : close_(std::move(close)),
        application_(GObjectPtr<GApplication>::retain(g_application_get_default())) {
    if (OpenDialogs* dialogs = openDialogs(application_.get())) dialogs->closers.push_back(&close_);
  }
  ~RunningDialog() {
    if (OpenDialogs* dialogs = openDialogs(application_.get()))
      std::erase(dialogs->closers, &close_);
  }
  RunningDialog(const RunningDialog&) = delete;
  RunningDialog& operator=(const RunningDialog&) = delete;

  // The application is ending: the dialog is not to be shown at all.
  bool ending() const {
    const OpenDialogs* dialogs = openDialogs(application_.get());
    return dialogs && dialogs->ending;
  }

 private:
  const std::function<void()> close_;
  GObjectPtr<GApplication> application_;
};

// A toplevel belongs to GTK until it is destroyed; this destroys it.
struct WidgetDestroyer {
  void operator()(GtkWidget* w) const { gtk_widget_destroy(w); }
};
using ToplevelPtr = std::unique_ptr<GtkWidget, WidgetDestroyer>;

class GtkScenePicker final : public ScenePicker {
 public:
  std::optional<std::filesystem::path> pickHTML(const std::string& title,
                                                const std::string& message) override {
    // The button labels follow the program's language rather than the
    // session's, like every other text the program shows.
    auto chooser = GObjectPtr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "打开(_O)", "取消(_C)"));
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser.get());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser.get()), TRUE);
    gtk_file_chooser_set_local_only(fc, TRUE);
    gtk_file_chooser_set_select_multiple(fc, FALSE);

    // Bracket classes make the patterns case-insensitive both in GTK's own
    // chooser and in a portal, which receives the patterns as they are.
    auto filter = GObjectPtr<GtkFileFilter>::retain(gtk_file_filter_new());
    gtk_file_filter_set_name(filter.get(), "HTML 文件（*.html、*.htm）");
    gtk_file_filter_add_pattern(filter.get(), "*.[Hh][Tt][Mm][Ll]");
    gtk_file_filter_add_pattern(filter.get(), "*.[Hh][Tt][Mm]");
    gtk_file_chooser_add_filter(fc, filter.get());
    gtk_file_chooser_set_filter(fc, filter.get());

    // GtkFileChooserNative hands the extra widget to its fallback dialog,
    // which shows it beside the file list; a portal has no room for one and
    // GTK leaves it out there.
    auto note = GObjectPtr<GtkWidget>::retain(gtk_label_new(message.c_str()));
    gtk_label_set_line_wrap(GTK_LABEL(note.get()), TRUE);
    gtk_label_set_xalign(GTK_LABEL(note.get()), 0.0f);
    gtk_widget_show(note.get());
    gtk_file_chooser_set_extra_widget(fc, note.get());

    // Hiding ends the dialog's run without a response, whether it is a
    // portal's or GTK's own.
    const RunningDialog running(
        [native = GTK_NATIVE_DIALOG(chooser.get())] { gtk_native_dialog_hide(native); });
    if (running.ending()) return std::nullopt;
    // The fallback dialog presents itself when shown; without a parent it
    // is a toplevel of its own that comes to the front.
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get()));
    if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
    GCharPtr path(gtk_file_chooser_get_filename(fc));
    if (!path) return std::nullopt;  // not a local file
    return std::filesystem::path(path.get());
  }
};

// Ends a message dialog's run as its window's close button would.
std::function<void()> closer(const ToplevelPtr& dialog) {
  return [d = GTK_DIALOG(dialog.get())] { gtk_dialog_response(d, GTK_RESPONSE_DELETE_EVENT); };
}

// A modal message dialog of the program's, kept above the other windows, with
// no buttons yet.
ToplevelPtr messageDialog(GtkMessageType type, const std::string& message,
                          const std::string& detail) {
  // "%s" keeps both texts literal: a path may hold '<', '&' or '%'.
  ToplevelPtr dialog(gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                            message.c_str()));
  if (!detail.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog.get()), "%s",
                                             detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog.get()), kAppTitle);
  gtk_window_set_keep_above(GTK_WINDOW(dialog.get()), TRUE);
  return dialog;
}

class GtkAlerts final : public Alerts {
 public:
  void showAlert(const std::string& message, const std::string& detail) override {
    ToplevelPtr dialog = messageDialog(GTK_MESSAGE_ERROR, message, detail);
    const RunningDialog running(closer(dialog));
    if (running.ending()) return;
    GtkWindow* win = GTK_WINDOW(dialog.get());

    GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog.get()), "好", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog.get()), GTK_RESPONSE_OK);
    // Return and Enter activate the default response wherever the focus is;
    // the focus itself starts on the one button, so Space dismisses too.
    gtk_widget_grab_focus(ok);

    gtk_window_present(win);
    gtk_dialog_run(GTK_DIALOG(dialog.get()));
  }

  bool confirm(const std::string& message, const std::string& detail,
               const std::string& accept) override {
    ToplevelPtr dialog = messageDialog(GTK_MESSAGE_QUESTION, message, detail);
    const RunningDialog running(closer(dialog));
    if (running.ending()) return false;
    GtkWindow* win = GTK_WINDOW(dialog.get());

    GtkWidget* cancel =
        gtk_dialog_add_button(GTK_DIALOG(dialog.get()), "取消", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog.get()), accept.c_str(), GTK_RESPONSE_ACCEPT);
    // Settings of the desktop change only on a deliberate click: Return and
    // the first focus both mean "cancel".
    gtk_dialog_set_default_response(GTK_DIALOG(dialog.get()), GTK_RESPONSE_CANCEL);
    gtk_widget_grab_focus(cancel);

    gtk_window_present(win);
    return gtk_dialog_run(GTK_DIALOG(dialog.get())) == GTK_RESPONSE_ACCEPT;
  }
};

}  // namespace

std::unique_ptr<ScenePicker> makeGtkScenePicker() { return std::make_unique<GtkScenePicker>(); }

std::unique_ptr<Alerts> makeGtkAlerts() { return std::make_unique<GtkAlerts>(); }

void endDialogs(GApplication* application) {
  OpenDialogs* dialogs = openDialogs(application);
  if (!dialogs) return;
  dialogs->ending = true;
  // A closer only asks its dialog's loop to return; the list changes when
  // the dialogs have gone, later.
  for (const auto* close : std::vector(dialogs->closers)) (*close)();
}

}  // namespace kesh
