// The desktop files of an unpacked archive, on an in-memory file store and a
// small stand-in for the key-file format: what a start writes, that a second
// start writes nothing, that a move or a new version rewrites only what
// changed, that nothing of someone else's is ever written over or removed, and
// that one failure leaves the other files to go on.
#include "login/desktop_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace kesh {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// One map holds both sides: the installations' own files, which the tests put there directly, and
// the targets below the data home. Failures are arranged by adding a path to one of the sets.
class FakeStore final : public DesktopFileStore {
 public:
  std::map<fs::path, std::string> files;
  // Each set blocks one operation only, so a file that cannot be read may still be written or
  // removed as far as the store is concerned.
  std::set<fs::path> unreadable, unwritable, unremovable;
  // Counts successful writes only; files a test places in the map directly do not count.
  int writes = 0;

  // Three outcomes are kept apart: an error for an unreadable path, an empty optional for a file
  // that is not there, and otherwise the bytes. Unreadable is checked first, so it holds even for
  // a path with no file.
  Expected<std::optional<std::string>, DesktopFilesError> read(
      const fs::path& file) const override {
    if (unreadable.count(file))
      return unexpected(DesktopFilesError{file.string() + ": unreadable"});
    auto it = files.find(file);
    if (it == files.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Expected<void, DesktopFilesError> write(const fs::path& file, std::string_view bytes) override {
    if (unwritable.count(file)) return unexpected(DesktopFilesError{file.string() + ": full"});
    ++writes;
    files[file] = std::string(bytes);
    return {};
  }
  Expected<void, DesktopFilesError> remove(const fs::path& file) override {
    if (unremovable.count(file)) return unexpected(DesktopFilesError{file.string() + ": busy"});
    // Erasing a path that is not in the map does nothing and still counts as success.
    files.erase(file);
    return {};
  }
};

// Groups and key=value lines, no escapes: enough of the format for the logic,
// which never depends on more than finding and setting values.
class FakeKeyFileText final : public KeyFileText {
 public:
  // Gives the first match within the group. Text that does not parse gives the same empty result
  // as a missing key, so callers cannot tell the two apart here.
  std::optional<std::string> value(std::string_view text, std::string_view group,
                                   std::string_view key) const override {
    auto lines = parse(text);
    if (!lines) return std::nullopt;
    std::string current;
    for (const auto& line : *lines) {
      if (line.starts_with('[')) {
        // Drops the two brackets: "[Desktop Entry]" becomes "Desktop Entry".
        current = line.substr(1, line.size() - 2);
      } else if (current == group && line.starts_with(std::string(key) + "=")) {
        // The "=" is part of the match, so a longer key with the same beginning is not taken. For
        // "Exec=k" the value starts at 4 + 1 = 5, which gives "k".
        return line.substr(key.size() + 1);
      }
    }
    return std::nullopt;
  }

  // Sets the values line by line and leaves the other entries in their order. Blank lines and
  // comments are lost, because parse() drops them. Empty text parses to no lines, so the result is
  // then just the group and its values.
  Expected<std::string, DesktopFilesError> withValues(
      std::string_view text, std::string_view group,
      const std::vector<std::pair<std::string, std::string>>& values) const override {
    auto lines = parse(text);
    if (!lines) return unexpected(DesktopFilesError{"not a key file"});
    const std::string header = "[" + std::string(group) + "]";
    if (std::find(lines->begin(), lines->end(), header) == lines->end()) lines->push_back(header);
    for (const auto& [key, value] : values) {
      // Looked up again for each key, because the insert below may move the vector's storage and
      // invalidate earlier iterators. The header is certain to be found, as it was added above if
      // missing.
      auto at = std::find(lines->begin(), lines->end(), header) + 1;
      bool set = false;
      // Stops at the next header, so a key of the same name in a later group is left alone.
      for (; at != lines->end() && !at->starts_with('['); ++at) {
        if (at->starts_with(key + "=")) {
          *at = key + "=" + value;
          set = true;
          break;
        }
      }
      // Without a match, the iterator stands at the next header or at the end, so the new line
      // closes this group and new keys keep the order they were given in.
      if (!set) lines->insert(at, key + "=" + value);
    }
    std::string out;
    for (const auto& line : *lines) out += line + "\n";
    return out;
  }

 private:
  // Returns the lines that matter, or nothing if one of them is neither a header nor a key=value
  // line inside a group. "just some text" fails this way; empty text does not, and gives an empty
  // list.
  static std::optional<std::vector<std::string>> parse(std::string_view text) {
    std::vector<std::string> lines;
    std::istringstream in{std::string(text)};
    bool inGroup = false;
    for (std::string line; std::getline(in, line);) {
      // Skipped before the group check, so comments may stand ahead of the first header.
      if (line.empty() || line.starts_with('#')) continue;
      if (line.starts_with('[') && line.ends_with(']')) {
        inGroup = true;
      } else if (!inGroup || line.find('=') == std::string::npos) {
        return std::nullopt;
      }
      lines.push_back(line);
    }
    return lines;
  }
};

const fs::path kDataHome = "/home/u/.local/share";
// Both prefixes contain spaces, so each expected Exec line also shows whether the path was quoted.
const fs::path kPrefixA = "/home/u/opt/Kesh Volume";
const fs::path kPrefixB = "/home/u/Apps/Kesh Volume 2";
// Exec names the bare program and there is no TryExec, so the tests can see the first replaced and
// the second not invented.
const std::string kEntry =
    "[Desktop Entry]\nType=Application\nName=柯什音量\nExec=kesh-volume\n"
    "Icon=com.quorbel.keshvolume\n";
const char* const kIcons[] = {
    "scalable/apps/com.quorbel.keshvolume.svg",
    "scalable/status/kesh-volume-muted-symbolic.svg",
    "scalable/status/kesh-volume-low-symbolic.svg",
    "scalable/status/kesh-volume-medium-symbolic.svg",
    "scalable/status/kesh-volume-high-symbolic.svg",
};
const fs::path kEntryFile = kDataHome / "applications/com.quorbel.keshvolume.desktop";
const fs::path kServiceFile = kDataHome / "dbus-1/services/com.quorbel.keshvolume.service";
fs::path iconFile(const char* icon) { return kDataHome / "icons/hicolor" / icon; }

// The declaration has a line of its own because the icon mark is expected directly after it.
std::string svg(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg>" + body + "</svg>\n";
}

// Holds two complete installations, A and B, and an empty data home. The store is the only thing
// that lasts between calls, so a test plays several program starts by calling files() again.
class DesktopFilesTest : public ::testing::Test {
 protected:
  // Tests that loop over cases replace the store and then call this again, since a new FakeStore
  // has no installations in it.
  void SetUp() override {
    install(kPrefixA);
    install(kPrefixB);
  }

  // Replaces whatever the prefix had. Each icon's body is its own name, so a mix-up between icons
  // would show, while the same icon is identical under A and B.
  void install(const fs::path& prefix, const std::string& entry = kEntry) {
    store_.files[prefix / "share/applications/com.quorbel.keshvolume.desktop"] = entry;
    for (const char* icon : kIcons) store_.files[prefix / "share/icons/hicolor" / icon] = svg(icon);
  }

  // Builds a new object on each call, as a new start of the program would, over the same store and
  // data home.
  DesktopFiles files(const fs::path& prefix,
                     Installation::Kind kind = Installation::Kind::archive) {
    return DesktopFiles(Installation{prefix, kind}, kDataHome, store_, text_);
  }
  // Looks in the map itself and not through read(), so it also shows what is at a path marked
  // unreadable.
  std::string at(const fs::path& file) const {
    auto it = store_.files.find(file);
    return it == store_.files.end() ? "<absent>" : it->second;
  }
  // A missing file gives "<absent>" as well: at() returns that word, which is no key file, and so
  // no value is found in it.
  std::string value(const fs::path& file, const char* group, const char* key) const {
    return text_.value(at(file), group, key).value_or("<absent>");
  }
  // The targets lie below the data home, so this list also serves for runs under another prefix or
  // kind.
  Paths all() { return files(kPrefixA).files(); }

  FakeStore store_;
  FakeKeyFileText text_;
};

TEST_F(DesktopFilesTest, AStartWritesEachFileNamingThisInstallation) {
  const auto outcome = files(kPrefixA).update();
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front().message;
  EXPECT_TRUE(outcome.foreign.empty());
  // Icons first, the entry last, so the entry never shows without its icon.
  Paths expected;
  for (const char* icon : kIcons) expected.push_back(iconFile(icon));
  expected.push_back(kServiceFile);
  expected.push_back(kEntryFile);
  // Compares the order too, not just which files were written.
  EXPECT_EQ(outcome.changed, expected);
  EXPECT_EQ(all(), expected);

  // The packaged entry, with the program by its absolute path, quoted by
  // the Desktop Entry rules, and the mark.
  EXPECT_EQ(value(kEntryFile, "Desktop Entry", "Exec"),
            "\"/home/u/opt/Kesh Volume/bin/kesh-volume\"");
  EXPECT_EQ(value(kEntryFile, "Desktop Entry", "X-KeshVolume-Installation"), kPrefixA.string());
  EXPECT_EQ(value(kEntryFile, "Desktop Entry", "Name"), "柯什音量");
  EXPECT_EQ(value(kEntryFile, "Desktop Entry", "Icon"), "com.quorbel.keshvolume");
  // The packaged entry has no TryExec, and none may be added.
  EXPECT_EQ(value(kEntryFile, "Desktop Entry", "TryExec"), "<absent>");

  // The bus starts the program quietly, by the path quoted as it splits it.
  EXPECT_EQ(value(kServiceFile, "D-BUS Service", "Name"), "com.quorbel.keshvolume");
  EXPECT_EQ(value(kServiceFile, "D-BUS Service", "Exec"),
            "'/home/u/opt/Kesh Volume/bin/kesh-volume' --login");
  EXPECT_EQ(value(kServiceFile, "D-BUS Service", "X-KeshVolume-Installation"), kPrefixA.string());

  // Each icon as the installation has it, marked after the XML declaration.
  for (const char* icon : kIcons) {
    SCOPED_TRACE(icon);
    EXPECT_EQ(at(iconFile(icon)), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
                                      std::string(DesktopFiles::kIconMarker) + "\n<svg>" + icon +
                                      "</svg>\n");
  }
}

// Only the program word of Exec is replaced. It may be an absolute path, here
// /usr/bin/kesh-volume, and what follows it, "--preview %U", must come through unchanged.
TEST_F(DesktopFilesTest, TheEntryKeepsExecArgumentsAndRewritesTryExec) {
  install(kPrefixA,
          "[Desktop Entry]\nType=Application\nName=K\nTryExec=kesh-volume\n"
          "Exec=/usr/bin/kesh-volume --preview %U\n");
  ASSERT_TRUE(files(kPrefixA).update().errors.empty());
  EXPECT_EQ(value(kEntryFile, "Desktop Entry", "Exec"),
            "\"/home/u/opt/Kesh Volume/bin/kesh-volume\" --preview %U");
  // TryExec is a plain path: no quotes.
  EXPECT_EQ(value(kEntryFile, "Desktop Entry", "TryExec"),
            "/home/u/opt/Kesh Volume/bin/kesh-volume");
}

TEST_F(DesktopFilesTest, ASecondStartWritesNothing) {
  ASSERT_TRUE(files(kPrefixA).update().errors.empty());
  const int writes = store_.writes;
  const auto again = files(kPrefixA).update();
  EXPECT_TRUE(again.changed.empty());
  EXPECT_TRUE(again.errors.empty());
  // An empty changed list shows only what was reported; the counter shows that the store was not
  // written to either.
  EXPECT_EQ(store_.writes, writes);
}

TEST_F(DesktopFilesTest, AMoveOrANewVersionRewritesWhatChanged) {
  ASSERT_TRUE(files(kPrefixA).update().errors.empty());
  // The installation now runs from elsewhere, and its application icon is new.
  store_.files[kPrefixB / "share/icons/hicolor" / kIcons[0]] = svg("new");
  const auto outcome = files(kPrefixB).update();
  EXPECT_TRUE(outcome.errors.empty());
  // Three of the seven files: the service and the entry name the prefix, and one icon differs. The
  // other four icons have the same bytes under A and B and are left as they are.
  EXPECT_EQ(outcome.changed, (Paths{iconFile(kIcons[0]), kServiceFile, kEntryFile}));
  EXPECT_EQ(value(kEntryFile, "Desktop Entry", "Exec"),
            "\"/home/u/Apps/Kesh Volume 2/bin/kesh-volume\"");
  EXPECT_EQ(value(kEntryFile, "Desktop Entry", "X-KeshVolume-Installation"), kPrefixB.string());
  EXPECT_EQ(value(kServiceFile, "D-BUS Service", "Exec"),
            "'/home/u/Apps/Kesh Volume 2/bin/kesh-volume' --login");
  EXPECT_NE(at(iconFile(kIcons[0])).find("<svg>new</svg>"), std::string::npos);
}

// A file counts as the program's own only if it carries the right mark in the right place: the key
// in the entry's or the service's own group, or the icon mark in an icon. Anything else is
// reported as foreign and keeps its bytes.
TEST_F(DesktopFilesTest, NeverWritesOverAFileItDidNotWrite) {
  struct Case {
    const char* what;
    fs::path file;
    std::string bytes;
  };
  const Case cases[] = {
      {"a system package's entry", kEntryFile,
       "[Desktop Entry]\nType=Application\nName=K\nExec=/usr/bin/kesh-volume\n"},
      {"a system package's service file", kServiceFile,
       "[D-BUS Service]\nName=com.quorbel.keshvolume\nExec=/usr/bin/kesh-volume --login\n"},
      {"the mark in a group of its own", kEntryFile,
       "[Desktop Entry]\nType=Application\nName=K\nExec=k\n[Other]\n"
       "X-KeshVolume-Installation=/home/u/opt/Kesh Volume\n"},
      {"the entry's mark in a service file", kServiceFile,
       "[Desktop Entry]\nX-KeshVolume-Installation=/x\n"},
      {"a file that is no key file", kEntryFile, "just some text\n"},
      {"an icon of the user's own", iconFile(kIcons[0]), svg("mine")},
      {"a key file's mark in an icon", iconFile(kIcons[4]),
       svg("X-KeshVolume-Installation=/home/u/opt/Kesh Volume")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_ = FakeStore();
    SetUp();
    store_.files[c.file] = c.bytes;
    const auto update = files(kPrefixA).update();
    EXPECT_TRUE(update.errors.empty());
    EXPECT_EQ(update.foreign, Paths{c.file});
    // The foreign file holds up nothing else: six of the seven are written.
    EXPECT_EQ(update.changed.size(), all().size() - 1);
    EXPECT_EQ(at(c.file), c.bytes);
    // Nor removed.
    const auto removal = files(kPrefixB).remove();
    // The removal runs from B although the marks name A. The other six files still go, so the
    // mark's presence decides and not the prefix it holds.
    EXPECT_EQ(removal.foreign, Paths{c.file});
    EXPECT_EQ(removal.changed.size(), all().size() - 1);
    EXPECT_EQ(at(c.file), c.bytes);
  }
}

// The same complete installation that an archive start would write from; only the kind differs.
TEST_F(DesktopFilesTest, OnlyAnArchiveWritesAnything) {
  for (auto kind : {Installation::Kind::system, Installation::Kind::buildTree}) {
    const auto outcome = files(kPrefixA, kind).update();
    EXPECT_TRUE(outcome.changed.empty() && outcome.foreign.empty() && outcome.errors.empty());
    EXPECT_EQ(store_.writes, 0);
  }
}

TEST_F(DesktopFilesTest, RemovingTakesEveryMarkedFileWhoeverRuns) {
  ASSERT_TRUE(files(kPrefixA).update().errors.empty());
  // A package's program removes what the archive at another prefix wrote.
  const auto outcome = files("/usr", Installation::Kind::system).remove();
  EXPECT_TRUE(outcome.errors.empty());
  // Removed files are reported in the same order as files() lists them.
  EXPECT_EQ(outcome.changed, all());
  for (const auto& file : all()) EXPECT_EQ(at(file), "<absent>") << file;
  // Nothing left: a second removal finds nothing and is no failure.
  const auto again = files("/usr", Installation::Kind::system).remove();
  EXPECT_TRUE(again.changed.empty() && again.foreign.empty() && again.errors.empty());
  // The installation's own files are not touched.
  EXPECT_EQ(at(kPrefixA / "share/applications/com.quorbel.keshvolume.desktop"), kEntry);
}

TEST_F(DesktopFilesTest, AFolderWithoutThePackagedEntryIsNoInstallation) {
  // A program run from such a folder (a benchmark in the build folder, one
  // copied out of its archive) gets no service file naming it, and that is
  // no failure.
  store_.files.erase(kPrefixA / "share/applications/com.quorbel.keshvolume.desktop");
  // The icons are still under the prefix, yet they are not written either: without the packaged
  // entry the whole update is skipped.
  const auto outcome = files(kPrefixA).update();
  EXPECT_TRUE(outcome.changed.empty() && outcome.foreign.empty() && outcome.errors.empty());
  EXPECT_EQ(store_.writes, 0);
}

// Unlike an entry that is not there, one that is there but cannot be read or used is an error.
TEST_F(DesktopFilesTest, AnEntryThatCannotBeRewrittenFailsAndNothingIsWritten) {
  const fs::path source = kPrefixA / "share/applications/com.quorbel.keshvolume.desktop";
  struct Case {
    const char* what;
    std::optional<std::string> entry;  // none: unreadable
  };
  const Case cases[] = {
      {"the packaged entry cannot be read", std::nullopt},
      {"the packaged entry starts another program",
       "[Desktop Entry]\nType=Application\nName=K\nExec=other\n"},
      {"the packaged entry has no Exec", "[Desktop Entry]\nType=Application\nName=K\n"},
      {"the packaged entry is no key file", "garbage\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_ = FakeStore();
    SetUp();
    if (c.entry)
      store_.files[source] = *c.entry;
    else
      store_.unreadable.insert(source);
    const auto outcome = files(kPrefixA).update();
    ASSERT_EQ(outcome.errors.size(), 1u);
    // The message must name the packaged entry, which is the cause, and not the target in the data
    // home.
    EXPECT_NE(outcome.errors[0].message.find(source.string()), std::string::npos)
        << outcome.errors[0].message;
    EXPECT_TRUE(outcome.changed.empty());
    // Icons come first in the writing order, so zero writes means the entry has to be found usable
    // before the first icon is written.
    EXPECT_EQ(store_.writes, 0);
  }
}

TEST_F(DesktopFilesTest, AFailureNamesItsFileAndTheOthersGoOn) {
  struct Case {
    const char* what;
    // Runs after SetUp(), so it can take away or block files of a complete installation.
    std::function<void(FakeStore&)> arrange;
    fs::path notWritten;
    // For the missing icon this is just the relative name, which leaves open which folder the
    // message gives; the other cases want the full target path.
    std::string inMessage;
  };
  const Case cases[] = {
      {"an icon of the installation is missing",
       [](FakeStore& store) { store.files.erase(kPrefixA / "share/icons/hicolor" / kIcons[2]); },
       iconFile(kIcons[2]), kIcons[2]},
      {"what is at a target cannot be read",
       [](FakeStore& store) { store.unreadable.insert(kServiceFile); }, kServiceFile,
       kServiceFile.string()},
      {"a target cannot be written",
       [](FakeStore& store) { store.unwritable.insert(iconFile(kIcons[1])); }, iconFile(kIcons[1]),
       iconFile(kIcons[1]).string()},
      {"the entry cannot be written", [](FakeStore& store) { store.unwritable.insert(kEntryFile); },
       kEntryFile, kEntryFile.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_ = FakeStore();
    SetUp();
    c.arrange(store_);
    const auto outcome = files(kPrefixA).update();
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_NE(outcome.errors[0].message.find(c.inMessage), std::string::npos)
        << outcome.errors[0].message;
    // This includes the target that could not be read: when it is unknown whose file is there,
    // nothing is written to it.
    EXPECT_EQ(at(c.notWritten), "<absent>");
    EXPECT_EQ(outcome.changed.size(), all().size() - 1);
  }
}

// Two different failures in one run: the service file is read but cannot be removed, and one icon
// cannot be read, so its mark cannot be checked. Both are reported, and the other five of the
// seven files go.
TEST_F(DesktopFilesTest, ARemovalThatFailsIsReportedAndTheRestGoes) {
  ASSERT_TRUE(files(kPrefixA).update().errors.empty());
  store_.unremovable.insert(kServiceFile);
  store_.unreadable.insert(iconFile(kIcons[3]));
  const auto outcome = files(kPrefixA).remove();
  ASSERT_EQ(outcome.errors.size(), 2u);
  EXPECT_EQ(outcome.changed.size(), all().size() - 2);
  EXPECT_NE(at(kServiceFile), "<absent>");
  // The entry is last in the list, so its absence shows that the run went on past both failures.
  EXPECT_EQ(at(kEntryFile), "<absent>");
}

// Within single quotes every character is literal except the quote itself. That one is written by
// closing, adding an escaped quote and opening again: it's becomes 'it'\''s'. An empty argument
// becomes '' so that it still counts as an argument when the line is split.
TEST(QuoteBusExecArgument, LeavesEverythingLiteralInSingleQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/kesh/bin/kesh-volume", "'/opt/kesh/bin/kesh-volume'"},
      {"/home/u/Kesh Volume/bin/kesh-volume", "'/home/u/Kesh Volume/bin/kesh-volume'"},
      {"/home/u/it's/kesh-volume", "'/home/u/it'\\''s/kesh-volume'"},
      {"/a\"b$c`d\\e#f%g", "'/a\"b$c`d\\e#f%g'"},
      {"", "''"},
  };
  for (const auto& [argument, quoted] : cases) EXPECT_EQ(quoteBusExecArgument(argument), quoted);
}

}  // namespace
}  // namespace kesh
