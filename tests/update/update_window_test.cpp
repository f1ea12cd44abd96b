// The GTK update window on the real parts, in the headless session with a
// window manager: found by its title through X11, its buttons clicked with
// XTest, its texts read back, downloading a fixture archive from the loopback
// HTTPS server into a private Downloads folder named by the XDG user folders.
// With KESH_UPDATE_WINDOW_SHOTS set to a folder, it also saves a picture of
// the window in each state there (scripts/update-window-screenshot).
// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/gobject_ptr.h"
#include "support/gtk_widget_support.h"
#include "support/loopback_https_server.h"
#include "support/session_support.h"
#include "support/temporary_folder.h"
#include "update/gtk_update_window.h"

namespace kesh {
namespace {

namespace fs = std::filesystem;
using namespace kesh::test;
using kesh::testing::readBytes;
using kesh::testing::writeBytes;

const std::string kArchiveName = "KeshVolume-0.3.0-linux-x86_64.tar.gz";
const std::string kMismatch = "下载的文件校验不符，已删除。可稍后重新下载。";
const std::string kCancelled = "下载已取消。";
constexpr std::size_t kArchiveSize = 1 << 20;

std::string title(const std::string& version) { return "柯什音量 " + version + " 更新"; }

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The X ids of the visible windows with exactly this title.
std::vector<std::string> windowIds(const std::string& name) {
  std::vector<std::string> ids;
  std::istringstream in(run("xdotool search --onlyvisible --name '^" + name + "$' 2>/dev/null"));
  for (std::string id; std::getline(in, id);)
    if (!id.empty()) ids.push_back(id);
  return ids;
}

// Clicks `widget` once it is on the screen.
void click(GtkWidget* widget) {
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(widget); }, 5)) << "not mapped";
  pumpFor(0.1);
  clickMiddle(widget);
}

std::string sha256(const std::string& bytes) {
  desktop::GCharPtr hex(g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
  return hex.get();
}

std::string randomBytes(std::size_t n, guint32 seed) {
  std::unique_ptr<GRand, decltype(&g_rand_free)> rand(g_rand_new_with_seed(seed), &g_rand_free);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(g_rand_int(rand.get()) & 0xff);
  return s;
}

// Stands in for the desktop's file manager on the session bus and records
// the items it is asked to show.
class FakeFileManager {
 public:
  FakeFileManager() {
    GError* raw = nullptr;
    bus_ = desktop::GObjectPtr<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    desktop::GErrorPtr error(raw);
    if (!bus_) {
      ADD_FAILURE() << "no session bus: " << (error ? error->message : "");
      return;
    }
    info_.reset(g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface></node>",
        nullptr));
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
          auto* fm = static_cast<FakeFileManager*>(self);
          GVariantIter* uris = nullptr;
          const char* startup = nullptr;
          g_variant_get(parameters, "(as&s)", &uris, &startup);
          std::vector<std::string> call;
          for (const char* uri = nullptr; g_variant_iter_loop(uris, "&s", &uri);)
            call.push_back(uri);
          g_variant_iter_free(uris);
          call.push_back(std::string("startup id: ") + startup);
          fm->calls.push_back(call);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    object_ =
        g_dbus_connection_register_object(bus_.get(), "/org/freedesktop/FileManager1",
                                          info_->interfaces[0], &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(bus_.get(), "org.freedesktop.FileManager1",
                                          G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                          nullptr);
  }
  ~FakeFileManager() {
    if (owner_) g_bus_unown_name(owner_);
    if (object_) g_dbus_connection_unregister_object(bus_.get(), object_);
  }

  std::vector<std::vector<std::string>> calls;

 private:
  struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* i) const { g_dbus_node_info_unref(i); }
  };
  desktop::GObjectPtr<GDBusConnection> bus_;
  std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> info_;
  guint object_ = 0;
  guint owner_ = 0;
};

class UpdateWindowTest : public ::testing::Test {
 protected:
  static inline fs::path session;
  static inline fs::path server;  // the server's folder: certificates, mode, bodies
  static inline fs::path downloads;
  static inline std::string archive;
  static inline std::unique_ptr<test::LoopbackHttpsServer> loopback;

  static void SetUpTestSuite() {
    session = fs::path(getenv("KESH_TEST_SESSION_DIR")) / "update-window";
    server = session / "server";
    fs::create_directories(server);
    // The Downloads folder as the XDG user folders name it, set before GLib
    // reads them (once per process): home and configuration are private.
    const fs::path home = session / "home";
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (session / "config").c_str(), 1);
    writeBytes(session / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    downloads = home / "Fetched";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    ASSERT_EQ(userDownloadFolder(), downloads);

    // The archive, and another of the same size that hashes otherwise.
    archive = randomBytes(kArchiveSize, 1);
    writeBytes(server / "archive", archive);
    writeBytes(server / "other", randomBytes(kArchiveSize, 2));
    loopback = std::make_unique<test::LoopbackHttpsServer>(server);
    ASSERT_TRUE(loopback->running()) << loopback->error();
  }
  static void TearDownTestSuite() { loopback.reset(); }

  // The server answers every request with `mode` (see https_server.py), in
  // which "$archive" and "$other" name the two bodies.
  static void serve(std::string mode) {
    for (const std::string name : {"archive", "other"})
      for (std::size_t at; (at = mode.find("$" + name)) != std::string::npos;)
        mode.replace(at, name.size() + 1, (server / name).string());
    loopback->answer(nlohmann::json::parse(mode));
  }

  void SetUp() override { fs::remove_all(downloads); }
  void TearDown() override {
    window_.reset();
    pumpFor(0.2);
  }

  static UpdateRelease release(const std::string& version = "0.3.0") {
    return {version, "修复了若干问题。\n\n• 音量浮窗在多显示器上显示在当前屏幕。\n• 新增更新窗口。",
            "https://127.0.0.1/kesh-volume/releases/KeshVolume-" + version + "-linux-x86_64.tar.gz",
            sha256(archive), static_cast<std::int64_t>(kArchiveSize)};
  }

  // Presents `r` and waits for its window on the X server.
  GtkWidget* present(const UpdateRelease& r = release()) {
    if (!window_) window_ = makeGtkUpdateWindow();
    window_->present(r);
    const std::string name = title(r.version);
    if (!pumpUntil([&] { return windowIds(name).size() == 1; }, 10)) {
      ADD_FAILURE() << "no window titled " << name;
      return nullptr;
    }
    pumpFor(0.3);  // let the window manager place it before anything is clicked
    return GTK_WIDGET(toplevelTitled(name));
  }

  // A widget of the update window (whatever its title), by name.
  static GtkWidget* widget(const char* name) {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l && !found; l = l->next)
      if (findNamed(GTK_WIDGET(l->data), "downloadButton"))
        found = findNamed(GTK_WIDGET(l->data), name);
    g_list_free(all);
    EXPECT_TRUE(found) << "no widget " << name;
    return found;
  }
  static std::string status() { return gtk_label_get_text(GTK_LABEL(widget("status"))); }
  // Shown within the window (the window itself may be hidden).
  static bool shown(const char* name) { return gtk_widget_get_visible(widget(name)); }
  double progress() { return gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(widget("progress"))); }

  std::vector<std::string> downloaded() const {
    std::vector<std::string> names;
    if (fs::exists(downloads))
      for (const auto& e : fs::directory_iterator(downloads))
        names.push_back(e.path().filename().string());
    return names;
  }

  // Saves a picture of the window, frame included, when asked to.
  void shoot(const std::string& name, const std::string& version = "0.3.0") {
    const char* folder = getenv("KESH_UPDATE_WINDOW_SHOTS");
    if (!folder) return;
    pumpFor(0.5);
    const auto ids = windowIds(title(version));
    ASSERT_EQ(ids.size(), 1u);
    run("import -silent -frame -window " + ids[0] + " '" + folder + "/" + name + ".png'");
  }

  std::unique_ptr<UpdateWindow> window_;
};

TEST_F(UpdateWindowTest, ShowsTheReleaseAndDownloadsItIntoTheDownloadsFolder) {
  FakeFileManager fileManager;
  GtkWidget* window = present();
  ASSERT_TRUE(window);
  EXPECT_TRUE(window_->visible());
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(widget("heading"))), std::string("发现新版本 0.3.0"));
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(widget("currentVersion"))), std::string("当前版本 0.2.8"));
  // g_format_size keeps number and unit together with a no-break space.
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(widget("size"))), std::string("大小：1.0\xC2\xA0MB"));
  GtkTextBuffer* notes = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget("notes")));
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(notes, &start, &end);
  desktop::GCharPtr text(gtk_text_buffer_get_text(notes, &start, &end, FALSE));
  EXPECT_EQ(text.get(), release().notes);
  EXPECT_FALSE(gtk_text_view_get_editable(GTK_TEXT_VIEW(widget("notes"))));
  EXPECT_TRUE(shown("downloadButton"));
  EXPECT_FALSE(shown("progress"));
  EXPECT_FALSE(shown("showButton"));
  shoot("ready");

  serve(R"({"mode": "body", "body": "$archive", "type": "application/gzip"})");
  click(widget("downloadButton"));
  ASSERT_TRUE(pumpUntil([&] { return shown("showButton"); }, 20)) << status();
  const fs::path file = downloads / kArchiveName;
  EXPECT_EQ(downloaded(), std::vector<std::string>{kArchiveName});
  EXPECT_TRUE(readBytes(file) == archive) << "the bytes differ";
  EXPECT_EQ(status(), "已下载到 " + file.string());
  EXPECT_FALSE(shown("downloadButton"));
  EXPECT_FALSE(shown("progress"));
  shoot("done");

  click(widget("showButton"));
  ASSERT_TRUE(pumpUntil([&] { return !fileManager.calls.empty(); }, 10)) << "no ShowItems call";
  EXPECT_EQ(fileManager.calls[0],
            (std::vector<std::string>{"file://" + file.string(), "startup id: "}));
}

// Downloads that leave nothing behind: the server's answer, and the text the
// window shows. Each ends with the download button working again.
struct FailedDownload {
  const char* name;
  const char* mode;
  bool cancel;  // clicked once the first bytes have arrived
  std::string text;
  bool exact = true;  // else the text the status starts with
};

class UpdateWindowFailure : public UpdateWindowTest,
                            public ::testing::WithParamInterface<FailedDownload> {};

TEST_P(UpdateWindowFailure, LeavesNoFileAndSaysWhy) {
  const FailedDownload& c = GetParam();
  ASSERT_TRUE(present());
  serve(c.mode);
  click(widget("downloadButton"));
  if (c.cancel) {
    ASSERT_TRUE(pumpUntil([&] { return progress() > 0; }, 10)) << "no progress shown";
    EXPECT_TRUE(shown("cancelButton"));
    EXPECT_FALSE(shown("downloadButton"));
    shoot("downloading");
    click(widget("cancelButton"));
  }
  ASSERT_TRUE(pumpUntil([&] { return shown("downloadButton"); }, 20)) << "the download never ended";
  if (c.exact)
    EXPECT_EQ(status(), c.text);
  else
    EXPECT_TRUE(status().starts_with(c.text) && status().size() > c.text.size()) << status();
  EXPECT_EQ(downloaded(), std::vector<std::string>{});
  EXPECT_FALSE(shown("cancelButton"));
  EXPECT_FALSE(shown("showButton"));
  shoot(c.name);

  // Download is the default button again: Return starts it.
  serve(R"({"mode": "body", "body": "$archive"})");
  run("xdotool key Return");
  ASSERT_TRUE(pumpUntil([&] { return shown("showButton"); }, 20)) << status();
  EXPECT_TRUE(readBytes(downloads / kArchiveName) == archive);
}

INSTANTIATE_TEST_SUITE_P(
    , UpdateWindowFailure,
    ::testing::Values(
        FailedDownload{"digest", R"({"mode": "body", "body": "$other"})", false, kMismatch},
        FailedDownload{"oversize", R"({"mode": "oversize", "body": "$archive"})", false, kMismatch},
        FailedDownload{"cancelled", R"({"mode": "slow", "body": "$archive", "rate": 131072})", true,
                       kCancelled},
        FailedDownload{"refused", R"({"mode": "status", "status": 404})", false,
                       "下载未完成：服务器没有提供这个文件（", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateWindowTest, PresentingAgainBringsTheOneWindowForward) {
  GtkWidget* window = present();
  ASSERT_TRUE(window);
  const std::string id = windowIds(title("0.3.0"))[0];
  EXPECT_TRUE(pumpUntil([&] { return trimmed(run("xdotool getactivewindow")) == id; }, 5));

  // Another window takes the focus; presenting brings the update window back.
  std::unique_ptr<GtkWidget, decltype(&gtk_widget_destroy)> other(
      gtk_window_new(GTK_WINDOW_TOPLEVEL), &gtk_widget_destroy);
  gtk_window_set_title(GTK_WINDOW(other.get()), "other");
  gtk_window_present(GTK_WINDOW(other.get()));
  ASSERT_TRUE(pumpUntil([&] { return trimmed(run("xdotool getactivewindow")) != id; }, 5));
  window_->present(release());
  EXPECT_TRUE(pumpUntil([&] { return trimmed(run("xdotool getactivewindow")) == id; }, 5))
      << "not brought forward";
  EXPECT_EQ(windowIds(title("0.3.0")).size(), 1u);
}

TEST_F(UpdateWindowTest, ClosingStopsTheDownloadAndANewReleaseWaitsForIt) {
  ASSERT_TRUE(present());
  serve(R"({"mode": "slow", "body": "$archive", "rate": 131072})");
  click(widget("downloadButton"));
  ASSERT_TRUE(pumpUntil([&] { return progress() > 0; }, 10)) << "no progress shown";

  // While the download runs, the release shown stays.
  window_->present(release("0.3.1"));
  pumpFor(0.3);
  EXPECT_EQ(windowIds(title("0.3.0")).size(), 1u);
  EXPECT_EQ(windowIds(title("0.3.1")).size(), 0u);

  // The window manager's close hides the window and stops the download.
  run("xdotool windowactivate --sync " + windowIds(title("0.3.0"))[0] + " key alt+F4");
  ASSERT_TRUE(pumpUntil([&] { return !window_->visible(); }, 5)) << "the window stayed";
  ASSERT_TRUE(pumpUntil([&] { return shown("downloadButton"); }, 10)) << "the download went on";
  EXPECT_EQ(status(), kCancelled);
  EXPECT_EQ(downloaded(), std::vector<std::string>{});

  // Now the newer release replaces it, in the same window.
  ASSERT_TRUE(present(release("0.3.1")));
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(widget("heading"))), std::string("发现新版本 0.3.1"));
  EXPECT_EQ(status(), "");
  EXPECT_EQ(windowIds(title("0.3.0")).size(), 0u);

  // A window that goes mid-download takes the download with it; its last
  // reports, still queued, find nothing to change.
  click(widget("downloadButton"));
  ASSERT_TRUE(pumpUntil([&] { return progress() > 0; }, 10)) << "no progress shown";
  window_.reset();
  pumpFor(0.5);
  EXPECT_EQ(downloaded(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kesh
