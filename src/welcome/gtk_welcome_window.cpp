#include "welcome/gtk_welcome_window.h"

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/gobject_ptr.h"
#include "desktop/gtk_widgets.h"
#include "update/update_client.h"
#include "welcome/welcome_view.h"

namespace kesh {

namespace {

constexpr int kContentWidth = 540;
constexpr int kContentHeight = 478;
constexpr int kSideMargin = 32;

// Font sizes relative to the user's base font, which stands for a 13-point
// system font: the layout then scales with whatever font the desktop uses.
constexpr double kTitleScale = 24.0 / 13.0;
constexpr double kHeadingScale = 15.0 / 13.0;
constexpr double kSmallScale = 12.0 / 13.0;

using desktop::makeLabel;
using desktop::Tone;

std::string text(std::string_view s) { return std::string(s); }

// Buttons sit in the middle of their row's height.
GtkWidget* makeButton(const char* name, std::string_view title, int minWidth) {
  GtkWidget* button = desktop::makeButton(name, title, minWidth);
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  return button;
}

GtkWidget* row(int spacing) { return gtk_box_new(GTK_ORIENTATION_HORIZONTAL, spacing); }

void add(GtkWidget* box, GtkWidget* child, int marginTop = 0) {
  if (marginTop) gtk_widget_set_margin_top(child, marginTop);
  gtk_container_add(GTK_CONTAINER(box), child);
}

class GtkWelcomeWindow final : public WelcomeWindow {
 public:
  explicit GtkWelcomeWindow(WelcomeCallbacks callbacks);
  ~GtkWelcomeWindow() override = default;
  GtkWelcomeWindow(const GtkWelcomeWindow&) = delete;
  GtkWelcomeWindow& operator=(const GtkWelcomeWindow&) = delete;

  void update(bool ready, bool keyboardActive, LoginState login) override;
  void setKeySetup(const WelcomeKeys& keys) override { keySetup_ = keys; }
  void setTrayShown(bool shown) override { trayShown_ = shown; }
  void setUpdateStatus(const std::string& status, bool checking) override;
  void present() override;
  bool visible() const override;

 private:
  struct WidgetDestroyer {
    void operator()(GtkWidget* w) const { gtk_widget_destroy(w); }
  };

  GtkWindow* window() const { return GTK_WINDOW(window_.get()); }
  void build();
  void apply(const WelcomeView& view);
  void connect(GtkWidget* widget, const char* signal, GCallback handler);
  void alignLoginNote();

  // Runs a copy: the callback may destroy this window.
  static void run(const std::function<void()>& callback) {
    if (auto f = callback) f();
  }

  static void onKeys(GtkButton*, gpointer self) {
    run(static_cast<GtkWelcomeWindow*>(self)->callbacks_.enableKeys);
  }
  static void onPreview(GtkButton*, gpointer self) {
    run(static_cast<GtkWelcomeWindow*>(self)->callbacks_.previewHud);
  }
  static void onLogin(GtkButton*, gpointer self) {
    auto* w = static_cast<GtkWelcomeWindow*>(self);
    // Setting the mark from update() emits "clicked" too; only the user's
    // click is reported.
    if (!w->applying_) run(w->callbacks_.toggleLogin);
  }
  static void onUpdate(GtkButton*, gpointer self) {
    run(static_cast<GtkWelcomeWindow*>(self)->callbacks_.checkUpdates);
  }
  static void onQuit(GtkButton*, gpointer self) {
    run(static_cast<GtkWelcomeWindow*>(self)->callbacks_.quit);
  }
  static void onDone(GtkButton*, gpointer self) {
    gtk_widget_hide(static_cast<GtkWelcomeWindow*>(self)->window_.get());
  }
  static void onActiveChanged(GObject* window, GParamSpec*, gpointer self) {
    if (gtk_window_is_active(GTK_WINDOW(window)))
      run(static_cast<GtkWelcomeWindow*>(self)->callbacks_.becameActive);
  }
  static void onCheckStyle(GtkWidget*, gpointer self) {
    static_cast<GtkWelcomeWindow*>(self)->alignLoginNote();
  }

  WelcomeCallbacks callbacks_;
  std::unique_ptr<GtkWidget, WidgetDestroyer> window_;
  // Borrowed: the window owns its widgets and outlives these pointers' use.
  GtkWidget* titleLabel_ = nullptr;
  GtkWidget* introLabel_ = nullptr;
  GtkWidget* keysButton_ = nullptr;
  GtkWidget* permissionLabel_ = nullptr;
  GtkWidget* stepOneDescription_ = nullptr;
  WelcomeKeys keySetup_;
  bool trayShown_ = true;
  GtkWidget* previewButton_ = nullptr;
  GtkWidget* readyLabel_ = nullptr;
  GtkWidget* loginButton_ = nullptr;
  GtkWidget* loginLabel_ = nullptr;
  GtkWidget* updateLabel_ = nullptr;
  GtkWidget* updateButton_ = nullptr;
  GtkWidget* doneButton_ = nullptr;
  GtkWidget* defaultButton_ = nullptr;
  bool applying_ = false;
  // After window_: disconnected while the widgets still exist.
  std::vector<desktop::SignalConnection> connections_;
};

GtkWelcomeWindow::GtkWelcomeWindow(WelcomeCallbacks callbacks)
    : callbacks_(std::move(callbacks)), window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
  GtkWindow* win = window();
  gtk_window_set_title(win, text(welcome_text::kWindowTitle).c_str());
  gtk_window_set_resizable(win, FALSE);
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_NORMAL);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_icon_name(win, "com.quorbel.keshvolume");
  // Added to the running application where there is one, so that it takes
  // the application's startup notification and accelerators.
  if (GApplication* app = g_application_get_default(); app && GTK_IS_APPLICATION(app))
    gtk_window_set_application(win, GTK_APPLICATION(app));

  build();
  apply(initialWelcomeView());

  // The close box hides the window; the same window comes back on present().
  connect(window_.get(), "delete-event", G_CALLBACK(gtk_widget_hide_on_delete));
  connect(window_.get(), "notify::is-active", G_CALLBACK(onActiveChanged));
  // Close and minimise, no maximise: the window has one size.
  connect(window_.get(), "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
            gdk_window_set_functions(
                gtk_widget_get_window(w),
                static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
          }));
}

void GtkWelcomeWindow::connect(GtkWidget* widget, const char* signal, GCallback handler) {
  connections_.emplace_back(widget, g_signal_connect(widget, signal, handler, this));
}

void GtkWelcomeWindow::build() {
  // The content area never gets smaller than 540 x 478; it grows where the
  // user's font needs more room.
  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_size_request(content, kContentWidth, kContentHeight);
  gtk_container_add(GTK_CONTAINER(window_.get()), content);

  GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_margin_start(page, kSideMargin);
  gtk_widget_set_margin_end(page, kSideMargin);
  gtk_widget_set_margin_top(page, 26);
  gtk_widget_set_margin_bottom(page, 20);
  gtk_widget_set_vexpand(page, TRUE);
  gtk_container_add(GTK_CONTAINER(content), page);

  // Headline, with the version at its right on the same baseline.
  GtkWidget* header = row(12);
  titleLabel_ =
      makeLabel("titleLabel", "", kTitleScale, Tone::primary, false, PANGO_WEIGHT_SEMIBOLD);
  gtk_widget_set_hexpand(titleLabel_, TRUE);
  gtk_widget_set_valign(titleLabel_, GTK_ALIGN_BASELINE);
  GtkWidget* version =
      makeLabel("versionLabel", UpdateClient::currentVersion, kSmallScale, Tone::secondary, false);
  gtk_widget_set_valign(version, GTK_ALIGN_BASELINE);
  add(header, titleLabel_);
  add(header, version);
  add(page, header);

  // The paragraph keeps the height of the taller of its two texts, so that the
  // window keeps its height when the volume keys become active while it is
  // open: the stack is as tall as its tallest page, and only the live label
  // is ever shown.
  GtkWidget* intro = gtk_stack_new();
  introLabel_ = makeLabel("introLabel", "", 1.0, Tone::secondary, true);
  gtk_container_add(GTK_CONTAINER(intro), introLabel_);
  // The paragraph's texts: keys not yet active, then active with and without
  // a tray.
  const std::pair<bool, bool> sizers[] = {{false, true}, {true, true}, {true, false}};
  for (auto [keyboardActive, trayShown] : sizers)
    gtk_container_add(
        GTK_CONTAINER(intro),
        makeLabel("introSizer",
                  welcomeView(false, keyboardActive, LoginState::off, {}, trayShown).intro, 1.0,
                  Tone::secondary, true));
  add(page, intro, 8);

  // Step 1: free the volume keys.
  add(page,
      makeLabel("stepOneHeading", welcome_text::kStepOneHeading, kHeadingScale, Tone::primary,
                true),
      14);
  stepOneDescription_ = makeLabel("stepOneDescription", welcome_text::kStepOneDescription,
                                  kSmallScale, Tone::secondary, true);
  add(page, stepOneDescription_, 4);
  GtkWidget* keysRow = row(16);
  keysButton_ = makeButton("keysButton", "", 188);
  permissionLabel_ = makeLabel("permissionLabel", "", kSmallScale, Tone::secondary, true);
  gtk_widget_set_hexpand(permissionLabel_, TRUE);
  add(keysRow, keysButton_);
  add(keysRow, permissionLabel_);
  add(page, keysRow, 10);

  add(page, gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), 16);

  // Step 2: try the HUD.
  add(page,
      makeLabel("stepTwoHeading", welcome_text::kStepTwoHeading, kHeadingScale, Tone::primary,
                true),
      14);
  GtkWidget* previewRow = row(18);
  previewButton_ = makeButton("previewButton", "预览音量浮窗", 148);
  readyLabel_ = makeLabel("readyLabel", "", kSmallScale, Tone::secondary, true);
  gtk_widget_set_hexpand(readyLabel_, TRUE);
  add(previewRow, previewButton_);
  add(previewRow, readyLabel_);
  add(page, previewRow, 10);

  // Start at login, with its note under the checkbox's text.
  loginButton_ = gtk_check_button_new_with_label(text(welcome_text::kLoginCheckbox).c_str());
  gtk_widget_set_name(loginButton_, "loginButton");
  gtk_widget_set_halign(loginButton_, GTK_ALIGN_START);
  gtk_widget_set_receives_default(loginButton_, FALSE);
  add(page, loginButton_, 14);
  loginLabel_ = makeLabel("loginLabel", "", kSmallScale, Tone::secondary, true);
  add(page, loginLabel_);

  // Bottom rows, kept at the foot of the window: the update row, then quit at
  // the left and close at the right.
  GtkWidget* bottomRow = row(12);
  GtkWidget* quit = makeButton("quitButton", welcome_text::kQuitButton, 96);
  doneButton_ = makeButton("doneButton", "", 91);
  gtk_widget_set_hexpand(doneButton_, TRUE);
  gtk_widget_set_halign(doneButton_, GTK_ALIGN_END);
  add(bottomRow, quit);
  add(bottomRow, doneButton_);
  gtk_box_pack_end(GTK_BOX(page), bottomRow, FALSE, FALSE, 0);

  GtkWidget* updateRow = row(16);
  updateLabel_ = makeLabel("updateLabel", "", kSmallScale, Tone::secondary, true);
  gtk_widget_set_hexpand(updateLabel_, TRUE);
  updateButton_ = makeButton("updateButton", welcome_text::kUpdateButton, 100);
  add(updateRow, updateLabel_);
  add(updateRow, updateButton_);
  gtk_widget_set_margin_top(updateRow, 12);
  gtk_widget_set_margin_bottom(updateRow, 10);
  gtk_box_pack_end(GTK_BOX(page), updateRow, FALSE, FALSE, 0);

  for (GtkWidget* b : {keysButton_, doneButton_}) gtk_widget_set_can_default(b, TRUE);

  connect(keysButton_, "clicked", G_CALLBACK(onKeys));
  connect(previewButton_, "clicked", G_CALLBACK(onPreview));
  connect(loginButton_, "clicked", G_CALLBACK(onLogin));
  connect(updateButton_, "clicked", G_CALLBACK(onUpdate));
  connect(quit, "clicked", G_CALLBACK(onQuit));
  connect(doneButton_, "clicked", G_CALLBACK(onDone));
  connect(loginButton_, "style-updated", G_CALLBACK(onCheckStyle));
  alignLoginNote();

  gtk_widget_show_all(content);
  gtk_stack_set_visible_child(GTK_STACK(intro), introLabel_);
}

// The note starts where the checkbox's text starts: the checkbox is as wide as
// its indicator, the spacing and its text, so the difference is the indent.
void GtkWelcomeWindow::alignLoginNote() {
  int box = 0;
  int label = 0;
  gtk_widget_get_preferred_width(loginButton_, &box, nullptr);
  gtk_widget_get_preferred_width(gtk_bin_get_child(GTK_BIN(loginButton_)), &label, nullptr);
  const int indent = box > label ? box - label : 0;
  if (gtk_widget_get_margin_start(loginLabel_) != indent)
    gtk_widget_set_margin_start(loginLabel_, indent);
}

void GtkWelcomeWindow::apply(const WelcomeView& view) {
  applying_ = true;
  gtk_label_set_text(GTK_LABEL(titleLabel_), text(view.title).c_str());
  gtk_label_set_text(GTK_LABEL(introLabel_), text(view.intro).c_str());
  gtk_label_set_text(GTK_LABEL(stepOneDescription_), view.stepOneDescription.c_str());
  gtk_button_set_label(GTK_BUTTON(keysButton_), text(view.keysButton).c_str());
  gtk_widget_set_sensitive(keysButton_, view.keysButtonSensitive);
  gtk_label_set_text(GTK_LABEL(permissionLabel_), view.permission.c_str());
  gtk_button_set_label(GTK_BUTTON(doneButton_), text(view.doneButton).c_str());
  gtk_widget_set_sensitive(previewButton_, view.previewSensitive);
  gtk_label_set_text(GTK_LABEL(readyLabel_), text(view.readiness).c_str());
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(loginButton_), view.loginTicked);
  gtk_label_set_text(GTK_LABEL(loginLabel_), text(view.loginNote).c_str());

  GtkWidget* def = view.defaultButton == WelcomeDefault::doneButton ? doneButton_ : keysButton_;
  if (def != defaultButton_) {
    // The default button is drawn as the suggested action, as a desktop
    // dialog draws the button that Return presses.
    if (defaultButton_)
      gtk_style_context_remove_class(gtk_widget_get_style_context(defaultButton_),
                                     GTK_STYLE_CLASS_SUGGESTED_ACTION);
    gtk_style_context_add_class(gtk_widget_get_style_context(def),
                                GTK_STYLE_CLASS_SUGGESTED_ACTION);
    gtk_window_set_default(window(), def);
    defaultButton_ = def;
  }
  applying_ = false;
}

void GtkWelcomeWindow::update(bool ready, bool keyboardActive, LoginState login) {
  apply(welcomeView(ready, keyboardActive, login, keySetup_, trayShown_));
}

void GtkWelcomeWindow::setUpdateStatus(const std::string& status, bool checking) {
  gtk_label_set_text(GTK_LABEL(updateLabel_), status.c_str());
  gtk_widget_set_sensitive(updateButton_, !checking);
}

void GtkWelcomeWindow::present() {
  // GDK_CURRENT_TIME: on X11 GTK substitutes the display's user time, which
  // GtkApplication has set from the startup id of the launch being handled;
  // on Wayland it uses that launch's activation token.
  gtk_window_present(window());
}

bool GtkWelcomeWindow::visible() const { return gtk_widget_get_visible(window_.get()); }

}  // namespace

std::unique_ptr<WelcomeWindow> makeGtkWelcomeWindow(WelcomeCallbacks callbacks) {
  return std::make_unique<GtkWelcomeWindow>(std::move(callbacks));
}

}  // namespace kesh
