// The scene commands through the controller: choosing, importing and removing
// scenes against a real scene library in a temporary folder, with a fake file
// chooser and alert.
#include <system_error>

#include "app_test_support.h"

namespace kesh {
namespace {

using nlohmann::json;
using Labels = std::vector<std::string>;
namespace fs = std::filesystem;

// The title shared by all the failure alerts here. What went wrong is in the detail, the second
// half of each recorded pair.
const char* kFailure = "场景文件无法读取或保存";

class SceneCommandsTest : public VolumeAppTest {
 protected:
  // Written in binary mode so the bytes reach the importer unchanged, including the invalid UTF-8
  // one. The folder is separate from the library's, so a scene found in "scenes" must have been
  // stored there by the import.
  fs::path fixture(const std::string& name, const std::string& text) {
    fs::create_directories(root_ / "picked");
    std::ofstream(root_ / "picked" / name, std::ios::binary) << text;
    return root_ / "picked" / name;
  }
  std::vector<fs::path> storedScenes() const {
    std::vector<fs::path> out;
    // Iterating over a missing folder would throw, and before the first import the folder may not
    // exist.
    if (!fs::exists(root_ / "scenes")) return out;
    for (const auto& e : fs::directory_iterator(root_ / "scenes"))
      if (e.path().extension() == ".html") out.push_back(e.path());
    return out;
  }
  std::string remembered() const {
    std::ifstream in(root_ / "scenes" / "selected");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Makes the selection impossible to store: a folder where its file goes.
  void breakTheSelection() {
    // The file has to go first, because a folder cannot be created over it. The inner "x" keeps
    // the folder from being empty, so it cannot simply be replaced or removed like a file. Undoing
    // this takes remove_all.
    fs::remove(root_ / "scenes" / "selected");
    fs::create_directories(root_ / "scenes" / "selected" / "x");
  }
  // Compares against the present time, so call it before the clock moves on from the command under
  // test.
  void expectPreviewed() {
    EXPECT_TRUE(panel_->visible);
    EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 8.0);
  }
};

TEST_F(SceneCommandsTest, ChoosingTheCurrentSceneAgainDeliversAndPreviewsItAgain) {
  startReady();
  // Starting up has already delivered the room once, so the test counts the increase rather than
  // the total.
  const auto delivered = view_->calls("setKeshScene").size();
  app_->pickScene("room");
  EXPECT_EQ(remembered(), "room");
  EXPECT_EQ(view_->calls("setKeshScene").size(), delivered + 1);
  expectPreviewed();
  EXPECT_TRUE(dialogs_->alerts.empty());
}

TEST_F(SceneCommandsTest, ChoosingBeforeThePageIsReadyRemembersOnly) {
  make();
  app_->startUp();
  app_->pickScene("village");
  EXPECT_EQ(app_->sceneID(), "village");
  EXPECT_EQ(remembered(), "village");
  EXPECT_TRUE(view_->calls("setKeshScene").empty());
  EXPECT_FALSE(panel_->visible);
  message(json{{"type", "ready"}});
  // Comparing the whole list shows that the page gets the scene once, and that the default room is
  // not sent ahead of it.
  EXPECT_EQ(view_->calls("setKeshScene"), std::vector<std::string>{R"({"kind":"village"})"});
}

TEST_F(SceneCommandsTest, FailuresToChooseShowTheAlertAndChangeNothing) {
  startReady();
  app_->pickScene("not a scene");
  ASSERT_EQ(dialogs_->alerts.size(), 1u);
  EXPECT_EQ(dialogs_->alerts[0],
            std::make_pair(std::string(kFailure), std::string("找不到这个导入场景。")));
  EXPECT_EQ(app_->sceneID(), "room");

  breakTheSelection();
  // Taken after the first failure, so the count below belongs to the second. Storing the choice
  // comes before delivering it: when storing fails, the page and the current scene stay as they
  // were.
  const auto delivered = view_->calls("setKeshScene").size();
  app_->pickScene("village");
  ASSERT_EQ(dialogs_->alerts.size(), 2u);
  EXPECT_EQ(dialogs_->alerts[1].first, kFailure);
  EXPECT_NE(dialogs_->alerts[1].second.find((root_ / "scenes" / "selected").string()),
            std::string::npos)
      << "a file-system failure names the path: " << dialogs_->alerts[1].second;
  EXPECT_EQ(app_->sceneID(), "room");
  EXPECT_EQ(view_->calls("setKeshScene").size(), delivered) << "nothing delivered";
}

TEST_F(SceneCommandsTest, ImportingAFileMakesItTheCurrentSceneListedAfterTheBuiltInOnes) {
  startReady();
  dialogs_->answers = {fixture("Sunset.html", "<!doctype html><p>sunset</p>")};
  app_->importScene();
  ASSERT_EQ(dialogs_->pickerOpenings.size(), 1u);
  EXPECT_EQ(dialogs_->pickerOpenings[0],
            std::make_pair(std::string("导入 HTML 场景"),
                           std::string("请选取一个资源已经内嵌的 HTML 文件。")));
  EXPECT_TRUE(dialogs_->alerts.empty());
  ASSERT_EQ(storedScenes().size(), 1u);
  // The ID of an imported scene is its stored file name, and that is also what the selection file
  // holds.
  const std::string id = storedScenes()[0].filename().string();
  EXPECT_EQ(app_->sceneID(), id);
  EXPECT_EQ(remembered(), id);
  // The page receives the HTML itself, not a path. The keys stand in alphabetical order because
  // nlohmann::json sorts them, so the text can be compared directly.
  EXPECT_EQ(view_->calls("setKeshScene").back(),
            R"({"html":"<!doctype html><p>sunset</p>","kind":"html"})");
  expectPreviewed();
  // The host hears of it without waiting for the next opening.
  EXPECT_EQ(tray_->labels("scenes"), (Labels{"柯什房间", "雾溪村", "✓Sunset", "---",
                                             "导入 HTML 场景…", "移除当前导入场景"}));
}

TEST_F(SceneCommandsTest, RefusedOrCancelledImportsStoreNothing) {
  startReady();
  struct Case {
    const char* what;
    std::optional<fs::path> answer;
    std::optional<std::string> detail;  // no alert when absent
  };
  // The large file is 8,388,609 bytes, one over the limit of 8 * 1024 * 1024. In the Latin one,
  // 0xE9 opens a three-byte UTF-8 sequence, but "<" follows where a continuation byte must stand.
  // The blank one holds only whitespace, which counts as empty.
  const Case cases[] = {
      {"cancelled", std::nullopt, std::nullopt},
      {"too large", fixture("Big.html", std::string(8 * 1024 * 1024 + 1, 'a')),
       "场景 HTML 需小于或等于 8 MB。"},
      {"not UTF-8", fixture("Latin.html", "<p>caf\xe9</p>"), "请将场景保存为 UTF-8 编码的 HTML。"},
      {"blank", fixture("Blank.html", " \n\t"), "场景 HTML 为空。"},
  };
  // All cases share one running app, so the alerts are cleared each time and a file stored by one
  // case would also fail those after it.
  for (const auto& c : cases) {
    dialogs_->alerts.clear();
    dialogs_->answers = {c.answer};
    app_->importScene();
    if (c.detail) {
      ASSERT_EQ(dialogs_->alerts.size(), 1u) << c.what;
      EXPECT_EQ(dialogs_->alerts[0], std::make_pair(std::string(kFailure), *c.detail)) << c.what;
    } else {
      EXPECT_TRUE(dialogs_->alerts.empty()) << c.what;
    }
    EXPECT_TRUE(storedScenes().empty()) << c.what;
    EXPECT_EQ(app_->sceneID(), "room") << c.what;
  }
}

TEST_F(SceneCommandsTest, AnImportedSceneThatCannotBeChosenStaysListedButNotCurrent) {
  startReady();
  breakTheSelection();
  dialogs_->answers = {fixture("Dawn.htm", "<p>dawn</p>")};
  app_->importScene();
  ASSERT_EQ(dialogs_->alerts.size(), 1u);
  EXPECT_EQ(dialogs_->alerts[0].first, kFailure);
  // Importing stores the file first and selects it second. When only the second step fails, the
  // stored copy is kept and can be chosen later. The source was .htm, yet the copy is found by its
  // .html extension.
  EXPECT_EQ(storedScenes().size(), 1u);
  EXPECT_EQ(app_->sceneID(), "room");
  // The entry for removing a scene is absent because the current scene is a built-in one.
  EXPECT_EQ(tray_->labels("scenes"),
            (Labels{"✓柯什房间", "雾溪村", "Dawn", "---", "导入 HTML 场景…"}));
}

TEST_F(SceneCommandsTest, RemovingTheCurrentSceneGoesBackToTheRoomAndDeletesTheFile) {
  startReady();
  dialogs_->answers = {fixture("Sunset.html", "<p>sunset</p>")};
  app_->importScene();
  ASSERT_EQ(storedScenes().size(), 1u);
  // Lets the 8 s preview from the import run out, so the preview checked below can only come from
  // the removal.
  loop_->advance(10);
  app_->removeScene();
  EXPECT_TRUE(dialogs_->alerts.empty());
  EXPECT_EQ(app_->sceneID(), "room");
  EXPECT_EQ(remembered(), "room");
  EXPECT_EQ(view_->calls("setKeshScene").back(), R"({"kind":"room"})");
  expectPreviewed();
  EXPECT_TRUE(storedScenes().empty());
  EXPECT_EQ(tray_->labels("scenes"), (Labels{"✓柯什房间", "雾溪村", "---", "导入 HTML 场景…"}));
}

TEST_F(SceneCommandsTest, RemovalFailuresKeepWhatTheyCannotChange) {
  startReady();
  dialogs_->answers = {fixture("Sunset.html", "<p>sunset</p>")};
  app_->importScene();
  // at() throws if the import stored nothing, which fails the test here instead of reading past
  // the end of an empty vector.
  const fs::path file = storedScenes().at(0);

  // The room cannot be remembered: nothing is removed, the scene stays current.
  breakTheSelection();
  const std::string current = app_->sceneID();
  // Removal selects the room first and deletes the file only afterwards. A failure in the first
  // step therefore leaves the scene whole and current, never selected without its file.
  app_->removeScene();
  ASSERT_EQ(dialogs_->alerts.size(), 1u);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(app_->sceneID(), current);
  fs::remove_all(root_ / "scenes" / "selected");

  // The file went by other means: the room is chosen, then the alert says so.
  fs::remove(file);
  app_->removeScene();
  ASSERT_EQ(dialogs_->alerts.size(), 2u);
  // The system's own text for ENOENT is looked up rather than written out, since its wording
  // differs between C libraries.
  EXPECT_EQ(dialogs_->alerts[1],
            std::make_pair(std::string(kFailure),
                           file.string() + ": " + std::generic_category().message(ENOENT)));
  EXPECT_EQ(app_->sceneID(), "room");
  EXPECT_EQ(remembered(), "room");
}

TEST_F(SceneCommandsTest, ACommandArrivingWhileADialogIsOpenIsDropped) {
  startReady();
  // Runs while the file chooser is open, inside the outer importScene(). Both commands must be
  // dropped, not queued: one opening is recorded, and the scene is still the room after the dialog
  // closes.
  dialogs_->whileOpen = [this] {
    app_->pickScene("village");
    app_->importScene();
  };
  app_->importScene();  // cancelled
  EXPECT_EQ(dialogs_->pickerOpenings.size(), 1u);
  EXPECT_EQ(app_->sceneID(), "room");
  app_->pickScene("village");
  EXPECT_EQ(app_->sceneID(), "village") << "commands work again once the dialog is gone";
}

}  // namespace
}  // namespace kesh
