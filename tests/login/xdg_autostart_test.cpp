// The XDG autostart entries on real files in a private configuration folder:
// what registering writes (a valid entry whose Exec really starts this
// installation's program, however odd its path), how the status follows the
// session's switches and the system-wide entries, a file the program did not
// write kept aside before its own, FIFOs never waited on, and the switch end
// to end.
#include "login/xdg_autostart.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gobject_ptr.h"
#include "login/desktop_exec.h"
#include "login_fakes.h"
#include "support/temporary_folder.h"

namespace kesh {
namespace {

using desktop::GCharPtr;
using desktop::GErrorPtr;
using desktop::GKeyFilePtr;
using testing::readBytes;
using testing::writeBytes;
using Status = AutostartStatus;

// A program that writes its own path and arguments, one a line, to the file
// named by KESH_TEST_RAN.
constexpr std::string_view kRecorder =
    "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$KESH_TEST_RAN\"\n";

// Replaces the mode with read, write and execute for the owner; without the execute bit GLib would
// not accept the script as an entry's program and launch() could not start it.
void installProgram(const std::filesystem::path& file) {
  writeBytes(file, kRecorder);
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

// desktop-file-validate's verdict: empty when the entry is valid.
std::string validate(const std::filesystem::path& entry) {
  // g_spawn_sync needs the null at the end to know where the arguments stop.
  const gchar* argv[] = {"desktop-file-validate", entry.c_str(), nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* raw = nullptr;
  // The return value tells only whether the tool could be started. How the tool itself ended
  // arrives in `status` and is judged separately below.
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                                nullptr, nullptr, &out, &err, &status, &raw);
  // Both buffers and the error belong to the caller, so they are wrapped before the first return
  // and freed on each path.
  GCharPtr output(out), errors(err);
  GErrorPtr error(raw);
  // A machine without the tool yields a text, not the empty string, so a comparison with "" fails
  // and names the reason instead of passing unchecked.
  if (!ran) return std::string("cannot run desktop-file-validate: ") + error->message;
  // Valid means exit status zero and silence on both streams. A mere warning, which can leave the
  // status at zero, is therefore reported too.
  if (g_spawn_check_wait_status(status, nullptr) && !*output && !*errors) return "";
  return std::string(output ? output.get() : "") + (errors ? errors.get() : "");
}

// Reads one key of the [Desktop Entry] group. GLib undoes the key file's own backslash escapes, so
// an Exec value comes back as the launcher would see it, with only the Exec quoting left. The two
// placeholders in angle brackets make a failed comparison say whether the file or just the key was
// missing.
std::string entryString(const std::filesystem::path& entry, const char* key) {
  GKeyFilePtr keyFile(g_key_file_new());
  if (!g_key_file_load_from_file(keyFile.get(), entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    return "<unreadable>";
  }
  GCharPtr value(g_key_file_get_string(keyFile.get(), G_KEY_FILE_DESKTOP_GROUP, key, nullptr));
  return value ? value.get() : "<absent>";
}

// Writes a minimal application entry. The extra lines land in the same group because they come
// last, so each must be a whole "Key=value\n" line. The Exec names the program without a path and
// does not depend on what a test installs under `prefix`.
void writeEntry(const std::filesystem::path& file, std::string_view extraLines) {
  writeBytes(file, std::string("[Desktop Entry]\nType=Application\nName=Kesh\nExec=kesh-volume "
                               "--login\n") +
                       std::string(extraLines));
}

// Each test gets its own temporary folder holding the configuration home, two system folders and
// the installation. The members are initialised in the order written, and later ones use earlier
// ones: `temp` has to stay first, and `autostart` after `prefix` and `folders`.
class XdgAutostartTest : public ::testing::Test {
 protected:
  // Only the installation's folder is made; the configuration and system folders are left absent,
  // so a test starts with no entry anywhere. The variable goes into this process's environment,
  // from which a launched program inherits it.
  void SetUp() override {
    std::filesystem::create_directories(prefix);
    g_setenv("KESH_TEST_RAN", ran.c_str(), TRUE);
  }

  // Runs the entry as the session does, through GLib's desktop-entry launcher,
  // and returns what the started program recorded.
  std::string launch(const std::filesystem::path& entry) {
    // A record left by an earlier launch would end the wait below at once and pass for the new
    // one.
    std::filesystem::remove(ran);
    // GLib returns null for a file it cannot parse as an entry and also when the entry's program
    // cannot be found, so "<not loadable>" covers both.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (info == nullptr) return "<not loadable>";
    auto app = desktop::GObjectPtr<GDesktopAppInfo>::adopt(info);
    GError* raw = nullptr;
    // Returns as soon as the program is started, not when it has finished, hence the polling that
    // follows.
    if (!g_app_info_launch(G_APP_INFO(app.get()), nullptr, nullptr, &raw)) {
      GErrorPtr error(raw);
      return std::string("<launch failed: ") + error->message + ">";
    }
    // Waits up to 500 times 10 ms, about five seconds, for the file to appear.
    for (int i = 0; i < 500 && !std::filesystem::exists(ran); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The recorder may still be writing; wait for its last line.
    for (int i = 0; i < 100; ++i) {
      // The shell creates the file for its redirection before printf runs, so an existing file can
      // still be empty. This allows about one more second.
      std::string text = readBytes(ran);
      if (!text.empty() && text.back() == '\n') return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "<did not run>";
  }

  testing::TemporaryFolder temp;
  // The characters the Exec rules escape, and some the shell would act on.
  // '%' is tried apart: GLib checks an entry's program before it undoes "%%",
  // so no GLib-based session starts a program whose path holds a '%'.
  std::filesystem::path prefix = temp.path() / "Kesh Volume \"$HOME\" `id` \\ it's;&|";
  std::filesystem::path ran = temp.path() / "ran";
  // The order of the two system folders matters: system-a ranks before system-b.
  XdgAutostart::Folders folders{temp.path() / "config",
                                {temp.path() / "system-a", temp.path() / "system-b"}};
  XdgAutostart autostart{prefix, folders};
  // The expected paths are spelled out instead of being asked of `autostart`, so a change in the
  // folder or the file name shows up as a failure.
  std::filesystem::path mainEntry = temp.path() / "config/autostart/com.quorbel.keshvolume.desktop";
  std::filesystem::path launcherEntry =
      temp.path() / "config/autostart/com.quorbel.keshvolume.launcher.desktop";
};

TEST_F(XdgAutostartTest, RegisteringWritesAValidEntryThatStartsThisInstallationQuietly) {
  // Registering does not need the program, but the launch at the end of this test does.
  installProgram(prefix / "bin/kesh-volume");
  EXPECT_EQ(autostart.status(AutostartEntry::main), Status::notRegistered);

  ASSERT_TRUE(autostart.registerEntry(AutostartEntry::main).has_value());

  ASSERT_EQ(autostart.userEntry(AutostartEntry::main), mainEntry);
  EXPECT_EQ(validate(mainEntry), "");
  const std::string exec = entryString(mainEntry, "Exec");
  EXPECT_EQ(exec, quoteExecArgument((prefix / "bin/kesh-volume").string()) + " --login");
  // rfind with position 0 looks only at the start: the value must open with a quote followed
  // directly by an absolute path.
  EXPECT_EQ(exec.rfind("\"/", 0), 0u) << exec;
  EXPECT_EQ(entryString(mainEntry, "X-GNOME-Autostart-enabled"), "true");
  EXPECT_EQ(autostart.status(AutostartEntry::main), Status::enabled);
  EXPECT_EQ(autostart.status(AutostartEntry::launcher), Status::notRegistered);

  // The recorder prints its own path first and then each argument on a line. Equality proves that
  // the quotes, dollar sign, backticks and backslash in the folder name passed through quoting and
  // parsing unchanged, and that --login arrived as a separate argument.
  EXPECT_EQ(launch(mainEntry), (prefix / "bin/kesh-volume").string() + "\n--login\n");

  // Uses the same folders, so it overwrites the entry above. Nothing is installed under "100%",
  // and only the text is checked: the percent sign must be doubled, because Exec reads a single
  // one as the start of a field code.
  XdgAutostart percent(temp.path() / "100%", folders);
  ASSERT_TRUE(percent.registerEntry(AutostartEntry::main).has_value());
  EXPECT_EQ(entryString(mainEntry, "Exec"),
            "\"" + temp.path().string() + "/100%%/bin/kesh-volume\" --login");
  EXPECT_EQ(validate(mainEntry), "");
}

TEST_F(XdgAutostartTest, StatusFollowsTheSessionsSwitches) {
  struct Case {
    const char* lines;
    Status expected;
  };
  // Missing keys mean enabled. Either switch alone is enough to turn the entry off, and the last
  // row shows that Hidden=true wins even when the other key says true.
  const Case cases[] = {
      {"", Status::enabled},
      {"X-GNOME-Autostart-enabled=true\n", Status::enabled},
      {"Hidden=false\n", Status::enabled},
      {"Hidden=true\n", Status::requiresApproval},
      {"X-GNOME-Autostart-enabled=false\n", Status::requiresApproval},
      {"Hidden=true\nX-GNOME-Autostart-enabled=true\n", Status::requiresApproval},
  };
  for (const auto& c : cases) {
    // The whole file is rewritten for each row, so no key carries over from the row before.
    writeEntry(mainEntry, c.lines);
    EXPECT_EQ(autostart.status(AutostartEntry::main), c.expected) << c.lines;
  }
  // Files the session would not start at all.
  writeBytes(mainEntry, "not a desktop entry\n");
  // Such a file is notFound, not requiresApproval: there is no usable entry that a switch could
  // turn back on. The same holds below for an entry of another type and for an application without
  // an Exec.
  EXPECT_EQ(autostart.status(AutostartEntry::main), Status::notFound);
  writeBytes(mainEntry, "[Desktop Entry]\nType=Link\nName=Kesh\nURL=https://example.com\n");
  EXPECT_EQ(autostart.status(AutostartEntry::main), Status::notFound);
  writeBytes(mainEntry, "[Desktop Entry]\nType=Application\nName=Kesh\n");
  EXPECT_EQ(autostart.status(AutostartEntry::main), Status::notFound);
}

TEST_F(XdgAutostartTest, TheUsersEntryOverridesASystemWideOne) {
  const auto systemA = temp.path() / "system-a/autostart/com.quorbel.keshvolume.desktop";
  const auto systemB = temp.path() / "system-b/autostart/com.quorbel.keshvolume.desktop";
  // With nothing in the user's folder or in system-a, the entry of the last folder counts.
  writeEntry(systemB, "");
  EXPECT_EQ(autostart.status(AutostartEntry::main), Status::enabled);
  writeEntry(systemA, "Hidden=true\n");
  EXPECT_EQ(autostart.status(AutostartEntry::main), Status::requiresApproval)
      << "the first system folder outranks the second";

  // The user's entry is enabled while system-a still hides its own, so the answer can only come
  // from the user's file.
  writeEntry(mainEntry, "");
  EXPECT_EQ(autostart.status(AutostartEntry::main), Status::enabled);
  writeEntry(mainEntry, "X-GNOME-Autostart-enabled=false\n");
  // With system-a gone, the remaining system-wide entry is an enabled one. A status of
  // requiresApproval therefore proves that the user's file decides in this direction as well.
  std::filesystem::remove(systemA);
  EXPECT_EQ(autostart.status(AutostartEntry::main), Status::requiresApproval);
}

TEST_F(XdgAutostartTest, UnregisteringRemovesTheEntryOrHidesASystemWideOne) {
  installProgram(prefix / "bin/kesh-volume");
  ASSERT_TRUE(autostart.registerEntry(AutostartEntry::main).has_value());
  ASSERT_TRUE(autostart.unregisterEntry(AutostartEntry::main).has_value());
  EXPECT_FALSE(std::filesystem::exists(mainEntry));
  EXPECT_EQ(autostart.status(AutostartEntry::main), Status::notRegistered);
  // Unregistering with no entry present is a success, so callers need not check the status first.
  EXPECT_TRUE(autostart.unregisterEntry(AutostartEntry::main).has_value()) << "already gone";

  // The entry now lies in a system folder. Unregistering leaves it there and writes a user entry
  // with Hidden=true that masks it.
  writeEntry(temp.path() / "system-b/autostart/com.quorbel.keshvolume.desktop", "");
  ASSERT_EQ(autostart.status(AutostartEntry::main), Status::enabled);
  ASSERT_TRUE(autostart.unregisterEntry(AutostartEntry::main).has_value());
  // The program's own mask reads as notRegistered, while the Hidden=true entry written by hand in
  // the status test reads as requiresApproval. The two must stay distinguishable, or switching off
  // would look like a pending approval.
  EXPECT_EQ(autostart.status(AutostartEntry::main), Status::notRegistered);
  EXPECT_EQ(entryString(mainEntry, "Hidden"), "true");
  EXPECT_EQ(validate(mainEntry), "");

  // Registering again has to replace the mask, not just find a file in place.
  ASSERT_TRUE(autostart.registerEntry(AutostartEntry::main).has_value());
  EXPECT_EQ(autostart.status(AutostartEntry::main), Status::enabled);
}

TEST_F(XdgAutostartTest, TheLauncherIsEnabledOnlyWhereItIsInstalled) {
  // setLauncherEnabled reports only success or failure; registerEntry, asked for the same thing
  // below, also gives the reason.
  EXPECT_FALSE(autostart.setLauncherEnabled(true));
  EXPECT_FALSE(std::filesystem::exists(launcherEntry));
  auto refused = autostart.registerEntry(AutostartEntry::launcher);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), launcherNotInstalledError());

  const auto launcher = prefix / "libexec/kesh-volume/LoginItems/kesh-volume-launcher";
  installProgram(launcher);
  ASSERT_TRUE(autostart.setLauncherEnabled(true));
  EXPECT_EQ(validate(launcherEntry), "");
  EXPECT_EQ(entryString(launcherEntry, "Exec"), quoteExecArgument(launcher.string()));
  EXPECT_EQ(autostart.status(AutostartEntry::launcher), Status::enabled);
  // The launcher entry passes no arguments, so the recorder writes a single line.
  EXPECT_EQ(launch(launcherEntry), launcher.string() + "\n");

  // Disabling needs no launcher, so a moved installation can still be undone.
  std::filesystem::remove(launcher);
  EXPECT_TRUE(autostart.setLauncherEnabled(false));
  EXPECT_FALSE(std::filesystem::exists(launcherEntry));
}

TEST_F(XdgAutostartTest, TheSwitchEndToEnd) {
  // Only the preferences and the settings window are fakes; `autostart` works on the real files of
  // the fixture, which is why the entries can be checked on disk after each toggle.
  testing::FakeDefaults defaults;
  testing::FakeLoginItemsSettings settings;
  LoginStartup login(autostart, defaults, settings);

  ASSERT_EQ(login.state(), LoginState::off);
  ASSERT_TRUE(login.toggle().has_value());
  EXPECT_EQ(login.state(), LoginState::on);
  EXPECT_TRUE(std::filesystem::exists(mainEntry));
  ASSERT_TRUE(login.toggle().has_value());
  EXPECT_EQ(login.state(), LoginState::off);
  EXPECT_FALSE(std::filesystem::exists(mainEntry));

  // Switched off in the session's settings: waiting for approval; the switch
  // then turns it off rather than on.
  writeEntry(mainEntry, "Hidden=true\n");
  EXPECT_EQ(login.state(), LoginState::needsApproval);
  ASSERT_TRUE(login.toggle().has_value());
  EXPECT_EQ(login.state(), LoginState::off);
  EXPECT_FALSE(std::filesystem::exists(mainEntry));

  // A launcher entry left by anything else counts, and the switch removes it.
  writeEntry(launcherEntry, "");
  // The main entry is absent here, so the launcher entry alone makes the state on.
  EXPECT_EQ(login.state(), LoginState::on);
  ASSERT_TRUE(login.toggle().has_value());
  EXPECT_FALSE(std::filesystem::exists(launcherEntry));
  EXPECT_EQ(login.state(), LoginState::off);
  // None of the toggles, including the one made while approval was pending, sent the user to the
  // session's settings.
  EXPECT_EQ(settings.opened, 0);
}

// What is at `item`, to compare before and after: a link's target, "<fifo>"
// or the bytes.
std::string describe(const std::filesystem::path& item) {
  // symlink_status does not follow links, so a dangling link is described by its target instead of
  // counting as missing. The FIFO test has to come before readBytes, which would block on one.
  const auto status = std::filesystem::symlink_status(item);
  if (std::filesystem::is_symlink(status))
    return "-> " + std::filesystem::read_symlink(item).string();
  if (std::filesystem::is_fifo(status)) return "<fifo>";
  return readBytes(item);
}

// The status with a bound: a reader stuck opening a FIFO at `fifo` is freed
// by opening it for writing, so the fault fails the test instead of hanging it.
std::optional<Status> statusWithin(const XdgAutostart& autostart,
                                   const std::filesystem::path& fifo) {
  // Runs on a thread of its own, so that this one can give up waiting after ten seconds.
  auto done =
      std::async(std::launch::async, [&] { return autostart.status(AutostartEntry::main); });
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return done.get();
  // O_NONBLOCK keeps this open from hanging in turn: with no reader it fails at once. With a
  // reader stuck in open, both opens complete, and the close then gives that reader end of file.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  // The lambda refers to the caller's objects, so the thread must have finished before this
  // function returns.
  done.wait();
  // An empty optional equals no Status, so the caller's comparison fails.
  return std::nullopt;
}

TEST_F(XdgAutostartTest, TurningOnMovesAFileItDoesNotRecogniseAsideFirst) {
  installProgram(prefix / "bin/kesh-volume");
  const auto folder = mainEntry.parent_path();
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    Status before;
    // Whether the old item must still be there, under another name, after turning on.
    bool kept;
  };
  const Case cases[] = {
      {"junk", [](const auto& p) { writeBytes(p, "remember the milk\n"); }, Status::notFound, true},
      {"binary",
       [](const auto& p) {
         // The length is passed because the bytes contain a NUL. The literal is split after \x7f
         // because E and F are hex digits and would otherwise be read as part of the escape.
         writeBytes(p, std::string("\x7f"
                                   "ELF\x02\x00\xff",
                                   7));
       },
       Status::notFound, true},
      {"a hand entry with a typo",
       [](const auto& p) {
         // The key is "Typ", so the file parses as a key file but has no Type and is no
         // application entry.
         writeBytes(p, "[Desktop Entry]\nTyp=Application\nName=Mine\nExec=/home/me/bin/sync\n");
       },
       Status::notFound, true},
      {"a link entry",
       [](const auto& p) {
         writeBytes(p, "[Desktop Entry]\nType=Link\nName=Mine\nURL=https://example.com\n");
       },
       Status::notFound, true},
      {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, Status::notFound,
       true},
      {"a dangling link",
       [this](const auto& p) { std::filesystem::create_symlink(temp.path() / "gone", p); },
       Status::notRegistered, true},
      {"an application's entry, which turning on takes over",
       [](const auto& p) { writeEntry(p, "X-GNOME-Autostart-enabled=false\n"); },
       Status::requiresApproval, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case set aside, which would otherwise be counted again. The folder
    // is then made by hand because mkfifo and create_symlink do not create parents.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    c.make(mainEntry);
    const std::string before = describe(mainEntry);

    // The bounded status comes before registerEntry, which has no bound, so a reader that waits on
    // the FIFO is reported here first.
    EXPECT_EQ(statusWithin(autostart, mainEntry), c.before);
    ASSERT_TRUE(autostart.registerEntry(AutostartEntry::main).has_value());

    EXPECT_EQ(validate(mainEntry), "");
    EXPECT_EQ(autostart.status(AutostartEntry::main), Status::enabled);
    std::vector<std::string> aside;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
      const std::string name = item.path().filename().string();
      if (name == mainEntry.filename()) continue;
      // Only the start of the new name is fixed, not what follows "foreign-".
      EXPECT_EQ(name.rfind("com.quorbel.keshvolume.desktop.foreign-", 0), 0u) << name;
      EXPECT_EQ(describe(item.path()), before) << "intact";
      aside.push_back(name);
    }
    // An application's entry is replaced without a copy; each of the other items must be there
    // exactly once.
    EXPECT_EQ(aside.size(), c.kept ? 1u : 0u);
  }
}

TEST_F(XdgAutostartTest, AFifoInASystemFolderIsNotWaitedOn) {
  const auto fifo = temp.path() / "system-a/autostart/com.quorbel.keshvolume.desktop";
  std::filesystem::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  writeEntry(temp.path() / "system-b/autostart/com.quorbel.keshvolume.desktop", "");
  // The search stops at the first folder that holds the name, even though the item is unusable, so
  // the valid entry in system-b does not turn the status into enabled.
  EXPECT_EQ(statusWithin(autostart, fifo), Status::notFound) << "the first folder's item counts";
}

TEST_F(XdgAutostartTest, AWriteFailureComesBackWithThePath) {
  // The autostart folder cannot be created while a regular file has its name, which makes
  // registering fail for any user, root included.
  writeBytes(temp.path() / "config/autostart", "a file where the folder belongs");

  auto result = autostart.registerEntry(AutostartEntry::main);

  ASSERT_FALSE(result.has_value());
  // The name of GLib's G_FILE_ERROR domain: the error is passed on with its origin, not replaced
  // by one of the program's own.
  EXPECT_EQ(result.error().domain, "g-file-error-quark");
  EXPECT_NE(result.error().description.find((temp.path() / "config/autostart").string()),
            std::string::npos)
      << result.error().description;
}

// Needs no fixture, as only paths are computed and nothing is written. The variables stay set
// afterwards; the other tests are not affected because they hand their folders to XdgAutostart
// directly.
TEST(XdgAutostartFolders, ComeFromTheEnvironment) {
  g_setenv("XDG_CONFIG_HOME", "/srv/me", TRUE);
  g_setenv("XDG_CONFIG_DIRS", "/srv/a:relative:/srv/b", TRUE);
  const auto folders = XdgAutostart::foldersFromEnvironment();
  EXPECT_EQ(folders.configHome, "/srv/me");
  // The relative item is dropped, as the XDG specification asks, and the others keep their order,
  // which is their rank.
  EXPECT_EQ(folders.configDirs, (std::vector<std::filesystem::path>{"/srv/a", "/srv/b"}));
  // The prefix is normalised before use: "/opt/kesh/bin/.." becomes "/opt/kesh", to which
  // "bin/kesh-volume" is added.
  XdgAutostart autostart("/opt/kesh/bin/..", folders);
  EXPECT_EQ(autostart.program(), "/opt/kesh/bin/kesh-volume");
  EXPECT_EQ(autostart.userEntry(AutostartEntry::launcher),
            "/srv/me/autostart/com.quorbel.keshvolume.launcher.desktop");
}

}  // namespace
}  // namespace kesh
