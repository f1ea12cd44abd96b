// The key-file defaults store on real files in a temporary folder: values read
// back as written, absent and mistyped keys, what else is in the file
// survives, an unreadable file (a FIFO too) is kept aside, a link is written
// through only to the user's own settings file, and failures come back.
#include "desktop/glib_key_file_defaults.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <set>

#include "support/temporary_folder.h"

namespace kesh {
namespace {

using testing::readBytes;
using testing::writeBytes;

std::set<std::string> asideFiles(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    const std::string name = item.path().filename().string();
    if (name.rfind("defaults.ini.unreadable-", 0) == 0) names.insert(name);
  }
  return names;
}

class KeyFileDefaultsTest : public ::testing::Test {
 protected:
  testing::TemporaryFolder temp;
  std::filesystem::path folder = temp.path() / "config" / "kesh-volume";
  std::filesystem::path file = folder / "defaults.ini";
  GLibKeyFileDefaults defaults{file};
};

TEST_F(KeyFileDefaultsTest, NothingStoredReadsAsAbsentAndRemovingWritesNothing) {
  EXPECT_FALSE(defaults.readFlag("KeshUpdateRelaunchPending"));
  EXPECT_EQ(defaults.readInteger("Count"), std::nullopt);
  EXPECT_EQ(defaults.readSeconds("LastCheck"), std::nullopt);
  EXPECT_TRUE(defaults.remove("KeshUpdateRelaunchPending").has_value());
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "config"));
}

TEST_F(KeyFileDefaultsTest, ValuesReadBackAsWritten) {
  ASSERT_TRUE(defaults.writeFlag("LegacyLoginItemEnabled", true).has_value());
  ASSERT_TRUE(defaults.writeFlag("KeyboardPermissionOnboardingPrompted", false).has_value());
  const std::int64_t integers[] = {0, -1, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max()};
  const double seconds[] = {0.1, 1714567890.123456789, -2.5e-300, 1.0 / 3.0};
  for (std::int64_t value : integers) {
    ASSERT_TRUE(defaults.writeInteger("Count", value).has_value());
    EXPECT_EQ(defaults.readInteger("Count"), value);
  }
  for (double value : seconds) {
    ASSERT_TRUE(defaults.writeSeconds("LastCheck", value).has_value());
    EXPECT_EQ(defaults.readSeconds("LastCheck"), value);
  }

  // A second store on the same file sees everything: nothing is cached.
  GLibKeyFileDefaults other(file);
  EXPECT_TRUE(other.readFlag("LegacyLoginItemEnabled"));
  EXPECT_FALSE(other.readFlag("KeyboardPermissionOnboardingPrompted"));
  EXPECT_EQ(other.readInteger("Count"), integers[3]);
  EXPECT_EQ(other.readSeconds("LastCheck"), seconds[3]);

  const std::string text = readBytes(file);
  EXPECT_NE(text.find("[Defaults]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("LegacyLoginItemEnabled=true\n"), std::string::npos) << text;
}

TEST_F(KeyFileDefaultsTest, AValueOfAnotherKindReadsAsAbsent) {
  writeBytes(file,
             "[Defaults]\nFlag=yes\nNumber=12abc\nSeconds=soon\nAsText=true\n"
             "[Other]\nLegacyLoginItemEnabled=true\n");
  EXPECT_FALSE(defaults.readFlag("Flag"));
  EXPECT_EQ(defaults.readInteger("Number"), std::nullopt);
  EXPECT_EQ(defaults.readSeconds("Seconds"), std::nullopt);
  EXPECT_EQ(defaults.readInteger("AsText"), std::nullopt);
  EXPECT_FALSE(defaults.readFlag("LegacyLoginItemEnabled")) << "only the group Defaults counts";
}

TEST_F(KeyFileDefaultsTest, ChangesKeepTheRestOfTheFile) {
  writeBytes(file,
             "# kept by hand\n[Defaults]\n# why this is on\nMine=1\n"
             "KeshUpdateRelaunchPending=true\n\n[Elsewhere]\nName[de]=Lautstärke\n");
  ASSERT_TRUE(defaults.writeFlag("LegacyLoginItemEnabled", true).has_value());
  ASSERT_TRUE(defaults.remove("KeshUpdateRelaunchPending").has_value());

  EXPECT_FALSE(defaults.readFlag("KeshUpdateRelaunchPending"));
  EXPECT_EQ(defaults.readInteger("Mine"), 1);
  const std::string text = readBytes(file);
  for (const char* kept : {"# kept by hand", "# why this is on", "Name[de]=Lautstärke"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " in\n" << text;
  }
  EXPECT_EQ(text.find("KeshUpdateRelaunchPending"), std::string::npos) << text;
}

TEST_F(KeyFileDefaultsTest, AnUnreadableFileIsMovedAsideBeforeTheFirstWriteNeverOverwritten) {
  const std::string first = "this is not a key file\n";
  const std::string second = std::string("\xff\xfe\x00garbage", 10);
  writeBytes(file, first);

  // Reading leaves it where it is.
  EXPECT_FALSE(defaults.readFlag("LegacyLoginItemEnabled"));
  EXPECT_TRUE(asideFiles(folder).empty());
  EXPECT_TRUE(defaults.remove("LegacyLoginItemEnabled").has_value());
  EXPECT_EQ(readBytes(file), first) << "removing an absent key changes nothing";

  ASSERT_TRUE(defaults.writeFlag("LegacyLoginItemEnabled", true).has_value());
  EXPECT_TRUE(defaults.readFlag("LegacyLoginItemEnabled"));
  auto aside = asideFiles(folder);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readBytes(folder / *aside.begin()), first);

  // Again, most likely within the same second: a second name, the first kept.
  writeBytes(file, second);
  ASSERT_TRUE(defaults.writeInteger("Count", 3).has_value());
  aside = asideFiles(folder);
  ASSERT_EQ(aside.size(), 2u);
  std::set<std::string> contents;
  for (const auto& name : aside) contents.insert(readBytes(folder / name));
  EXPECT_EQ(contents, (std::set<std::string>{first, second}));
  EXPECT_EQ(defaults.readInteger("Count"), 3);
  EXPECT_FALSE(defaults.readFlag("LegacyLoginItemEnabled")) << "the new file starts empty";
}

TEST_F(KeyFileDefaultsTest, AFolderInPlaceOfTheFileIsMovedAsideToo) {
  std::filesystem::create_directories(file / "inside");
  ASSERT_TRUE(defaults.writeFlag("LegacyLoginItemEnabled", true).has_value());
  EXPECT_TRUE(defaults.readFlag("LegacyLoginItemEnabled"));
  const auto aside = asideFiles(folder);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(folder / *aside.begin() / "inside"));
}

TEST_F(KeyFileDefaultsTest, ALinkedFileIsWrittenWhereItLives) {
  const std::filesystem::path real = temp.path() / "dotfiles" / "kesh.ini";
  writeBytes(real, "[Defaults]\nCount=1\n");
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(real, file);

  ASSERT_TRUE(defaults.writeInteger("Count", 2).has_value());

  EXPECT_TRUE(std::filesystem::is_symlink(file));
  EXPECT_EQ(readBytes(real), "[Defaults]\nCount=2\n");
}

TEST_F(KeyFileDefaultsTest, AFifoInPlaceOfTheFileIsNeverWaitedOnAndIsMovedAsideWhole) {
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);

  // No writer ever comes: an open that waited for one would never return.
  auto read = std::async(std::launch::async, [&] { return defaults.readInteger("Count"); });
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // frees the reader
    if (fd >= 0) ::close(fd);
    FAIL() << "reading waited on the FIFO";
  }
  EXPECT_EQ(read.get(), std::nullopt);

  ASSERT_TRUE(defaults.writeInteger("Count", 4).has_value());
  EXPECT_EQ(defaults.readInteger("Count"), 4);
  const auto aside = asideFiles(folder);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_fifo(folder / *aside.begin()));
}

// Counts GLib's warnings while it lives.
class Warnings {
 public:
  Warnings() { g_log_set_default_handler(&Warnings::record, &count_); }
  ~Warnings() { g_log_set_default_handler(g_log_default_handler, nullptr); }
  int count() const { return count_; }

 private:
  static void record(const gchar*, GLogLevelFlags level, const gchar*, gpointer seen) {
    if (level & G_LOG_LEVEL_WARNING) ++*static_cast<int*>(seen);
  }
  int count_ = 0;
};

// What the test leaves at a link's target, to compare before and after.
std::string describe(const std::filesystem::path& item) {
  const auto status = std::filesystem::symlink_status(item);
  if (!std::filesystem::exists(status)) return "<nothing>";
  if (std::filesystem::is_fifo(status)) return "<fifo>";
  if (std::filesystem::is_directory(status)) return "<folder>";
  return readBytes(item);
}

TEST_F(KeyFileDefaultsTest, ALinkIsWrittenThroughOnlyToTheUsersOwnSettingsFile) {
  // A FIFO stands in for a device node (making one needs root): both are
  // neither opened nor replaced.
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    bool writtenThrough;
  };
  const Case cases[] = {
      {"a device", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"a document", [](const auto& p) { writeBytes(p, "Call Anna about the boat.\n"); }, false},
      {"a key file of another program", [](const auto& p) { writeBytes(p, "[Notes]\nCount=9\n"); },
       false},
      {"an empty file", [](const auto& p) { writeBytes(p, ""); }, false},
      {"a folder", [](const auto& p) { std::filesystem::create_directories(p); }, false},
      {"nothing", [](const auto&) {}, false},
      {"our settings, kept by a dotfile manager",
       [](const auto& p) {
         writeBytes(p, "# mine\n[Defaults]\nCount=1\n");
         std::filesystem::permissions(
             p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path root = temp.path() / ("case-" + std::to_string(++n));
    const std::filesystem::path config = root / "config" / "kesh-volume";
    const std::filesystem::path link = config / "defaults.ini";
    const std::filesystem::path target = root / "home" / "notes.txt";
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(target.parent_path());
    c.make(target);
    std::filesystem::create_symlink(target, link);
    const std::string before = describe(target);

    GLibKeyFileDefaults store(link);
    Warnings warnings;
    ASSERT_TRUE(store.writeInteger("Count", 2).has_value());
    ASSERT_TRUE(store.writeFlag("LegacyLoginItemEnabled", true).has_value());
    ASSERT_TRUE(store.remove("Count").has_value());
    ASSERT_TRUE(store.writeInteger("Count", 3).has_value());

    EXPECT_EQ(store.readInteger("Count"), 3);
    EXPECT_TRUE(store.readFlag("LegacyLoginItemEnabled"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), target);
    std::set<std::string> inConfig;
    for (const auto& item : std::filesystem::directory_iterator(config))
      inConfig.insert(item.path().filename().string());
    EXPECT_EQ(inConfig, std::set<std::string>{"defaults.ini"}) << "nothing moved aside";

    if (c.writtenThrough) {
      EXPECT_FALSE(store.inMemoryOnly());
      EXPECT_EQ(warnings.count(), 0);
      const std::string text = readBytes(target);
      for (const char* kept : {"# mine\n", "LegacyLoginItemEnabled=true\n", "Count=3\n"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << " in\n" << text;
      EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      EXPECT_EQ(GLibKeyFileDefaults(link).readInteger("Count"), 3);
    } else {
      EXPECT_TRUE(store.inMemoryOnly());
      EXPECT_EQ(warnings.count(), 1) << "said once";
      EXPECT_EQ(describe(target), before) << "left alone";
      EXPECT_EQ(GLibKeyFileDefaults(link).readInteger("Count"), std::nullopt)
          << "kept for this run only";
    }
  }
}

TEST_F(KeyFileDefaultsTest, WriteFailuresComeBackWithThePath) {
  // A file where the folder should be: no permission trick, so root fails too.
  writeBytes(folder, "in the way");

  auto written = defaults.writeFlag("LegacyLoginItemEnabled", true);

  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().domain, "g-file-error-quark");
  EXPECT_NE(written.error().message.find(folder.string()), std::string::npos)
      << written.error().message;
  EXPECT_EQ(readBytes(folder), "in the way");
}

TEST(KeyFileDefaultsPath, FollowsTheXdgRules) {
  const char* savedConfig = g_getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> saved =
      savedConfig ? std::optional<std::string>(savedConfig) : std::nullopt;
  const std::filesystem::path home = g_getenv("HOME") ? g_getenv("HOME") : g_get_home_dir();

  g_setenv("XDG_CONFIG_HOME", "/srv/cfg", TRUE);
  EXPECT_EQ(GLibKeyFileDefaults::defaultPath(), "/srv/cfg/kesh-volume/defaults.ini");
  g_setenv("XDG_CONFIG_HOME", "relative/cfg", TRUE);
  EXPECT_EQ(GLibKeyFileDefaults::defaultPath(), home / ".config/kesh-volume/defaults.ini");
  g_unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(GLibKeyFileDefaults::defaultPath(), home / ".config/kesh-volume/defaults.ini");

  if (saved) g_setenv("XDG_CONFIG_HOME", saved->c_str(), TRUE);
}

}  // namespace
}  // namespace kesh
