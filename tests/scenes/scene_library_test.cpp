// The scene library on real temporary folders.
#include "scenes/scene_library.h"
#include "scenes/scene_order.h"

#include "scene_test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <regex>

namespace kesh {
namespace {

using testing::namesIn;
using testing::readBytes;
using testing::TemporaryFolder;
using testing::writeBytes;

// A well-formed lower-case UUID. Tests that need several scenes replace its first digit.
const std::string kUuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
// 8,388,608 bytes, the largest file that is still accepted.
constexpr std::size_t kLimit = 8u * 1024u * 1024u;

// Builds a file name of scene form, which is also the scene's id: the UUID, a hyphen, the title
// and ".html".
std::string sceneName(const std::string& title) { return kUuid + "-" + title + ".html"; }

// A SceneError holds either the library's own error or a system error; a system error gives false
// here instead of throwing.
bool isError(const SceneError& error, SceneFileError expected) {
  const auto* own = std::get_if<SceneFileError>(&error);
  return own != nullptr && *own == expected;
}
// Returns 0 for the library's own errors. No errno value is 0, so comparing the result with an
// errno constant also checks which kind of error it is.
int systemCode(const SceneError& error) {
  const auto* system = std::get_if<SystemError>(&error);
  return system == nullptr ? 0 : system->code;
}

// Constructing the library does not create the folder, and several tests check that reading leaves
// it absent. `temp_` comes first because the path of `folder_` is built from it.
class SceneLibraryTest : public ::testing::Test {
 protected:
  TemporaryFolder temp_;
  std::filesystem::path folder_ = temp_.path() / "KeshVolume" / "Scenes";
  SceneLibrary library_{folder_};
};

TEST(SceneFileErrorTest, DescriptionsAreTheFixedTexts) {
  EXPECT_EQ(description(SceneFileError::missing), "找不到这个导入场景。");
  EXPECT_EQ(description(SceneFileError::tooLarge), "场景 HTML 需小于或等于 8 MB。");
  EXPECT_EQ(description(SceneFileError::encoding), "请将场景保存为 UTF-8 编码的 HTML。");
  EXPECT_EQ(description(SceneFileError::empty), "场景 HTML 为空。");
  EXPECT_EQ(description(SceneError(SceneFileError::empty)), "场景 HTML 为空。");
  // A system error is shown as its path followed by the system's own text for the code.
  EXPECT_EQ(description(SceneError(systemError(ENOENT, "/x"))), "/x: No such file or directory");
}

TEST(SceneLibraryDefaultsTest, DefaultFolderFollowsXdgDataHome) {
  EXPECT_EQ(SceneLibrary::defaultDirectory("/data", "/home/u"), "/data/KeshVolume/Scenes");
  // A null pointer stands for an unset variable. Like the empty and the relative value, it must
  // lead to the default below the home folder.
  for (const char* ignored : {static_cast<const char*>(nullptr), "", "relative/data"}) {
    EXPECT_EQ(SceneLibrary::defaultDirectory(ignored, "/home/u"),
              "/home/u/.local/share/KeshVolume/Scenes");
  }
  EXPECT_EQ(SceneLibrary().directory(), SceneLibrary::defaultDirectory());
  EXPECT_EQ(SceneLibrary::room(), (SceneEntry{"room", "柯什房间"}));
  EXPECT_EQ(SceneLibrary::village(), (SceneEntry{"village", "雾溪村"}));
}

// One file content and its outcome. When `html` is set, loading must succeed with exactly that
// text and `error` is ignored; otherwise loading must be refused with `error`.
struct ContentCase {
  const char* what;
  std::string bytes;
  std::optional<std::string> html;                 // the loaded text, or
  SceneFileError error = SceneFileError::missing;  // the refusal
};

// Deriving from the fixture gives each case its own empty folder.
class SceneContentTest : public SceneLibraryTest,
                         public ::testing::WithParamInterface<ContentCase> {};

TEST_P(SceneContentTest, LoadsOrRefusesTheFile) {
  const ContentCase& c = GetParam();
  writeBytes(folder_ / sceneName("Case"), c.bytes);
  const auto loaded = library_.load(sceneName("Case"));
  if (c.html) {
    ASSERT_TRUE(loaded) << c.what << ": " << description(loaded.error());
    EXPECT_EQ(loaded->kind, "html");
    // Compared inside EXPECT_TRUE so that a failure prints only the case's name and not two texts
    // of up to 8 MiB.
    EXPECT_TRUE(loaded->html == c.html) << c.what;
  } else {
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_TRUE(isError(loaded.error(), c.error)) << c.what << ": " << description(loaded.error());
  }
}

// Starts with visible text so that the result is never blank, then pads with spaces to the exact
// size, leaving the size as the only thing under test.
std::string visibleOfSize(std::size_t size) {
  std::string text = "<p>hi</p>";
  text.resize(size, ' ');
  return text;
}

// The limit is inclusive: 8,388,608 bytes load and one more is refused. The oversized file of
// invalid bytes must give tooLarge, so size outranks encoding. A leading byte order mark is
// removed once and does not count as content, while white space around real text is kept. Strings
// with NUL bytes are given their length, as they would otherwise end at the first one.
INSTANTIATE_TEST_SUITE_P(
    Files, SceneContentTest,
    ::testing::Values(
        ContentCase{"exactly 8 MiB", visibleOfSize(kLimit), visibleOfSize(kLimit)},
        ContentCase{"8 MiB and one byte", visibleOfSize(kLimit + 1), std::nullopt,
                    SceneFileError::tooLarge},
        ContentCase{"far too large and not UTF-8", std::string(kLimit + 4096, '\xFF'), std::nullopt,
                    SceneFileError::tooLarge},
        ContentCase{"empty", "", std::nullopt, SceneFileError::empty},
        ContentCase{"mark, spaces, tabs, line breaks", "\xEF\xBB\xBF  \t\r\n \n", std::nullopt,
                    SceneFileError::empty},
        ContentCase{"other white space of the set", "\u3000\u2028\u2029\u00A0\u0085\v\f",
                    std::nullopt, SceneFileError::empty},
        ContentCase{"Latin-1", "<p>caf\xE9</p>", std::nullopt, SceneFileError::encoding},
        ContentCase{"encoded surrogate", "<p>\xED\xA0\x80</p>", std::nullopt,
                    SceneFileError::encoding},
        ContentCase{"mark removed, white space kept", "\xEF\xBB\xBF  <p>x</p>\n", "  <p>x</p>\n"},
        ContentCase{"only one mark removed", "\xEF\xBB\xBF\xEF\xBB\xBF<p>x</p>",
                    "\xEF\xBB\xBF<p>x</p>"},
        ContentCase{"a zero-width space is not blank", "\u200B", "\u200B"},
        ContentCase{"NUL bytes are text", std::string("a\0b", 3), std::string("a\0b", 3)}));

TEST_F(SceneLibraryTest, BuiltInScenesLoadWithoutTheFolder) {
  for (const char* id : {"room", "village"}) {
    const auto loaded = library_.load(id);
    ASSERT_TRUE(loaded);
    // For a built-in scene the id itself is the kind, and there is no HTML text.
    EXPECT_EQ(*loaded, (SceneContent{id, std::nullopt}));
  }
  EXPECT_FALSE(std::filesystem::exists(folder_));
}

TEST_F(SceneLibraryTest, LoadRefusesWhatIsNotAPlainSceneFile) {
  // Names outside the rule never reach the file system.
  writeBytes(temp_.path() / "KeshVolume" / sceneName("Outside"), "<p>x</p>");
  // The file outside really exists, so the refusals of the last two ids come from the form of the
  // name and not from a failed lookup. "Room" shows that the built-in ids are case-sensitive, and
  // "selected" is the library's own record, not a scene.
  for (std::string id : {std::string("Room"), std::string("selected"), "../" + sceneName("Outside"),
                         folder_.string() + "/" + sceneName("Outside")}) {
    const auto loaded = library_.load(id);
    ASSERT_FALSE(loaded) << id;
    EXPECT_TRUE(isError(loaded.error(), SceneFileError::missing)) << id;
  }
  EXPECT_FALSE(std::filesystem::exists(folder_));

  // A folder and a symbolic link of scene form are not regular files.
  std::filesystem::create_directories(folder_ / sceneName("Folder"));
  // The link's target is a readable file with content, so only the link itself can be the reason
  // for the refusal.
  std::filesystem::create_symlink(temp_.path() / "KeshVolume" / sceneName("Outside"),
                                  folder_ / sceneName("Link"));
  for (const char* title : {"Folder", "Link"}) {
    const auto loaded = library_.load(sceneName(title));
    ASSERT_FALSE(loaded) << title;
    EXPECT_TRUE(isError(loaded.error(), SceneFileError::missing)) << title;
  }

  // A well-formed name with nothing behind it is the system's error.
  const auto gone = library_.load(sceneName("Gone"));
  ASSERT_FALSE(gone);
  // Here the library's own `missing` is not used: the name passed the rule, and the file system
  // gave the answer.
  EXPECT_EQ(systemCode(gone.error()), ENOENT);
}

TEST_F(SceneLibraryTest, ImportedListsScenesOnlyInTitleOrder) {
  const std::vector<std::string> titles = {"Beta", "alpha", "Scene 10", "Scene 2"};
  for (std::size_t i = 0; i < titles.size(); ++i) {
    std::string id = sceneName(titles[i]);
    // Gives the files the first digits a to d, all valid in a UUID. Sorted by id they would come
    // out as Beta, alpha, Scene 10, Scene 2, so the expected order can only come from the titles.
    id[0] = static_cast<char>('a' + i);  // distinct UUIDs
    writeBytes(folder_ / id, "<p>x</p>");
  }
  writeBytes(folder_ / "selected", "room");
  // The leading dot breaks the scene form, which has to begin with the UUID.
  writeBytes(folder_ / ("." + sceneName("hidden")), "<p>x</p>");
  writeBytes(folder_ / "notes.html", "<p>x</p>");
  std::filesystem::create_directories(folder_ / "a folder");
  // A folder whose name has the full scene form, unlike "a folder" above.
  std::filesystem::create_directories(folder_ / sceneName("Scene 3 folder"));

  const auto listed = library_.imported();
  ASSERT_TRUE(listed) << description(listed.error());
  std::vector<std::string> order;
  for (const auto& entry : *listed) order.push_back(entry.title);
  // Item types are not examined: the folder of scene form is listed.
  EXPECT_EQ(order,
            (std::vector<std::string>{"alpha", "Beta", "Scene 2", "Scene 3 folder", "Scene 10"}));
}

TEST(SceneOrderTest, EqualTitlesOrderDeterministically) {
  std::vector<SceneEntry> entries = {{"1", "b"}, {"2", "A"}, {"3", "a"}, {"4", "B"}, {"5", "a"}};
  // Traced through: A and a tie for the collator, so the code point puts "2" (A) before "3" and
  // "5" (a). Those two are equal in every respect and keep their listing order. B then comes
  // before b in the same way, giving "4" and "1".
  sortByTitle(entries, "");
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  // Case-insensitive first, code points for collator ties, then listing order.
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "3", "5", "4", "1"}));

  std::vector<SceneEntry> accents = {{"1", "é"}, {"2", "e"}, {"3", "f"}};
  sortByTitle(accents, "fr_FR");
  // The accent separates é from e but does not move it past f: the order is e, é, f.
  EXPECT_EQ(accents[0].id, "2");  // accents count (secondary strength)
  EXPECT_EQ(accents[2].id, "3");
}

// Sets variables for one test and puts the previous values back.
class EnvironmentGuard {
 public:
  // The names are kept as pointers, so they must outlive the guard; string literals do. Each value
  // is copied at once, because a later setenv may invalidate what getenv returned.
  explicit EnvironmentGuard(std::vector<const char*> names) : names_(std::move(names)) {
    for (const char* name : names_) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  // Runs on every way out of the test, including a failed ASSERT, so the values set here do not
  // reach later tests. A variable that was unset is unset again, not left empty.
  ~EnvironmentGuard() {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(names_[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(names_[i]);
      }
    }
  }

 private:
  std::vector<const char*> names_;
  // Matches `names_` index by index; an empty optional means the variable was not set, which
  // differs from being set to "".
  std::vector<std::optional<std::string>> saved_;
};

TEST(SceneOrderTest, LocaleComesFromTheEnvironment) {
  EnvironmentGuard guard({"LC_ALL", "LC_COLLATE", "LANG"});
  struct Case {
    const char* lcAll;
    const char* lang;
    const char* locale;
  };
  // An empty LC_ALL counts as unset and LANG decides, with its encoding suffix cut off. A set
  // LC_ALL wins over LANG, even when it is "C", which gives the empty locale.
  for (const Case& c : {Case{"", "de_DE.UTF-8", "de_DE"}, Case{"zh_CN.UTF-8", "de_DE", "zh_CN"},
                        Case{"C", "de_DE", ""}, Case{"", "", ""}}) {
    ::setenv("LC_ALL", c.lcAll, 1);
    ::unsetenv("LC_COLLATE");
    ::setenv("LANG", c.lang, 1);
    EXPECT_EQ(collationLocaleFromEnvironment(), c.locale) << c.lcAll << " " << c.lang;
  }
}

TEST_F(SceneLibraryTest, ImportedOnAMissingFolderIsEmptyAndCreatesNothing) {
  const auto listed = library_.imported();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(std::filesystem::exists(folder_));
  // Without a stored choice the selection falls back to the built-in room, and asking for it must
  // not create the folder either.
  EXPECT_EQ(library_.selectedID(), "room");
  EXPECT_FALSE(std::filesystem::exists(folder_));

  // A file where the folder should be cannot be listed.
  writeBytes(folder_, "not a folder");
  // Only a folder that does not exist counts as empty; other failures to list it are reported.
  const auto failed = library_.imported();
  ASSERT_FALSE(failed);
  EXPECT_EQ(systemCode(failed.error()), ENOTDIR);
}

TEST_F(SceneLibraryTest, RememberStoresTheIdExactly) {
  EXPECT_EQ(library_.selectedID(), "room");
  ASSERT_TRUE(library_.remember("village"));
  EXPECT_EQ(library_.selectedID(), "village");
  EXPECT_EQ(readBytes(folder_ / "selected"), "village");

  // The leading space and the trailing newline must survive both ways, which shows that neither
  // writing nor reading trims the id.
  const std::string id = " " + sceneName("雾") + "\n";  // stored as given, untested
  ASSERT_TRUE(library_.remember(id));
  EXPECT_EQ(library_.selectedID(), id);
  EXPECT_EQ(readBytes(folder_ / "selected"), id);
  // The record is the only file left after several writes, so no temporary file stays behind.
  EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"selected"});

  // A record that is not valid UTF-8, and below one of 5000 bytes, is ignored and not reported:
  // the selection falls back to room.
  writeBytes(folder_ / "selected", "caf\xE9");
  EXPECT_EQ(library_.selectedID(), "room");
  writeBytes(folder_ / "selected", std::string(5000, 'a'));
  EXPECT_EQ(library_.selectedID(), "room");
}

TEST_F(SceneLibraryTest, AddCopiesTheValidatedTextUnderANewId) {
  // The spaces around the stem and the extension .htm are deliberate: the title must come out
  // trimmed, and the stored file must end in .html.
  const std::filesystem::path picked = temp_.path() / "picked" / " My Scene .htm";
  writeBytes(picked, "\xEF\xBB\xBF <p>hello</p>\n");

  const auto added = library_.add(picked);
  ASSERT_TRUE(added) << description(added.error());
  EXPECT_EQ(added->title, "My Scene");
  EXPECT_TRUE(std::regex_match(
      added->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
                            "-My Scene\\.html")))
      << added->id;
  // What is stored is the checked text, not the original bytes: the mark is gone, while the space
  // and the newline remain.
  EXPECT_EQ(readBytes(folder_ / added->id), " <p>hello</p>\n");
  // Reading the new id back must give the same entry, or the import would not appear in the list
  // under the title that was returned.
  EXPECT_EQ(SceneLibrary::entry(added->id), *added);

  // Importing the same file twice makes a second scene with the same title; only the UUID differs,
  // so nothing is overwritten.
  const auto again = library_.add(picked);
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, added->id);
  EXPECT_EQ(again->title, added->title);

  const auto listed = library_.imported();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  const auto loaded = library_.load(added->id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->html, " <p>hello</p>\n");
}

TEST_F(SceneLibraryTest, AddDerivesTheTitleFromTheFileName) {
  // The character takes three bytes in UTF-8, so the title has 210 bytes and the limit of 180
  // keeps 60 whole characters.
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += "场";
  // With the three-byte character appended this makes 182 bytes. A cut at 180 would split that
  // character, so it is dropped whole and 179 letters remain.
  const std::string letters(179, 'b');
  struct Case {
    std::string fileName;
    std::string title;
  };
  // Only the last extension is removed, blank names get the default title, and a byte that is not
  // UTF-8 is replaced by U+FFFD instead of causing a refusal.
  for (const Case& c :
       {Case{"   .html", "导入场景"}, Case{seventy + ".html", seventy.substr(0, 180)},
        Case{letters + "场.htm", letters}, Case{"a.tar.gz", "a.tar"},
        Case{"\u3000雾溪\t.html", "雾溪"}, Case{"scene", "scene"},
        Case{"caf\xE9.html", "caf\uFFFD"},
        // would fuse with the hyphen and never read back as a scene
        Case{"\u0301x.html", "导入场景"}}) {
    const std::filesystem::path picked = temp_.path() / "picked" / c.fileName;
    writeBytes(picked, "<p>x</p>");
    const auto added = library_.add(picked);
    ASSERT_TRUE(added) << c.fileName << ": " << description(added.error());
    EXPECT_EQ(added->title, c.title) << c.fileName;
    // Each derived title has to survive the way back from the file name, including the shortened
    // and the replaced ones.
    EXPECT_EQ(SceneLibrary::entry(added->id), *added) << c.fileName;
  }
}

// A scene's file name reaches the menu and the alerts as its title: what
// would break its line or reorder the text around it is dropped, whether the
// file was imported or put in the folder by hand.
TEST_F(SceneLibraryTest, TitlesLoseControlAndBidirectionalFormattingCharacters) {
  struct Case {
    const char* what;
    std::string title;  // in the file name
    std::string shown;
  };
  // The first rows lose characters, the last ones show what must stay: joiners, right-to-left
  // letters, combining marks and spaces. Of a terminal escape only the ESC character goes, and its
  // printable rest remains. A title with nothing left gets the default.
  const Case cases[] = {
      {"newline and right-to-left override", "Line1\nLine2__\u202eLMTH.exe",
       "Line1Line2__LMTH.exe"},
      {"carriage return and tab", "a\r\tb", "ab"},
      {"terminal escape", "\x1b[31mred\x1b[0m", "[31mred[0m"},
      {"DEL and a C1 control (CSI)", "a\x7f\u009bb", "ab"},
      {"next line (C1)", "a\u0085b", "ab"},
      {"line and paragraph separators", "a\u2028b\u2029c", "abc"},
      {"embedding and its pop", "\u202aa\u202cb", "ab"},
      {"left-to-right override", "\u202dab", "ab"},
      {"isolates", "\u2066a\u2067b\u2068c\u2069", "abc"},
      {"directional marks", "\u200ea\u200f\u061c", "a"},
      {"nothing left", "\n\u202e\x1b", "导入场景"},
      {"a joiner inside an emoji stays", "\U0001F469\u200D\U0001F4BB",
       "\U0001F469\u200D\U0001F4BB"},
      {"right-to-left letters stay", "\u0645\u0631\u062d\u0628\u0627",
       "\u0645\u0631\u062d\u0628\u0627"},
      {"a combining mark stays", "Cafe\u0301", "Cafe\u0301"},
      {"spaces stay", "a b", "a b"},
  };
  std::size_t n = 0;
  // The list comes back in title order, not in the order of the cases, so the expected titles are
  // looked up by id.
  std::map<std::string, std::string> shownFor;  // id -> title
  for (const Case& c : cases) {
    std::string id = sceneName(c.title);
    // The fifteen cases get the digits 0 to e. The remainder only keeps the index inside the
    // string if more cases are added.
    id[0] = "0123456789abcdef"[n++ % 16];  // distinct UUIDs
    writeBytes(folder_ / id, "<p>x</p>");
    shownFor[id] = c.shown;
    const auto entry = SceneLibrary::entry(id);
    ASSERT_TRUE(entry) << c.what;
    // Cleaning affects the title alone. The id has to stay the real file name, or the scene could
    // no longer be opened or removed.
    EXPECT_EQ(entry->id, id) << c.what << ": the file keeps its name";
    EXPECT_EQ(entry->title, c.shown) << c.what;
  }
  const auto listed = library_.imported();
  ASSERT_TRUE(listed) << description(listed.error());
  ASSERT_EQ(listed->size(), shownFor.size());
  // An id that was never written would look up as an empty title here, which no case expects, so
  // it fails as well.
  for (const SceneEntry& entry : *listed) EXPECT_EQ(entry.title, shownFor[entry.id]) << entry.id;

  // Imported, the file is stored under the clean title.
  const std::filesystem::path picked =
      temp_.path() / "picked" / "Line1\nLine2__\u202eLMTH.exe.html";
  writeBytes(picked, "<p>x</p>");
  const auto added = library_.add(picked);
  ASSERT_TRUE(added) << description(added.error());
  EXPECT_EQ(added->title, "Line1Line2__LMTH.exe");
  // Unlike a file put there by hand, an import carries the cleaned title in its file name too.
  EXPECT_TRUE(added->id.ends_with("-Line1Line2__LMTH.exe.html")) << added->id;
  EXPECT_EQ(SceneLibrary::entry(added->id), *added);
}

TEST_F(SceneLibraryTest, RefusedImportWritesNothing) {
  const std::filesystem::path picked = temp_.path() / "blank.html";
  writeBytes(picked, " \n");
  const auto added = library_.add(picked);
  ASSERT_FALSE(added);
  EXPECT_TRUE(isError(added.error(), SceneFileError::empty));
  // The content is checked before anything is created, so a refused import does not even leave an
  // empty folder.
  EXPECT_FALSE(std::filesystem::exists(folder_));

  const auto missing = library_.add(temp_.path() / "nothing.html");
  ASSERT_FALSE(missing);
  // A picked file that does not exist is the system's error, not the library's `missing`, which is
  // about scenes.
  EXPECT_EQ(systemCode(missing.error()), ENOENT);
}

TEST_F(SceneLibraryTest, RemoveDeletesOnlyTheNamedSceneFile) {
  const auto removeRoom = library_.remove("room");
  // Built-in scenes have no file and cannot be removed; their ids are refused by name.
  ASSERT_FALSE(removeRoom);
  EXPECT_TRUE(isError(removeRoom.error(), SceneFileError::missing));

  writeBytes(folder_ / sceneName("Kept"), "<p>x</p>");
  writeBytes(folder_ / sceneName("Gone"), "<p>x</p>");
  const std::filesystem::path outside = temp_.path() / "outside.html";
  writeBytes(outside, "<p>x</p>");
  std::filesystem::create_symlink(outside, folder_ / sceneName("Link"));

  ASSERT_TRUE(library_.remove(sceneName("Gone")));
  // load() refuses a link, but remove() accepts it, so such an item can still be cleared from the
  // folder.
  ASSERT_TRUE(library_.remove(sceneName("Link")));
  EXPECT_TRUE(std::filesystem::exists(outside));  // the link went, not its target
  EXPECT_EQ(namesIn(folder_), std::vector<std::string>{sceneName("Kept")});

  const auto again = library_.remove(sceneName("Gone"));
  ASSERT_FALSE(again);
  EXPECT_EQ(systemCode(again.error()), ENOENT);
  // The path points at a file that exists; the name is refused before the file system is asked.
  const auto outsideFolder = library_.remove("../outside.html");
  ASSERT_FALSE(outsideFolder);
  EXPECT_TRUE(isError(outsideFolder.error(), SceneFileError::missing));
}

TEST_F(SceneLibraryTest, FolderThatCannotBeCreatedIsTheSystemsError) {
  // Running as root, permissions stop nothing; a regular file in the folder's
  // path does: no folder can be made below it, whoever asks.
  writeBytes(temp_.path() / "KeshVolume", "a file");
  // Storing a choice creates the folder when needed, so this is where the blocked path shows.
  const auto remembered = library_.remember("village");
  ASSERT_FALSE(remembered);
  EXPECT_EQ(systemCode(remembered.error()), ENOTDIR);
  EXPECT_NE(description(remembered.error()).find("Not a directory"), std::string::npos);
  EXPECT_EQ(readBytes(temp_.path() / "KeshVolume"), "a file");
}

TEST_F(SceneLibraryTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  // Gives the record a known content of seven bytes that the failing write below must not damage.
  ASSERT_TRUE(library_.remember("village"));

  // The kernel's file-size limit makes write(2) fail with EFBIG for any user,
  // root included: a real failing write after the temporary file exists.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process when the limit is exceeded. Ignored, it lets write(2)
  // return EFBIG instead.
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered; raising it again up to the unchanged hard limit needs no
  // privileges.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 64 bytes cannot fit under the limit of 16. The result is only stored here and checked after
  // the limit is restored: a failing ASSERT would return early and leave the limit on for the
  // later tests.
  const auto remembered = library_.remember(std::string(64, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Put back after the limit, so that no write meets the low limit while the signal could end the
  // process.
  std::signal(SIGXFSZ, previousHandler);

  ASSERT_FALSE(remembered);
  EXPECT_EQ(systemCode(remembered.error()), EFBIG);
  // The old record is intact because the new text goes to a temporary file first and replaces the
  // record only by a rename.
  EXPECT_EQ(readBytes(folder_ / "selected"), "village");
  EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"selected"});

  // A rename that fails (a folder stands where the file goes) cleans up too.
  const std::filesystem::path blocked = folder_ / sceneName("Blocked");
  // A regular file cannot be renamed over a folder, so the write succeeds and only the last step
  // fails.
  std::filesystem::create_directories(blocked / "inside");
  const auto written = library_.write("<p>x</p>", blocked);
  ASSERT_FALSE(written);
  // Any system error will do; the test does not depend on which code the rename reports.
  EXPECT_NE(systemCode(written.error()), 0);
  EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{sceneName("Blocked"), "selected"}));
}

}  // namespace
}  // namespace kesh
