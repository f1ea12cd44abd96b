// The bundle check on real folders, with the GLib desktop-entry reader the
// launcher uses: each row builds a prefix and says what the check finds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "launcher/bundle.h"
#include "launcher/glib_desktop_entry.h"

namespace kesh::launcher {
namespace {

namespace fs = std::filesystem;

const std::string kShippedEntry = KESH_SOURCE_DIR "/data/com.quorbel.keshvolume.desktop";
const std::string kMinimalEntry =
    "[Desktop Entry]\nType=Application\nName=Kesh Volume\nExec=kesh-volume\n";
// Mode 0744: all bits for the owner, read for group and others.
constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
// Mode 0600, with no execute bit for anyone.
constexpr auto kNotExecutable = fs::perms::owner_read | fs::perms::owner_write;

// A scratch prefix that exists as long as the object does. Paths given to write() are relative to
// its root.
class TempPrefix {
 public:
  TempPrefix() {
    // mkdtemp replaces the six X's in place, so it needs a writable buffer rather than a literal.
    std::string pattern = (fs::temp_directory_path() / "kesh-prefix-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
  }
  ~TempPrefix() {
    // The overload with an error code reports failure without throwing, as a destructor should.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // anything reads it.
    std::ofstream(root_ / relative) << text;
  }
  fs::path entry() const { return "share/applications/com.quorbel.keshvolume.desktop"; }
  fs::path program() const { return "bin/kesh-volume"; }

 private:
  fs::path root_;
};

// A file that cannot be opened gives an empty string, so callers have to check for that.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LauncherBundle, FindsTheProgramOnlyInACompletePrefix) {
  struct Case {
    const char* what;
    // No value and an empty string differ: the first writes no file and expects noEntry, the
    // second writes an empty file and expects invalidEntry.
    std::optional<std::string> entry;      // none: no entry file
    std::optional<fs::perms> program;      // none: no bin/kesh-volume
    std::optional<BundleFault> fault;      // none: the program is found
    const char* otherEntryName = nullptr;  // an entry under another id
    bool programIsFolder = false;
  };
  const std::string shipped = fileText(kShippedEntry);
  // Stops here if the shipped entry could not be read; otherwise its rows would run with an empty
  // entry and fail with a misleading fault.
  ASSERT_FALSE(shipped.empty()) << kShippedEntry;
  const Case cases[] = {
      {"complete, with the shipped entry", shipped, kExecutable, std::nullopt},
      {"complete, with a minimal entry", kMinimalEntry, kExecutable, std::nullopt},
      {"empty prefix", std::nullopt, std::nullopt, BundleFault::noEntry},
      {"program without entry", std::nullopt, kExecutable, BundleFault::noEntry},
      {"another application's entry", std::nullopt, kExecutable, BundleFault::noEntry,
       "org.example.Other.desktop"},
      {"not a key file", "this is no desktop entry\n", kExecutable, BundleFault::invalidEntry},
      {"empty entry", "", kExecutable, BundleFault::invalidEntry},
      {"another group first", "[Other]\nA=b\n" + kMinimalEntry, kExecutable,
       BundleFault::invalidEntry},
      {"a link, not an application",
       "[Desktop Entry]\nType=Link\nName=Kesh Volume\nURL=https://example.org/\n", kExecutable,
       BundleFault::invalidEntry},
      {"no name", "[Desktop Entry]\nType=Application\nExec=kesh-volume\n", kExecutable,
       BundleFault::invalidEntry},
      {"no Exec", "[Desktop Entry]\nType=Application\nName=Kesh Volume\n", kExecutable,
       BundleFault::invalidEntry},
      {"an Exec that is no command line",
       "[Desktop Entry]\nType=Application\nName=Kesh Volume\nExec=kesh-volume \"--login\n",
       kExecutable, BundleFault::invalidEntry},
      {"deleted (Hidden)", kMinimalEntry + "Hidden=true\n", kExecutable, BundleFault::invalidEntry},
      {"entry without the program", shipped, std::nullopt, BundleFault::noProgram},
      {"program not executable", shipped, kNotExecutable, BundleFault::programNotExecutable},
      {"program is a folder", shipped, std::nullopt, BundleFault::noProgram, nullptr, true},
  };
  for (const Case& c : cases) {
    // A new prefix for each row, so nothing from one row can satisfy the next.
    TempPrefix prefix;
    if (c.entry) prefix.write(prefix.entry(), *c.entry);
    // Writes the valid shipped text under the other name, so the file name is the only thing wrong
    // with it.
    if (c.otherEntryName) prefix.write(fs::path("share/applications") / c.otherEntryName, shipped);
    if (c.program) {
      prefix.write(prefix.program(), "#!/bin/sh\n");
      // Set after writing, because a newly created file gets its mode from the umask. This
      // replaces the permission bits with exactly those of the row.
      fs::permissions(prefix.root() / prefix.program(), *c.program);
    }
    // Folders usually carry execute bits too, so this row fails if the check looks at the
    // permissions alone.
    if (c.programIsFolder) fs::create_directories(prefix.root() / prefix.program());

    const auto found = findProgram(prefix.root(), GlibDesktopEntryReader());
    if (c.fault) {
      // Asserted rather than expected, since error() may only be read when there is no value.
      ASSERT_FALSE(found.has_value()) << c.what;
      EXPECT_EQ(found.error(), *c.fault) << c.what;
    } else {
      // The message is built only when the assertion fails, which is when there is an error to
      // read.
      ASSERT_TRUE(found.has_value()) << c.what << ": fault " << static_cast<int>(found.error());
      EXPECT_EQ(*found, prefix.root() / "bin" / "kesh-volume") << c.what;
    }
  }
}

}  // namespace
}  // namespace kesh::launcher
