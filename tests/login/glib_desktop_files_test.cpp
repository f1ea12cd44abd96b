// The desktop files on real files, written through GLib, for installations
// whose paths the two Exec syntaxes must quote: the entry passes
// desktop-file-validate and, launched by GLib's desktop-entry launcher, starts
// this installation's program; the service file's Exec, unescaped and split as
// dbus-daemon does (its parser is a port of GLib's shell parser), names the
// same program; the marked icons still load as SVG. Also what the file store
// does with a FIFO or a link at a target, and a path that is not UTF-8.
#include "login/glib_desktop_files.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gobject_ptr.h"
#include "support/temporary_folder.h"

namespace kesh {
namespace {

namespace fs = std::filesystem;
using desktop::GCharPtr;
using desktop::GErrorPtr;
using desktop::GKeyFilePtr;
using desktop::GStrvPtr;
using testing::readBytes;
using testing::writeBytes;

const fs::path kSource = KESH_SOURCE_DIR;

// A program that writes its own path and arguments, one a line, to the file
// named by KESH_TEST_RAN.
constexpr std::string_view kRecorder =
    "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$KESH_TEST_RAN\"\n";

// An installation as the package lays it out: the packaged entry and icons
// from the source tree, and a recorder in place of the program.
void install(const fs::path& prefix) {
  fs::create_directories(prefix / "share/applications");
  fs::copy_file(kSource / "data/com.quorbel.keshvolume.desktop",
                prefix / "share/applications/com.quorbel.keshvolume.desktop");
  fs::create_directories(prefix / "share/icons");
  fs::copy(kSource / "data/icons", prefix / "share/icons", fs::copy_options::recursive);
  writeBytes(prefix / "bin/kesh-volume", kRecorder);
  fs::permissions(prefix / "bin/kesh-volume", fs::perms::owner_all);
}

// desktop-file-validate's verdict: empty when the entry is valid.
std::string validate(const fs::path& entry) {
  const gchar* argv[] = {"desktop-file-validate", entry.c_str(), nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* raw = nullptr;
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                                nullptr, nullptr, &out, &err, &status, &raw);
  GCharPtr output(out), errors(err);
  GErrorPtr error(raw);
  if (!ran) return std::string("cannot run desktop-file-validate: ") + error->message;
  if (g_spawn_check_wait_status(status, nullptr) && !*output && !*errors) return "";
  return std::string(output ? output.get() : "") + (errors ? errors.get() : "");
}

std::string keyValue(const fs::path& file, const char* group, const char* key) {
  GKeyFilePtr keyFile(g_key_file_new());
  if (!g_key_file_load_from_file(keyFile.get(), file.c_str(), G_KEY_FILE_NONE, nullptr))
    return "<unreadable>";
  GCharPtr value(g_key_file_get_string(keyFile.get(), group, key, nullptr));
  return value ? value.get() : "<absent>";
}

// The service file's Exec as dbus-daemon turns it into a program's arguments.
std::vector<std::string> busArguments(const fs::path& service) {
  const std::string exec = keyValue(service, "D-BUS Service", "Exec");
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(exec.c_str(), nullptr, &argv, nullptr)) return {"<unparsable>", exec};
  GStrvPtr owned(argv);
  std::vector<std::string> out;
  for (gchar** arg = argv; *arg; ++arg) out.emplace_back(*arg);
  return out;
}

std::vector<fs::path> filesUnder(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (!entry.is_directory()) out.push_back(fs::relative(entry.path(), folder));
  std::sort(out.begin(), out.end());
  return out;
}

class GLibDesktopFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { g_setenv("KESH_TEST_RAN", ran_.c_str(), TRUE); }

  DesktopFiles::Outcome update(const fs::path& prefix) {
    return DesktopFiles(Installation{prefix, Installation::Kind::archive}, data_, store_, text_)
        .update();
  }

  // Runs the entry as a session does and returns what the program recorded.
  std::string launch(const fs::path& entry) {
    fs::remove(ran_);
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (info == nullptr) return "<not loadable>";
    auto app = desktop::GObjectPtr<GDesktopAppInfo>::adopt(info);
    GError* raw = nullptr;
    if (!g_app_info_launch(G_APP_INFO(app.get()), nullptr, nullptr, &raw)) {
      GErrorPtr error(raw);
      return std::string("<launch failed: ") + error->message + ">";
    }
    for (int i = 0; i < 500; ++i) {
      const std::string text = fs::exists(ran_) ? readBytes(ran_) : "";
      if (!text.empty() && text.back() == '\n') return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "<did not run>";
  }

  testing::TemporaryFolder temp_;
  fs::path data_ = temp_.path() / "data";
  fs::path ran_ = temp_.path() / "ran";
  fs::path entry_ = data_ / "applications/com.quorbel.keshvolume.desktop";
  fs::path service_ = data_ / "dbus-1/services/com.quorbel.keshvolume.service";
  GLibDesktopFileStore store_;
  GLibKeyFileText text_;
};

TEST_F(GLibDesktopFilesTest, EveryPathIsQuotedSoThatTheFilesStartThisInstallation) {
  // The characters both Exec syntaxes escape, some the shell would act on,
  // and text that is not ASCII. ('%' is left out: GLib checks an entry's
  // program before it undoes "%%", so no GLib-based session starts one.)
  const char* names[] = {"Kesh Volume", "Kesh \"$HOME\" `id` \\ it's;&|#", "柯什 音量"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    fs::remove_all(data_);
    const fs::path prefix = temp_.path() / name;
    install(prefix);
    const fs::path program = prefix / "bin/kesh-volume";

    const auto outcome = update(prefix);
    for (const auto& error : outcome.errors) ADD_FAILURE() << error.message;
    EXPECT_EQ(outcome.changed.size(), 7u);

    EXPECT_EQ(validate(entry_), "");
    EXPECT_EQ(launch(entry_), program.string() + "\n");
    EXPECT_EQ(keyValue(entry_, "Desktop Entry", "X-KeshVolume-Installation"), prefix.string());
    EXPECT_NE(readBytes(entry_).find("\nName[en]=Kesh Volume\n"), std::string::npos)
        << "a translation lost";

    EXPECT_EQ(keyValue(service_, "D-BUS Service", "Name"), "com.quorbel.keshvolume");
    EXPECT_EQ(busArguments(service_), (std::vector<std::string>{program.string(), "--login"}));

    for (const char* icon : {"scalable/apps/com.quorbel.keshvolume.svg",
                             "scalable/status/kesh-volume-muted-symbolic.svg"}) {
      GError* raw = nullptr;
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file((data_ / "icons/hicolor" / icon).c_str(), &raw);
      GErrorPtr error(raw);
      EXPECT_NE(pixbuf, nullptr) << icon << ": " << (error ? error->message : "");
      if (pixbuf) g_object_unref(pixbuf);
    }
  }
}

TEST_F(GLibDesktopFilesTest, FoldersAreMadePrivateAndRewritingLeavesNoStrayFiles) {
  const fs::path a = temp_.path() / "a", b = temp_.path() / "b";
  install(a);
  install(b);
  ASSERT_TRUE(update(a).errors.empty());
  struct stat info {};
  ASSERT_EQ(::stat((data_ / "applications").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const auto before = filesUnder(data_);
  ASSERT_EQ(before.size(), 7u);
  const auto moved = update(b);
  EXPECT_EQ(moved.changed, (std::vector<fs::path>{service_, entry_}));
  EXPECT_EQ(filesUnder(data_), before);
  EXPECT_EQ(keyValue(entry_, "Desktop Entry", "X-KeshVolume-Installation"), b.string());
}

TEST_F(GLibDesktopFilesTest, AFifoOrALinkToSomeoneElsesFileStaysAsItIs) {
  const fs::path prefix = temp_.path() / "kesh";
  install(prefix);
  // A pipe at the entry's path: never opened, so nothing waits on it.
  fs::create_directories(entry_.parent_path());
  ASSERT_EQ(::mkfifo(entry_.c_str(), 0600), 0);
  // The service file a link to a system package's.
  const fs::path system = temp_.path() / "usr/share/dbus-1/services/com.quorbel.keshvolume.service";
  const std::string systemText =
      "[D-BUS Service]\nName=com.quorbel.keshvolume\nExec=/usr/bin/kesh-volume --login\n";
  writeBytes(system, systemText);
  fs::create_directories(service_.parent_path());
  fs::create_symlink(system, service_);

  const auto started = std::chrono::steady_clock::now();
  const auto outcome = update(prefix);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_NE(outcome.errors[0].message.find(entry_.string()), std::string::npos)
      << outcome.errors[0].message;
  EXPECT_EQ(outcome.foreign, std::vector<fs::path>{service_});
  EXPECT_EQ(outcome.changed.size(), 5u) << "the icons";
  EXPECT_TRUE(fs::is_fifo(entry_));
  EXPECT_TRUE(fs::is_symlink(service_));
  EXPECT_EQ(readBytes(system), systemText);

  const auto removal =
      DesktopFiles(Installation{prefix, Installation::Kind::archive}, data_, store_, text_)
          .remove();
  EXPECT_EQ(removal.changed.size(), 5u);
  EXPECT_EQ(removal.foreign, std::vector<fs::path>{service_});
  EXPECT_TRUE(fs::is_fifo(entry_));
  EXPECT_EQ(readBytes(system), systemText);
}

TEST_F(GLibDesktopFilesTest, APathThatIsNotUtf8CannotBeNamedSoNothingIsWritten) {
  const fs::path prefix = temp_.path() / "kesh\xff";
  install(prefix);
  const auto outcome = update(prefix);
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_NE(outcome.errors[0].message.find("not UTF-8"), std::string::npos)
      << outcome.errors[0].message;
  EXPECT_TRUE(outcome.changed.empty());
  EXPECT_FALSE(fs::exists(data_));
}

}  // namespace
}  // namespace kesh
