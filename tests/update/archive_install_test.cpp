// The file steps of an in-place archive install, on real folders: what an
// unpacked tree must hold, the swap, and what is cleaned up afterwards.
#include "update/archive_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace kesh {
namespace {

namespace fs = std::filesystem;
using namespace archive_install;

// Keeps text entries alone. Writes of flags, integers and seconds report success and are dropped,
// so reading them back gives false or nothing. The map is public so that a test can plant a key
// directly.
class MapDefaults final : public Defaults {
 public:
  bool readFlag(std::string_view) const override { return false; }
  Expected<void, DefaultsError> writeFlag(std::string_view, bool) override { return {}; }
  std::optional<std::int64_t> readInteger(std::string_view) const override { return {}; }
  Expected<void, DefaultsError> writeInteger(std::string_view, std::int64_t) override { return {}; }
  std::optional<double> readSeconds(std::string_view) const override { return {}; }
  Expected<void, DefaultsError> writeSeconds(std::string_view, double) override { return {}; }
  std::optional<std::string> readText(std::string_view key) const override {
    auto it = texts.find(std::string(key));
    if (it == texts.end()) return std::nullopt;
    return it->second;
  }
  Expected<void, DefaultsError> writeText(std::string_view key, std::string_view value) override {
    texts[std::string(key)] = value;
    return {};
  }
  Expected<void, DefaultsError> remove(std::string_view key) override {
    texts.erase(std::string(key));
    return {};
  }
  std::map<std::string, std::string> texts;
};

// Paths relative to a tree's top folder. makeTree writes these four, and the spoiling cases below
// repeat some of them by hand, so a renamed program must change in both places.
const char* const kPrograms[] = {"bin/kesh-volume", "bin/kesh-volume-ctl",
                                 "libexec/kesh-volume/kesh-volume-hud",
                                 "libexec/kesh-volume/LoginItems/kesh-volume-launcher"};

class ArchiveInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("kesh-archive-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // The folder's name depends on the test's name alone, so a run that ended before TearDown
    // leaves its files here. Old staging folders among them would upset the count removeLeftovers
    // returns.
    fs::remove_all(root_);
    // The space in the name sends a path that needs care with quoting through the steps under
    // test.
    fs::create_directories(root_ / "Apps Folder");
    // The installation lies one level below root_, which leaves root_ itself as a place that is
    // inside the test's folder but not beside the installation.
    prefix_ = root_ / "Apps Folder" / "KeshVolume-0.2.8-linux-x86_64";
    makeTree(prefix_, "old");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The mark becomes the content of the four programs, so reading one of them after a swap tells
  // which tree now stands at that path.
  static void makeTree(const fs::path& top, const std::string& mark) {
    for (const char* p : kPrograms) {
      fs::create_directories((top / p).parent_path());
      std::ofstream(top / p) << mark;
      // A file made by ofstream has no execute permission, and without it even the unspoilt tree
      // would be refused.
      fs::permissions(top / p, fs::perms::owner_all);
    }
    // Left empty on purpose: the unspoilt case passes with it, so the folder's presence is enough.
    fs::create_directories(top / "share" / "kesh-volume");
  }
  // A missing file reads as an empty string, so a comparison with "old" or "new" fails instead of
  // throwing.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
  fs::path prefix_;
};

TEST(ArchiveTopFolder, IsTheDownloadNameWithoutItsExtension) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://h.test/r/KeshVolume-0.3.0-linux-x86_64.tar.gz", "KeshVolume-0.3.0-linux-x86_64"},
      {"https://h.test/r/KeshVolume%200.3.0.tar.gz", "KeshVolume 0.3.0"},
      {"https://h.test/r/KeshVolume-0.3.0-linux-x86_64.deb", std::nullopt},
      {"https://h.test/r/.tar.gz", std::nullopt},
      {"https://h.test/r/", std::nullopt},
  };
  for (const auto& [url, top] : cases) {
    UpdateRelease release;
    release.download = url;
    EXPECT_EQ(topFolderFor(release), top) << url;
  }
}

TEST_F(ArchiveInstallTest, AnUnpackedTreeMustHoldTheProgramsAndNothingElse) {
  const std::string top = "KeshVolume-0.3.0-linux-x86_64";
  struct Case {
    const char* what;
    // Takes the staging folder, not the tree's top, so that a case can also add a sibling or
    // replace the top folder itself.
    std::function<void(const fs::path& staging)> spoil;
  };
  const std::vector<Case> cases = {
      {"nothing spoilt", [](const fs::path&) {}},
      {"a second entry", [](const fs::path& s) { std::ofstream(s / "README"); }},
      {"another top folder",
       [&](const fs::path& s) { fs::rename(s / top, s / "KeshVolume-0.2.9-linux-x86_64"); }},
      {"the program missing", [&](const fs::path& s) { fs::remove(s / top / "bin/kesh-volume"); }},
      {"the HUD not executable",
       [&](const fs::path& s) {
         // This replaces the whole mode: the file is still there and readable, and just the
         // execute permission is missing.
         fs::permissions(s / top / "libexec/kesh-volume/kesh-volume-hud", fs::perms::owner_read);
       }},
      {"the launcher a symlink",
       [&](const fs::path& s) {
         const fs::path l = s / top / "libexec/kesh-volume/LoginItems/kesh-volume-launcher";
         fs::remove(l);
         // The target is normally an executable program, so a check that followed the link would
         // be satisfied. The refusal has to come from the link itself.
         fs::create_symlink("/bin/true", l);
       }},
      {"no resources", [&](const fs::path& s) { fs::remove_all(s / top / "share/kesh-volume"); }},
      {"the top folder a symlink",
       [&](const fs::path& s) {
         // Moved out of the staging folder, so that the link stays its single entry and leads to a
         // complete tree. Being a link is then the one thing wrong.
         fs::rename(s / top, root_ / "elsewhere");
         fs::create_directory_symlink(root_ / "elsewhere", s / top);
       }},
  };
  for (const auto& c : cases) {
    auto staging = makeStaging(prefix_);
    ASSERT_TRUE(staging) << staging.error().message;
    EXPECT_TRUE(isStagingBeside(*staging, prefix_));
    makeTree(*staging / top, "new");
    c.spoil(*staging);
    auto tree = checkUnpacked(*staging, top);
    // The expectation hangs on this text: rename the first case in the table alone and its sound
    // tree would be expected to fail.
    if (std::string(c.what) == "nothing spoilt") {
      ASSERT_TRUE(tree) << tree.error().message;
      EXPECT_EQ(*tree, *staging / top);
    } else {
      EXPECT_FALSE(tree) << c.what;
    }
    // An ASSERT that fails skips this clean-up, but the staging folder lies beside the
    // installation, inside root_, and TearDown removes that.
    fs::remove_all(*staging);
    fs::remove_all(root_ / "elsewhere");
  }
}

TEST_F(ArchiveInstallTest, TheSwapKeepsThePathAndPutsTheOldTreeInTheStagingFolder) {
  auto staging = makeStaging(prefix_);
  ASSERT_TRUE(staging);
  makeTree(*staging / "top", "new");
  ASSERT_TRUE(flush(*staging));
  // Both trees survive the exchange, each at the other's path. That is why the same call with the
  // same arguments undoes it further down.
  ASSERT_TRUE(exchange(prefix_, *staging / "top"));
  EXPECT_EQ(read(prefix_ / "bin/kesh-volume"), "new");
  EXPECT_EQ(read(*staging / "top/bin/kesh-volume"), "old");
  // And back, as an undone install does.
  ASSERT_TRUE(exchange(prefix_, *staging / "top"));
  EXPECT_EQ(read(prefix_ / "bin/kesh-volume"), "old");
  EXPECT_FALSE(exchange(prefix_, root_ / "missing")) << "both sides must exist";
  EXPECT_EQ(read(prefix_ / "bin/kesh-volume"), "old");
}

TEST_F(ArchiveInstallTest, LeftoversGoButNothingElseBesideTheInstallation) {
  MapDefaults defaults;
  const fs::path apps = prefix_.parent_path();
  // Two staging folders for one installation: the first is also named in the defaults, the second
  // can be found by its place and name alone.
  auto recorded = makeStaging(prefix_);
  auto stale = makeStaging(prefix_);
  ASSERT_TRUE(recorded && stale);
  // Filled, so removing it has to take a whole tree and not just an empty folder.
  makeTree(*recorded / "top", "old");
  defaults.texts[std::string(kPreviousTreeKey)] = recorded->string();
  fs::create_directories(apps / "KeshVolume-0.2.7-linux-x86_64");   // the user's own copy
  fs::create_directories(apps / ".kesh-volume-update-");            // the prefix alone
  fs::create_directories(root_ / ".kesh-volume-update-elsewhere");  // not beside it
  // The link leads to root_, which holds the installation, so following it while deleting would
  // take everything the test made.
  fs::create_directory_symlink(root_, apps / ".kesh-volume-update-link");

  // Three are the recorded folder, the stale one and the link. The recorded folder also lies
  // beside the installation, yet it counts once.
  EXPECT_EQ(removeLeftovers(defaults, prefix_), 3);
  EXPECT_FALSE(fs::exists(*recorded));
  EXPECT_FALSE(fs::exists(*stale));
  // symlink_status looks at the link itself. Plain exists would follow it and call a link with a
  // vanished target absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(apps / ".kesh-volume-update-link")));
  EXPECT_TRUE(fs::exists(root_ / "Apps Folder")) << "a link is removed, never followed";
  EXPECT_TRUE(fs::exists(apps / "KeshVolume-0.2.7-linux-x86_64"));
  EXPECT_TRUE(fs::exists(apps / ".kesh-volume-update-"));
  EXPECT_TRUE(fs::exists(root_ / ".kesh-volume-update-elsewhere"));
  EXPECT_TRUE(fs::exists(prefix_ / "bin/kesh-volume"));
  EXPECT_FALSE(defaults.readText(kPreviousTreeKey));

  // A recorded path that is not a staging folder beside the installation is
  // forgotten, never removed.
  defaults.texts[std::string(kPreviousTreeKey)] =
      (root_ / ".kesh-volume-update-elsewhere").string();
  // The first pass left nothing to find beside the installation, so a count of 1 here could come
  // only from the recorded path, whose name fits but whose parent is root_.
  EXPECT_EQ(removeLeftovers(defaults, prefix_), 0);
  EXPECT_TRUE(fs::exists(root_ / ".kesh-volume-update-elsewhere"));
  EXPECT_FALSE(defaults.readText(kPreviousTreeKey));
}

}  // namespace
}  // namespace kesh
