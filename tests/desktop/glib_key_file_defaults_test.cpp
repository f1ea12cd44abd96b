// The key-file defaults store on real files in a temporary folder: values read
// back as written, absent and mistyped keys, what else is in the file
// survives, an unreadable file is kept aside, and failures come back.
#include "desktop/glib_key_file_defaults.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdint>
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
