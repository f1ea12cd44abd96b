/*
 * Runs the window that offers a release, downloads its file and hands it to the installer, or
 * shows a plain message when there is nothing to offer. One phase value decides which buttons,
 * progress and status are visible, and the methods move between phases through a single function.
 * Downloads report from their own thread, so their callbacks touch no widget: they post steps to
 * the main context, and a step is dropped when the window object has gone. Each download has a
 * number, by which late reports are told from current ones. Showing the finished file in the file
 * manager is a separate chain of asynchronous calls that holds its own state.
 */
#include "update/gtk_update_window.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/gobject_ptr.h"
#include "desktop/gtk_widgets.h"
#include "desktop/main_context.h"
#include "update/release_download.h"

namespace kesh {

// Falls back to the home folder when no Downloads folder is set up. GLib gives null then, and a
// path must not be built from null, so the pointer is tested first.
std::filesystem::path userDownloadFolder() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) return dir;
  return g_get_home_dir();
}

namespace {

namespace fs = std::filesystem;
using desktop::GCharPtr;
using desktop::GErrorPtr;
using desktop::GObjectPtr;

constexpr std::string_view kTitlePrefix = "柯什音量 ";
constexpr std::string_view kTitleSuffix = " 更新";
constexpr std::string_view kHeadingPrefix = "发现新版本 ";
constexpr std::string_view kCurrentPrefix = "当前版本 ";
constexpr std::string_view kSizePrefix = "大小：";
constexpr std::string_view kDownloadButton = "下载";
constexpr std::string_view kCancelButton = "取消";
constexpr std::string_view kShowButton = "在文件管理器中显示";
constexpr std::string_view kDownloadedTo = "已下载到 ";
constexpr std::string_view kMismatch = "下载的文件校验不符，已删除。可稍后重新下载。";
constexpr std::string_view kCancelled = "下载已取消。";
constexpr std::string_view kIncomplete = "下载未完成：";
constexpr std::string_view kInstallArchive = "安装并重新启动";
constexpr std::string_view kInstallPackage = "安装";
constexpr std::string_view kCloseButton = "好";
constexpr std::string_view kInstalling = "正在安装…";
constexpr std::string_view kRestarting = "正在重新启动…";
constexpr std::string_view kHandedOver = "已交给软件安装程序。";
constexpr std::string_view kInstallFailed = "安装未完成：";
constexpr std::string_view kInstallCancelled = "安装已取消。";
constexpr std::string_view kUpToDatePrefix = "当前已是最新版本 ";
constexpr std::string_view kCheckFailed = "更新未完成，可稍后重新检查。";
constexpr std::string_view kPlainTitle = "柯什音量 更新";

constexpr int kWidth = 480;
constexpr int kHeight = 420;
constexpr int kMargin = 24;
// Relative to the user's base font, which stands for a 13-point system font.
constexpr double kHeadingScale = 17.0 / 13.0;
// How long the file manager may take to answer before the folder is opened.
constexpr int kFileManagerTimeoutMs = 10000;

// Gives back the reference that g_main_context_ref_thread_default() takes in the window's
// constructor.
struct ContextUnref {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
// GTK itself holds a reference to a toplevel window, so it is ended by destroying it, which takes
// its child widgets along, and not by dropping a reference.
struct WidgetDestroyer {
  void operator()(GtkWidget* w) const { gtk_widget_destroy(w); }
};

// Makes a string of a constant so that operator+ can join it with other strings, which it does not
// do for a string_view.
std::string text(std::string_view s) { return std::string(s); }

// Negative counts are shown as zero: cast to unsigned, -1 would read as some 18 exabytes. GLib's
// default units are decimal, so 1500000 bytes come out as 1.5 MB.
std::string formatSize(std::int64_t bytes) {
  GCharPtr s(g_format_size(static_cast<guint64>(bytes < 0 ? 0 : bytes)));
  return s.get();
}

// File names on Linux need not be UTF-8, but labels must be. The result may have characters
// replaced, so it is for display and not for opening the file.
std::string displayName(const fs::path& path) {
  GCharPtr s(g_filename_display_name(path.c_str()));
  return s.get();
}

// Labels start empty: every text is set when a release is shown.
GtkWidget* makeLabel(const char* name, bool secondary, double scale = 1.0,
                     PangoWeight weight = PANGO_WEIGHT_NORMAL) {
  return desktop::makeLabel(name, "", scale,
                            secondary ? desktop::Tone::secondary : desktop::Tone::primary,
                            /*wrap=*/true, weight);
}

GtkWidget* makeButton(const char* name, std::string_view title) {
  return desktop::makeButton(name, title, 88);
}

// Showing a downloaded file: the desktop's file manager selects it
// (org.freedesktop.FileManager1), and where none answers the folder is opened
// with its default application. Owns itself from one step to the next; the
// window's cancellable ends it when the window goes.
struct Reveal {
  // The item the file manager is asked to select.
  std::string fileUri;
  // Kept from the start for the fallback, which may be needed one or two steps later.
  std::string folderUri;
  // Held here because the steps run after start() has returned, when the window may no longer
  // exist.
  GObjectPtr<GCancellable> cancellable;

  // Needs an absolute path, as g_filename_to_uri() refuses a relative one. A failure is logged and
  // leaves the window's status as it is.
  static void start(const fs::path& file, GCancellable* cancellable) {
    GError* raw = nullptr;
    GCharPtr fileUri(g_filename_to_uri(file.c_str(), nullptr, &raw));
    GCharPtr folderUri(g_filename_to_uri(file.parent_path().c_str(), nullptr, nullptr));
    if (!fileUri || !folderUri) {
      // Only the conversion of the file fills in raw, so when just the folder fails the logged
      // reason is empty.
      GErrorPtr error(raw);
      g_warning("cannot name %s as a URI: %s", file.c_str(), error ? error->message : "");
      return;
    }
    auto reveal = std::make_unique<Reveal>(
        Reveal{fileUri.get(), folderUri.get(), GObjectPtr<GCancellable>::retain(cancellable)});
    // Ownership passes through the callback's data pointer. GIO calls back once, also after a
    // cancel, and onBus takes the object into a unique_ptr again, so each early return there frees
    // it.
    g_bus_get(G_BUS_TYPE_SESSION, cancellable, onBus, reveal.release());
  }

  // Cancelling means that the window has gone, so the steps end quietly on it, without a fallback
  // or a warning.
  static bool cancelled(const GErrorPtr& error) {
    return g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED);
  }

  static void onBus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> self(static_cast<Reveal*>(data));
    GError* raw = nullptr;
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, &raw));
    GErrorPtr error(raw);
    if (cancelled(error)) return;
    // Without a session bus there is no file manager to ask, but the default application can still
    // be tried.
    if (!bus) return openFolder(std::move(self));
    const char* uris[] = {self->fileUri.c_str(), nullptr};
    // Read before the call below: the order in which arguments are evaluated is not fixed, and
    // self.release() could empty self first.
    GCancellable* cancellable = self->cancellable.get();
    g_dbus_connection_call(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, cancellable, onShown, self.release());
  }

  // A reply of any kind counts as shown. Other errors, among them a missing service and the 10 s
  // time-out, lead to opening the folder.
  static void onShown(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> self(static_cast<Reveal*>(data));
    GError* raw = nullptr;
    desktop::GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw));
    GErrorPtr error(raw);
    if (reply || cancelled(error)) return;
    openFolder(std::move(self));
  }

  static void openFolder(std::unique_ptr<Reveal> self) {
    // The URI is copied and the cancellable read before self.release() gives the object away in
    // the same call.
    const std::string uri = self->folderUri;
    GCancellable* cancellable = self->cancellable.get();
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, cancellable, onOpened,
                                            self.release());
  }

  // The end of the chain: self is freed here whatever the outcome, and a failure is logged because
  // no further fallback follows.
  static void onOpened(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> self(static_cast<Reveal*>(data));
    GError* raw = nullptr;
    g_app_info_launch_default_for_uri_finish(result, &raw);
    GErrorPtr error(raw);
    if (error && !cancelled(error))
      g_warning("cannot open %s: %s", self->folderUri.c_str(), error->message);
  }
};

// Lives on the main thread. The order of the data members matters: they are destroyed from the
// last to the first, so the download ends first, then the handlers are disconnected, and the
// widgets and the main context go after them.
class GtkUpdateWindow final : public UpdateWindow {
 public:
  explicit GtkUpdateWindow(GtkUpdateWindowSetup setup);
  // This body runs before the members are destroyed. A pending Reveal is not owned by the window;
  // the cancel makes its next callback return and free it.
  ~GtkUpdateWindow() override { g_cancellable_cancel(reveals_.get()); }
  GtkUpdateWindow(const GtkUpdateWindow&) = delete;
  GtkUpdateWindow& operator=(const GtkUpdateWindow&) = delete;

  void present(const UpdateRelease& release) override;
  void presentUpToDate(const std::string& version) override;
  void presentFailure(const std::string& detail) override;
  bool visible() const override { return gtk_widget_get_visible(window_.get()); }

 private:
  // message: an answer without a release (up to date, or a failure).
  enum class Phase { ready, downloading, done, installing, message };

  // The newest progress of one download, handed from its thread to the main
  // thread; at most one hand-over is queued at a time, so a fast transfer
  // does not flood the main loop.
  struct Relay {
    // Guards the three fields below, which the download's thread writes and the main thread reads.
    std::mutex mutex;
    std::int64_t received = 0;
    std::int64_t total = 0;
    // True from the posting of a hand-over until showProgress() has copied the numbers. Reports in
    // between just overwrite them.
    bool queued = false;
  };

  GtkWindow* window() const { return GTK_WINDOW(window_.get()); }
  void build();
  void connect(GtkWidget* widget, const char* signal, GCallback handler);
  void show(const UpdateRelease& release);
  void showMessage(const std::string& heading, const std::string& detail);
  // After a cancel, download_ stays set until finish() has run, so the window counts as busy until
  // the final report arrives. While busy, the present functions leave the contents alone.
  bool busy() const { return download_ || phase_ == Phase::installing; }
  void startInstall();
  void installed(Expected<void, InstallError> result);
  void setPhase(Phase phase, const std::string& status);
  void startDownload();
  void showProgress(unsigned id, const std::shared_ptr<Relay>& relay);
  void finish(unsigned id, Expected<fs::path, DownloadError> result);

  // Runs `step` on this window on the main thread, unless the window has gone
  // by then. Any thread.
  std::function<void(std::function<void(GtkUpdateWindow&)>)> poster() const {
    return [context = context_.get(), alive = std::weak_ptr<GtkUpdateWindow*>(self_)](auto step) {
      desktop::postTo(context, [alive, step = std::move(step)] {
        // Tested when the step runs and not when it is posted, since the window may go while the
        // step waits in the main loop.
        if (auto self = alive.lock()) step(**self);
      });
    };
  }

  static gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer self) {
    // Hidden, not destroyed; nothing else would show a download's progress
    // or its end, so one in flight stops.
    gtk_widget_hide(widget);
    // The cancel is a request: download_ stays until finish() receives the result, which puts the
    // hidden window back to the ready phase. An install under way is not stopped here.
    if (auto& d = static_cast<GtkUpdateWindow*>(self)->download_) d->cancel();
    // TRUE keeps GTK's default handler from destroying the widget, so the window and the borrowed
    // child pointers stay valid for the next present.
    return TRUE;
  }
  static void onDownload(GtkButton*, gpointer self) {
    static_cast<GtkUpdateWindow*>(self)->startDownload();
  }
  static void onCancel(GtkButton* button, gpointer self) {
    if (auto& d = static_cast<GtkUpdateWindow*>(self)->download_) d->cancel();
    // Shows that the click was taken while the download winds down. setPhase() makes the button
    // sensitive again.
    gtk_widget_set_sensitive(GTK_WIDGET(button), FALSE);
  }
  static void onInstall(GtkButton*, gpointer self) {
    static_cast<GtkUpdateWindow*>(self)->startInstall();
  }
  // The button is visible in the message phase alone, in which no download runs, so unlike
  // onDelete there is nothing to cancel.
  static void onClose(GtkButton*, gpointer self) {
    gtk_widget_hide(static_cast<GtkUpdateWindow*>(self)->window_.get());
  }
  static void onShow(GtkButton*, gpointer self) {
    auto* w = static_cast<GtkUpdateWindow*>(self);
    Reveal::start(w->downloaded_, w->reveals_.get());
  }

  GtkUpdateWindowSetup setup_;
  // The main context of the thread that makes the window. Posted steps run there, and poster()
  // hands out the bare pointer, so it must outlive download_.
  std::unique_ptr<GMainContext, ContextUnref> context_;
  std::unique_ptr<GtkWidget, WidgetDestroyer> window_;
  // Borrowed: the window owns its widgets.
  GtkWidget* heading_ = nullptr;
  GtkWidget* current_ = nullptr;
  GtkWidget* notes_ = nullptr;
  GtkWidget* size_ = nullptr;
  GtkWidget* progress_ = nullptr;
  GtkWidget* status_ = nullptr;
  GtkWidget* downloadButton_ = nullptr;
  GtkWidget* cancelButton_ = nullptr;
  GtkWidget* showButton_ = nullptr;
  GtkWidget* installButton_ = nullptr;
  GtkWidget* closeButton_ = nullptr;
  // Hidden together with the notes inside it when a message is shown.
  GtkWidget* scroller_ = nullptr;
  // Kept because setPhase() changes whether the row takes up spare height.
  GtkWidget* buttons_ = nullptr;
  // Empty before the first release is shown and while a message is; startDownload() and
  // startInstall() do nothing then.
  std::optional<UpdateRelease> release_;
  Phase phase_ = Phase::ready;
  // The finished file of release_, as an absolute path, or empty. It is cleared whenever another
  // release or a message replaces the page, so an older file cannot be installed as the new
  // release.
  fs::path downloaded_;
  // The number of the latest download. Its callbacks carry a copy, and a report with another
  // number is ignored.
  unsigned downloadId_ = 0;
  // Cancelled with the window: ends a file-manager request still under way.
  GObjectPtr<GCancellable> reveals_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  // After window_: disconnected while the widgets still exist.
  std::vector<desktop::SignalConnection> connections_;
  // What hand-overs from download threads hold weakly.
  std::shared_ptr<GtkUpdateWindow*> self_ = std::make_shared<GtkUpdateWindow*>(this);
  // Last: cancelled and joined before anything else goes; its final report
  // then finds the window gone.
  std::unique_ptr<ReleaseDownload> download_;
};

// Builds all widgets but leaves the window hidden; the present functions show it.
GtkUpdateWindow::GtkUpdateWindow(GtkUpdateWindowSetup setup)
    : setup_(std::move(setup)),
      context_(g_main_context_ref_thread_default()),
      window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
  GtkWindow* win = window();
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_NORMAL);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_default_size(win, kWidth, kHeight);
  gtk_window_set_icon_name(win, "com.quorbel.keshvolume");
  // The default application may be absent or a plain GApplication, which has no windows. The
  // window then stands alone.
  if (GApplication* app = g_application_get_default(); app && GTK_IS_APPLICATION(app))
    gtk_window_set_application(win, GTK_APPLICATION(app));
  build();
  connect(window_.get(), "delete-event", G_CALLBACK(onDelete));
}

// The handlers get this as a bare pointer, so each connection is recorded and ended before the
// object is gone.
void GtkUpdateWindow::connect(GtkWidget* widget, const char* signal, GCallback handler) {
  connections_.emplace_back(widget, g_signal_connect(widget, signal, handler, this));
}

// Called once, from the constructor, after window_ exists. The texts and the parts that depend on
// the phase are filled in later by show(), showMessage() and setPhase().
void GtkUpdateWindow::build() {
  GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_set_border_width(GTK_CONTAINER(page), kMargin);
  gtk_container_add(GTK_CONTAINER(window_.get()), page);

  heading_ = makeLabel("heading", false, kHeadingScale, PANGO_WEIGHT_SEMIBOLD);
  gtk_container_add(GTK_CONTAINER(page), heading_);
  current_ = makeLabel("currentVersion", true);
  gtk_widget_set_margin_top(current_, 4);
  gtk_container_add(GTK_CONTAINER(page), current_);

  // The notes as plain text: read-only, wrapped, scrolled when long.
  notes_ = gtk_text_view_new();
  gtk_widget_set_name(notes_, "notes");
  gtk_text_view_set_editable(GTK_TEXT_VIEW(notes_), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(notes_), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(notes_), GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(notes_), 8);
  gtk_text_view_set_right_margin(GTK_TEXT_VIEW(notes_), 8);
  gtk_text_view_set_top_margin(GTK_TEXT_VIEW(notes_), 6);
  gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(notes_), 6);
  GtkWidget* scroller = scroller_ = gtk_scrolled_window_new(nullptr, nullptr);
  // No horizontal scrolling: together with the word-or-character wrap set above, a long link in
  // the notes breaks across lines and does not widen the window.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
  gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), 120);
  gtk_widget_set_vexpand(scroller, TRUE);
  gtk_widget_set_margin_top(scroller, 14);
  gtk_container_add(GTK_CONTAINER(scroller), notes_);
  gtk_container_add(GTK_CONTAINER(page), scroller);

  size_ = makeLabel("size", true);
  gtk_widget_set_margin_top(size_, 10);
  gtk_container_add(GTK_CONTAINER(page), size_);

  progress_ = gtk_progress_bar_new();
  gtk_widget_set_name(progress_, "progress");
  gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(progress_), TRUE);
  gtk_widget_set_margin_top(progress_, 10);
  // Leaves the bar out of gtk_widget_show_all() at the end of build(); setPhase() decides when it
  // is visible. The status label and the buttons are set up the same way.
  gtk_widget_set_no_show_all(progress_, TRUE);
  gtk_container_add(GTK_CONTAINER(page), progress_);

  status_ = makeLabel("status", false);
  // Selectable so that an error text can be copied. That also makes the label focusable, so focus
  // is turned off after it and not before.
  gtk_label_set_selectable(GTK_LABEL(status_), TRUE);
  gtk_widget_set_can_focus(status_, FALSE);
  gtk_widget_set_margin_top(status_, 10);
  gtk_widget_set_no_show_all(status_, TRUE);
  gtk_container_add(GTK_CONTAINER(page), status_);

  // One button at a time at the right: download, cancel while downloading,
  // show the file once it is there.
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  buttons_ = buttons;
  gtk_widget_set_halign(buttons, GTK_ALIGN_END);
  gtk_widget_set_valign(buttons, GTK_ALIGN_END);
  gtk_widget_set_margin_top(buttons, 16);
  showButton_ = makeButton("showButton", kShowButton);
  cancelButton_ = makeButton("cancelButton", kCancelButton);
  downloadButton_ = makeButton("downloadButton", kDownloadButton);
  // A missing installer counts as none. The button then still gets a title, but setPhase() keeps
  // it hidden.
  const InstallKind kind = setup_.installer ? setup_.installer->kind() : InstallKind::none;
  installButton_ =
      makeButton("installButton", kind == InstallKind::archive ? kInstallArchive : kInstallPackage);
  closeButton_ = makeButton("closeButton", kCloseButton);
  for (GtkWidget* b : {showButton_, cancelButton_, downloadButton_, installButton_, closeButton_}) {
    gtk_widget_set_no_show_all(b, TRUE);
    gtk_container_add(GTK_CONTAINER(buttons), b);
  }
  // GTK accepts a widget as the window's default only if it can be one. The cancel button is left
  // out, so it stays plain and Return is not bound to it.
  for (GtkWidget* b : {showButton_, downloadButton_, installButton_, closeButton_}) {
    gtk_widget_set_can_default(b, TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(b), GTK_STYLE_CLASS_SUGGESTED_ACTION);
  }
  gtk_container_add(GTK_CONTAINER(page), buttons);

  connect(downloadButton_, "clicked", G_CALLBACK(onDownload));
  connect(cancelButton_, "clicked", G_CALLBACK(onCancel));
  connect(showButton_, "clicked", G_CALLBACK(onShow));
  connect(installButton_, "clicked", G_CALLBACK(onInstall));
  connect(closeButton_, "clicked", G_CALLBACK(onClose));
  // Shows the page and its children but not the window itself.
  gtk_widget_show_all(page);
}

// Forgets the previous release and its downloaded file, so it is called only when the window is
// not busy.
void GtkUpdateWindow::show(const UpdateRelease& release) {
  release_ = release;
  const std::string title = text(kTitlePrefix) + release.version + text(kTitleSuffix);
  gtk_window_set_title(window(), title.c_str());
  gtk_label_set_text(GTK_LABEL(heading_), (text(kHeadingPrefix) + release.version).c_str());
  gtk_label_set_text(GTK_LABEL(current_), (text(kCurrentPrefix) + setup_.currentVersion).c_str());
  // The text buffer takes valid UTF-8 only, while the notes come from outside; invalid bytes are
  // replaced.
  GCharPtr notes(
      g_utf8_make_valid(release.notes.data(), static_cast<gssize>(release.notes.size())));
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(notes_)), notes.get(), -1);
  gtk_label_set_text(GTK_LABEL(size_), (text(kSizePrefix) + formatSize(release.size)).c_str());
  downloaded_.clear();
  // Brings back what showMessage() may have hidden.
  for (GtkWidget* w : {current_, scroller_, size_}) gtk_widget_show(w);
  setPhase(Phase::ready, "");
}

// Emptying release_ also makes the next present() rebuild the page, even for the same release as
// before, because an empty optional differs from any release.
void GtkUpdateWindow::showMessage(const std::string& heading, const std::string& detail) {
  release_.reset();
  downloaded_.clear();
  gtk_window_set_title(window(), text(kPlainTitle).c_str());
  gtk_label_set_text(GTK_LABEL(heading_), heading.c_str());
  gtk_label_set_text(GTK_LABEL(current_), (text(kCurrentPrefix) + setup_.currentVersion).c_str());
  for (GtkWidget* w : {scroller_, size_}) gtk_widget_hide(w);
  setPhase(Phase::message, detail);
}

// During a download or an install the answer is not shown; the window just comes to the front with
// its current contents.
void GtkUpdateWindow::presentUpToDate(const std::string& version) {
  if (!busy()) showMessage(text(kUpToDatePrefix) + version, "");
  // Also shows a hidden window. The event time lets the window manager relate the request to the
  // user's click; outside an event it is 0, the current time.
  gtk_window_present_with_time(window(), gtk_get_current_event_time());
}

// The heading stays general and the detail goes to the status line, which is hidden when the
// detail is empty.
void GtkUpdateWindow::presentFailure(const std::string& detail) {
  if (!busy()) showMessage(text(kCheckFailed), detail);
  gtk_window_present_with_time(window(), gtk_get_current_event_time());
}

// The button is visible in the done phase only, but the conditions are tested again, since the
// call below needs a file, a release and an installer.
void GtkUpdateWindow::startInstall() {
  if (busy() || downloaded_.empty() || !release_ || !setup_.installer) return;
  // Set before install(): the package installer can answer within that call, for instance when the
  // file is missing, and installed() ignores an answer in another phase.
  setPhase(Phase::installing, text(kInstalling));
  auto post = poster();
  // The installer answers on the main thread; the window may be gone by then.
  setup_.installer->install(downloaded_, *release_, [post](Expected<void, InstallError> result) {
    post([result = std::move(result)](GtkUpdateWindow& w) { w.installed(result); });
  });
}

// Failure and a user's cancel both return to the done phase with downloaded_ kept, so the install
// can be tried again without a new download.
void GtkUpdateWindow::installed(Expected<void, InstallError> result) {
  if (phase_ != Phase::installing) return;
  if (!result) {
    // Stopped by the user in the package installer: the file stays offered.
    setPhase(Phase::done, result.error().cancelled ? text(kInstallCancelled)
                                                   : text(kInstallFailed) + result.error().message);
    return;
  }
  // An archive install keeps the installing phase after success, so busy() stays true and a later
  // present cannot replace the restart text. A package goes back to done, where the file can still
  // be shown or installed again.
  const bool restarts = setup_.installer->kind() == InstallKind::archive;
  // The program ends shortly after a restart is under way: nothing to press.
  setPhase(restarts ? Phase::installing : Phase::done, text(restarts ? kRestarting : kHandedOver));
}

// The one place that changes phase_. All visibility is derived from the phase and the installer,
// not from the previous phase, so calling it again with the same phase just changes the status.
// Example: done with an archive installer shows the show and install buttons, and Return presses
// show.
void GtkUpdateWindow::setPhase(Phase phase, const std::string& status) {
  phase_ = phase;
  gtk_widget_set_visible(downloadButton_, phase == Phase::ready);
  gtk_widget_set_visible(cancelButton_, phase == Phase::downloading);
  // Undoes onCancel(), so the next download starts with a button that works.
  gtk_widget_set_sensitive(cancelButton_, TRUE);
  gtk_widget_set_visible(showButton_, phase == Phase::done);
  gtk_widget_set_visible(installButton_, phase == Phase::done && setup_.installer &&
                                             setup_.installer->kind() != InstallKind::none);
  gtk_widget_set_visible(closeButton_, phase == Phase::message);
  // Without the notes nothing takes the window's height: the buttons keep to
  // the bottom, where they stand when a release is shown.
  gtk_widget_set_vexpand(buttons_, phase == Phase::message);
  gtk_widget_set_visible(progress_, phase == Phase::downloading);
  gtk_label_set_text(GTK_LABEL(status_), status.c_str());
  // An empty status takes no room in the page.
  gtk_widget_set_visible(status_, !status.empty());
  // Return presses download, show or close; cancelling and installing take a
  // deliberate click.
  GtkWidget* def = phase == Phase::ready     ? downloadButton_
                   : phase == Phase::done    ? showButton_
                   : phase == Phase::message ? closeButton_
                                             : nullptr;
  // Null removes the former default, which would otherwise be a button that is now hidden.
  gtk_window_set_default(window(), def);
  // A focused button takes Return itself, so the focus has to move along with the default.
  if (def) gtk_widget_grab_focus(def);
}

// The same release again keeps the page as it is: after a finished download, closing and reopening
// still offers the file. Another release replaces the page, but not during a download or an
// install.
void GtkUpdateWindow::present(const UpdateRelease& release) {
  if (!busy() && release_ != release) show(release);
  gtk_window_present_with_time(window(), gtk_get_current_event_time());
}

void GtkUpdateWindow::startDownload() {
  if (download_ || !release_) return;
  const fs::path folder = setup_.downloadFolder();
  // The Downloads folder the user directories name may not have been made yet.
  if (g_mkdir_with_parents(folder.c_str(), 0755) != 0) {
    // Saved first, because the calls that build the message may change errno.
    const int error = errno;
    setPhase(Phase::ready, text(kIncomplete) + displayName(folder) + ": " + g_strerror(error));
    return;
  }

  const unsigned id = ++downloadId_;
  // A new relay for each download, so late numbers of an earlier one cannot mix with these.
  auto relay = std::make_shared<Relay>();
  auto post = poster();
  // Runs on the download's thread: it stores the numbers and leaves the widgets to showProgress().
  auto progress = [relay, post, id](std::int64_t received, std::int64_t total) {
    {
      std::lock_guard lock(relay->mutex);
      relay->received = received;
      relay->total = total;
      // If 1, 2 and 3 MB are reported before the main loop gets its turn, the first report posts a
      // hand-over, the other two return here, and showProgress() reads 3 MB.
      if (std::exchange(relay->queued, true)) return;
    }
    // Posted with the lock released, as showProgress() takes the same mutex.
    post([relay, id](GtkUpdateWindow& w) { w.showProgress(id, relay); });
  };
  // Also on the download's thread. The result travels inside the posted step, so nothing is shared
  // with the main thread.
  auto completion = [post, id](Expected<fs::path, DownloadError> result) {
    post([id, result = std::move(result)](GtkUpdateWindow& w) { w.finish(id, result); });
  };

  // Set before the bar becomes visible, so it does not show the end of an earlier download. The
  // announced size stands in until the first report.
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_), 0.0);
  gtk_progress_bar_set_text(GTK_PROGRESS_BAR(progress_),
                            (formatSize(0) + " / " + formatSize(release_->size)).c_str());
  setPhase(Phase::downloading, "");
  // Even a download that fails at once posts its result to the main loop, so finish() runs after
  // download_ has been assigned.
  download_ = std::make_unique<ReleaseDownload>(
      DownloadRequest{release_->download, release_->sha256, release_->size, folder},
      std::move(progress), std::move(completion), setup_.limits);
}

void GtkUpdateWindow::showProgress(unsigned id, const std::shared_ptr<Relay>& relay) {
  std::int64_t received = 0;
  std::int64_t total = 0;
  {
    std::lock_guard lock(relay->mutex);
    received = relay->received;
    total = relay->total;
    // Cleared under the same lock that copies the numbers: a report coming later finds false and
    // posts a new hand-over, so the newest numbers are not left lying.
    relay->queued = false;
  }
  // Tested after the relay is read, so that queued is cleared in any case.
  if (id != downloadId_ || phase_ != Phase::downloading) return;
  // 5 MB of 20 MB gives 0.25, and 30 of 20 is held at 1.0. An unknown total, zero or less, leaves
  // the bar empty and avoids the division.
  const double fraction =
      total > 0 ? std::clamp(static_cast<double>(received) / static_cast<double>(total), 0.0, 1.0)
                : 0.0;
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_), fraction);
  gtk_progress_bar_set_text(GTK_PROGRESS_BAR(progress_),
                            (formatSize(received) + " / " + formatSize(total)).c_str());
}

// Frees the download before it sets the new phase, so that busy() is false and the button shown
// next can start another one.
void GtkUpdateWindow::finish(unsigned id, Expected<fs::path, DownloadError> result) {
  if (id != downloadId_) return;
  // The thread has made its last report and is ending: the join is short.
  download_.reset();
  if (result) {
    // The folder from the setup may be relative, while the file's URI needs an absolute path. This
    // also keeps the file findable if the working folder changes.
    downloaded_ = fs::absolute(*result);
    setPhase(Phase::done, text(kDownloadedTo) + displayName(downloaded_));
    return;
  }
  const DownloadError& error = result.error();
  // Each kind of failure returns to the ready phase with release_ kept, so the download button
  // offers a fresh attempt.
  switch (error.kind) {
    // These three mean the same to the user: what arrived is not the announced file.
    case DownloadFailure::digestMismatch:
    case DownloadFailure::sizeMismatch:
    case DownloadFailure::tooLarge:
      setPhase(Phase::ready, text(kMismatch));
      break;
    // Also reached when closing the window stopped the download; the text is then seen when the
    // same release is presented again.
    case DownloadFailure::cancelled:
      setPhase(Phase::ready, text(kCancelled));
      break;
    case DownloadFailure::refused:
      setPhase(Phase::ready,
               text(kIncomplete) + "服务器没有提供这个文件（" + error.message + "）。");
      break;
    case DownloadFailure::file:
      setPhase(Phase::ready, text(kIncomplete) + "无法写入下载文件夹（" + error.message + "）。");
      break;
    case DownloadFailure::transfer:
      // The transfer's own text stays, in brackets: it tells a proxy from a
      // certificate from a time-out, which a support question needs.
      setPhase(Phase::ready, text(kIncomplete) + "网络连接出错（" + error.message + "）。");
      break;
  }
}

}  // namespace

// Call it on the thread whose main loop serves GTK: the window takes that thread's default context
// for all posted steps. The caller owns the result, and deleting it ends a running download.
std::unique_ptr<UpdateWindow> makeGtkUpdateWindow(GtkUpdateWindowSetup setup) {
  return std::make_unique<GtkUpdateWindow>(std::move(setup));
}

}  // namespace kesh
