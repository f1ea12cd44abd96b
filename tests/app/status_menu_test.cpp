// The status menu through the controller: what the tray item is given at
// start-up, at each opening and after commands; what its entries run; the
// wheel over the item.
#include "app_test_support.h"

#include <unistd.h>

#include <chrono>
#include <climits>

namespace kesh {
namespace {

using nlohmann::json;
using Labels = std::vector<std::string>;

const std::string kMine = "3f2b6c1e-8d4a-4f5b-9c2d-1a2b3c4d5e6f-Mine.html";
const std::string kAbc = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d-Abc.html";

class StatusMenuTest : public VolumeAppTest {
 protected:
  void importFile(const std::string& name) {
    std::filesystem::create_directories(root_ / "scenes");
    std::ofstream(root_ / "scenes" / name) << "<p>" << name << "</p>";
  }
  void select(const std::string& id) {
    std::filesystem::create_directories(root_ / "scenes");
    std::ofstream(root_ / "scenes" / "selected") << id;
  }
};

TEST_F(StatusMenuTest, StartUpPublishesTheItemAndTheWholeMenuBeforeThePageIsReady) {
  make();
  app_->startUp();
  ASSERT_TRUE(tray_->look);
  EXPECT_EQ(tray_->look->id, "com.quorbel.keshvolume");
  EXPECT_EQ(tray_->look->category, "Hardware");
  EXPECT_EQ(tray_->look->title, "柯什音量");
  EXPECT_EQ(tray_->look->iconName, "audio-volume-medium-symbolic");
  EXPECT_EQ(tray_->look->tooltipTitle, "柯什音量 · Kesh Volume");

  EXPECT_EQ(tray_->labels(), (Labels{"打开音量浮窗", "设置与使用说明…", "场景", "检查更新…",
                                     "启用键盘音量键…", "登录时启动", "---", "退出柯什音量"}));
  EXPECT_EQ(tray_->labels("scenes"), (Labels{"✓柯什房间", "雾溪村", "---", "导入 HTML 场景…"}));
  const MenuEntry* quit = tray_->find("quit");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->shortcut, (std::vector<std::vector<std::string>>{{"Control", "q"}}));
  EXPECT_FALSE(quit->checkable);
  EXPECT_TRUE(tray_->find("permission")->checkable);
  EXPECT_TRUE(tray_->find("login")->checkable);
  EXPECT_FALSE(tray_->find("open")->checkable);
  EXPECT_EQ(tray_->find("scene:village")->value, "village");

  // Opening before the page is ready leaves the keys alone: nothing installed.
  app_->menuWillOpen();
  EXPECT_EQ(tray_->find("permission")->label, "启用键盘音量键…");
  EXPECT_EQ(tap_->installs, 0);
}

TEST_F(StatusMenuTest, TheSceneSubmenuFollowsTheFolderAndTheCurrentScene) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::string selected;
    bool deleteBeforeOpening;
    Labels expected;
  };
  const Case cases[] = {
      {"no imported scene, village current",
       {},
       "village",
       false,
       {"柯什房间", "✓雾溪村", "---", "导入 HTML 场景…"}},
      {"imported scenes after the built-in ones, by title, the current one ticked",
       {kMine, kAbc},
       kMine,
       false,
       {"柯什房间", "雾溪村", "Abc", "✓Mine", "---", "导入 HTML 场景…", "移除当前导入场景"}},
      {"the current scene's file deleted by other means",
       {kMine},
       kMine,
       true,
       {"柯什房间", "雾溪村", "---", "导入 HTML 场景…", "移除当前导入场景"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(root_ / "scenes");
    for (const auto& f : c.files) importFile(f);
    select(c.selected);
    startReady();
    if (c.deleteBeforeOpening) std::filesystem::remove(root_ / "scenes" / c.selected);
    app_->menuWillOpen();
    EXPECT_EQ(tray_->labels("scenes"), c.expected) << c.what;
  }
}

TEST_F(StatusMenuTest, AFolderThatCannotBeListedLeavesTheBuiltInScenes) {
  std::filesystem::create_directories(root_);
  std::ofstream(root_ / "scenes") << "a file where the folder should be";
  startReady();
  app_->menuWillOpen();
  EXPECT_EQ(tray_->labels("scenes"), (Labels{"✓柯什房间", "雾溪村", "---", "导入 HTML 场景…"}));
}

// The folder's time decides whether the scenes are listed again: once it is
// well older than a listing, an unchanged time means an unchanged folder; a
// folder changed just now is listed at every reading.
TEST(SceneListingTest, TheFolderIsListedAgainOnlyWhenItsTimeMayHaveMoved) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("kesh-listing-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const SceneLibrary library(folder);
  const auto titles = [](const std::vector<SceneEntry>* entries) {
    Labels out;
    if (entries)
      for (const auto& e : *entries) out.push_back(e.title);
    return out;
  };
  const auto settle = [&] {
    fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::seconds(10));
  };
  SceneListing listing;
  bool changed = false;

  // Just changed: every reading lists, and says whether anything differs.
  std::ofstream(folder / kMine) << "<p>";
  EXPECT_EQ(titles(listing.read(library, changed)), Labels{"Mine"});
  EXPECT_TRUE(changed);
  std::ofstream(folder / kAbc) << "<p>";
  EXPECT_EQ(titles(listing.read(library, changed)), (Labels{"Abc", "Mine"}));
  EXPECT_TRUE(changed);
  EXPECT_EQ(titles(listing.read(library, changed)), (Labels{"Abc", "Mine"}));
  EXPECT_FALSE(changed) << "listed again, found the same";

  // Settled: the time alone answers. A file slipped in under the same time
  // shows that no listing was made.
  settle();
  const fs::file_time_type settled = fs::last_write_time(folder);
  EXPECT_EQ(titles(listing.read(library, changed)), (Labels{"Abc", "Mine"}));
  fs::remove(folder / kAbc);
  fs::last_write_time(folder, settled);
  EXPECT_EQ(titles(listing.read(library, changed)), (Labels{"Abc", "Mine"}));
  EXPECT_FALSE(changed);
  // A time that moved, even backwards, lists again.
  fs::last_write_time(folder, settled - std::chrono::seconds(1));
  EXPECT_EQ(titles(listing.read(library, changed)), Labels{"Mine"});
  EXPECT_TRUE(changed);

  // A folder that cannot be listed gives nothing, and a changed answer.
  fs::remove_all(folder);
  std::ofstream(folder) << "a file where the folder should be";
  EXPECT_EQ(listing.read(library, changed), nullptr);
  EXPECT_TRUE(changed);
  fs::remove(folder);
}

// With thousands of scenes, sending the menu costs more than anything else an
// opening does: an opening sends it only when something in it changed, a push
// always.
TEST_F(StatusMenuTest, AnOpeningSendsTheMenuOnlyWhenSomethingInItChanged) {
  importFile(kMine);
  startReady();
  std::filesystem::last_write_time(
      root_ / "scenes", std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10));
  app_->menuWillOpen();
  const int sets = tray_->sets;
  app_->menuWillOpen();
  app_->menuWillOpen();
  EXPECT_EQ(tray_->sets, sets);

  importFile(kAbc);
  app_->menuWillOpen();
  EXPECT_EQ(tray_->sets, sets + 1);
  EXPECT_EQ(tray_->labels("scenes"),
            (Labels{"✓柯什房间", "雾溪村", "Abc", "Mine", "---", "导入 HTML 场景…"}));

  app_->menuEntryChosen(*tray_->find("scene:village"));
  EXPECT_EQ(tray_->sets, sets + 2);
  EXPECT_EQ(tray_->labels("scenes")[1], "✓雾溪村");
}

TEST_F(StatusMenuTest, TheKeysEntryTellsWhetherTheKeysAreTakenAndOpeningTakesThem) {
  tap_->refuse = true;  // the desktop's own handler holds the keys
  startReady();
  app_->menuWillOpen();
  EXPECT_EQ(tray_->labels()[4], "启用键盘音量键…");

  tap_->refuse = false;  // freed by the user; opening the menu takes them
  app_->menuWillOpen();
  EXPECT_EQ(tray_->labels()[4], "✓键盘音量键已接管");
  EXPECT_TRUE(app_->keys().active());

  // A lost page gives the keys back, and the host hears of it at once.
  app_->webProcessTerminated(WebProcessEnd::crashed);
  EXPECT_EQ(tray_->labels()[4], "启用键盘音量键…");
}

TEST_F(StatusMenuTest, ThePageBecomingReadyPushesTheTakenKeys) {
  make();
  app_->startUp();
  const int sets = tray_->sets;
  message(json{{"type", "ready"}});
  EXPECT_GT(tray_->sets, sets);
  EXPECT_EQ(tray_->labels()[4], "✓键盘音量键已接管");
}

TEST_F(StatusMenuTest, TheUpdateEntryShowsOnlyAFoundRelease) {
  const std::pair<std::string, std::string> cases[] = {
      {"正在检查更新…", "检查更新…"},
      {"当前已是最新版本 0.2.8", "检查更新…"},
      {"发现新版本 0.3.0", "发现新版本 0.3.0"},
      {"发现新版本", "发现新版本"},
      {"更新未完成，可稍后重新检查。", "检查更新…"},
      {" 发现新版本 0.3.0", "检查更新…"},
  };
  for (const auto& [status, title] : cases)
    EXPECT_EQ(VolumeApp::updateItemTitle(status), title) << status;

  make();
  app_->startUp();
  EXPECT_EQ(app_->updateStatus(), "当前版本 0.2.8");
  app_->setUpdateStatus("发现新版本 0.3.0");
  EXPECT_EQ(tray_->find("update")->label, "发现新版本 0.3.0") << "pushed without an opening";
  EXPECT_EQ(app_->updateStatus(), "发现新版本 0.3.0");
}

TEST_F(StatusMenuTest, EntriesRunTheirCommands) {
  startReady();
  app_->menuEntryChosen(*tray_->find("open"));
  EXPECT_TRUE(panel_->visible);
  EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 8.0);

  app_->menuEntryChosen(*tray_->find("scene:village"));
  EXPECT_EQ(app_->sceneID(), "village");
  EXPECT_EQ(view_->calls("setKeshScene").back(), R"({"kind":"village"})");

  // An entry without a represented value does nothing.
  MenuEntry bare = *tray_->find("scene:room");
  bare.value.reset();
  app_->menuEntryChosen(bare);
  EXPECT_EQ(app_->sceneID(), "village");

  app_->menuEntryChosen(*tray_->find("quit"));
  EXPECT_EQ(quits_, 1);
}

TEST_F(StatusMenuTest, ActivatingTheItemShowsTheHudOnceReady) {
  make();
  app_->startUp();
  app_->activated();
  EXPECT_FALSE(panel_->visible);
  message(json{{"type", "ready"}});
  app_->activated();
  EXPECT_TRUE(panel_->visible);
  EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 8.0);
}

TEST_F(StatusMenuTest, TheWheelStepsTheVolumeLikeTheKeys) {
  device_->level = 0.5f;
  startReady();
  app_->scrolled(120, true, "");
  EXPECT_EQ(device_->level, 0.5625f);
  app_->scrolled(-1, true, "");
  loop_->advance(0.1);
  app_->scrolled(-1, true, "");
  EXPECT_EQ(device_->level, 0.4375f);
  app_->scrolled(120, false, "");
  EXPECT_EQ(device_->level, 0.4375f) << "sideways scrolling is not volume";
  // The host's own reading: GNOME Shell's extension sends -1 for up.
  loop_->advance(0.1);
  app_->scrolled(-1, true, "gnome-shell");
  EXPECT_EQ(device_->level, 0.5f);
  loop_->runPosted();
  EXPECT_TRUE(panel_->visible);
  EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 2.5);
}

TEST_F(StatusMenuTest, TheWheelStepsBeforeThePageIsReadyAndTheHudFollows) {
  device_->level = 0.5f;
  make();
  app_->startUp();
  app_->scrolled(120, true, "plasmashell");
  EXPECT_EQ(device_->level, 0.5625f) << "a notch as soon as the icon shows, like a key";
  app_->receiveMessage(json{{"type", "ready"}});
  loop_->runPosted();
  EXPECT_TRUE(panel_->visible);
}

TEST(TrayScrollTest, OneStepPerNotchUpIsLouderOnEveryHost) {
  struct Case {
    const char* what;
    const char* host;
    std::vector<std::pair<int, double>> deltas;  // delta, time
    std::vector<int> steps;
  };
  const Case cases[] = {
      // Hosts not known by name: up is positive, 120 or 1 per notch.
      {"unknown: Qt notches", "", {{120, 0}, {-120, 0.1}, {240, 0.2}}, {1, -1, 2}},
      {"unknown: notch counts", "", {{1, 0}, {1, 0.1}, {-1, 0.2}}, {1, 1, -1}},
      {"unknown: parts of a notch add up",
       "",
       {{40, 0}, {40, 0.1}, {40, 0.2}, {60, 0.3}},
       {0, 0, 1, 0}},
      {"unknown: a part and a half", "some-panel", {{180, 0}, {60, 0.1}}, {1, 1}},
      {"unknown: a turn of direction drops the parts",
       "",
       {{100, 0}, {-30, 0.1}, {30, 0.2}},
       {0, 0, 0}},
      {"unknown: parts grow stale", "", {{100, 0}, {30, 1.5}}, {0, 0}},
      {"unknown: zero", "", {{0, 0}}, {0}},
      // Qt hosts: 120 per notch; small values are parts, never notches.
      {"plasmashell notches", "plasmashell", {{120, 0}, {-120, 0.1}}, {1, -1}},
      {"plasmashell touchpad",
       "plasmashell",
       {{1, 0}, {2, 0.01}, {117, 0.02}, {-1, 0.03}},
       {0, 0, 1, 0}},
      {"lxqt-panel hi-res wheel", "lxqt-panel", {{60, 0}, {60, 0.05}, {-120, 0.1}}, {0, 1, -1}},
      {"mate-panel", "mate-panel", {{1, 0}, {-1, 0.1}}, {1, -1}},
      {"mate's tray applet, name cut at 15", "notification-ar", {{1, 0}, {-1, 0.1}}, {1, -1}},
      {"budgie-panel notches", "budgie-panel", {{1, 0}, {-1, 0.1}}, {1, -1}},
      {"xfce plugin", "panel-6-systray", {{-1, 0}, {1, 0.1}}, {1, -1}},
      {"xfce plugin, name cut at 15", "panel-12-systra", {{-1, 0}, {1, 0.1}}, {1, -1}},
      {"xfce panel itself", "xfce4-panel", {{-1, 0}}, {1}},
      // floor(dy): a small movement down gives 0.
      {"gnome-shell", "gnome-shell", {{-1, 0}, {1, 0.1}, {0, 0.2}}, {1, -1, 0}},
      {"waybar notches on sway", "waybar", {{-2, 0}, {2, 0.1}}, {1, -1}},
      {"waybar smooth events",
       "waybar",
       {{-1, 0}, {-1, 0.01}, {-1, 0.02}, {1, 0.03}, {1, 0.04}},
       {0, 1, 0, 0, -1}},
      // Our own XEmbed icon: GDK's directions, up +1.
      {"gtk-status-icon", "gtk-status-icon", {{1, 0}, {-1, 0.1}}, {1, -1}},
      // A name that only looks like a known one reads as unknown.
      {"not the xfce plugin", "panel-x-systray", {{-1, 0}}, {-1}},
      {"not gnome-shell", "gnome-shell-x", {{-1, 0}}, {-1}},
      // Any value, however large, gives a handful of steps at most.
      {"extremes, unknown", "", {{INT_MIN, 0}, {INT_MAX, 0.1}}, {-5, 5}},
      {"extremes, gnome-shell", "gnome-shell", {{INT_MIN, 0}, {INT_MAX, 0.1}}, {1, -1}},
      {"extremes, plasmashell", "plasmashell", {{INT_MAX, 0}, {INT_MIN, 0.1}}, {5, -5}},
      {"extremes, waybar", "waybar", {{INT_MIN, 0}, {INT_MIN, 0.1}}, {5, 5}},
      // Parts of a notch before an extreme neither overflow the sum nor turn
      // its direction round.
      {"a part down, then the most negative", "", {{-119, 0}, {INT_MIN, 0.1}}, {0, -5}},
      {"a part up, then the most negative", "", {{119, 0}, {INT_MIN, 0.1}}, {0, -5}},
      {"a part down, then the most positive", "", {{-119, 0}, {INT_MAX, 0.1}}, {0, 5}},
      {"the most negative again and again",
       "",
       {{INT_MIN, 0}, {INT_MIN, 0.1}, {INT_MIN, 0.2}, {INT_MIN + 1, 0.3}},
       {-5, -5, -5, -5}},
      {"plasmashell: a part down, then the most negative",
       "plasmashell",
       {{-119, 0}, {INT_MIN, 0.1}},
       {0, -5}},
      {"waybar: a part down, then the most positive", "waybar", {{1, 0}, {INT_MAX, 0.1}}, {0, -5}},
      {"gnome-shell: down, then the most negative",
       "gnome-shell",
       {{1, 0}, {INT_MIN, 0.1}},
       {-1, 1}},
  };
  for (const auto& c : cases) {
    TrayScroll scroll;
    std::vector<int> got;
    for (auto [delta, at] : c.deltas) got.push_back(scroll.steps(delta, c.host, 100 + at));
    EXPECT_EQ(got, c.steps) << c.what;
  }
}

// A touchpad on a host that sends ±1 per event (or more per smooth event)
// sends dozens a second: one step per 50 ms at most, one per call.
TEST(TrayScrollTest, TouchpadStreamsAreHeldToOneStepPerFiftyMilliseconds) {
  struct Case {
    const char* what;
    const char* host;
    std::vector<std::pair<int, double>> deltas;  // delta, time
    std::vector<int> steps;
  };
  const Case cases[] = {
      {"xfce smooth events, 100 a second",
       "panel-6-systray",
       {{-1, 0}, {-1, 0.01}, {-3, 0.02}, {-1, 0.03}, {-1, 0.04}, {-2, 0.06}, {-1, 0.07}},
       {1, 0, 0, 0, 0, 1, 0}},
      {"xfce: a big smooth delta is one step", "panel-6-systray", {{-9, 0}}, {1}},
      {"gnome-shell: a small swipe up",
       "gnome-shell",
       {{-1, 0}, {-1, 0.02}, {-1, 0.04}},
       {1, 0, 0}},
      {"budgie-panel", "budgie-panel", {{1, 0}, {1, 0.03}, {1, 0.08}}, {1, 0, 1}},
      {"a turn of direction waits too", "mate-panel", {{1, 0}, {-1, 0.02}, {-1, 0.1}}, {1, 0, -1}},
      {"unknown: ones are held", "", {{1, 0}, {1, 0.01}, {1, 0.2}}, {1, 0, 1}},
      // Hosts whose ±1 is a part of a notch add parts up instead.
      {"unknown: Qt notches are not held", "", {{120, 0}, {120, 0.01}}, {1, 1}},
      {"plasmashell: a fast wheel", "plasmashell", {{120, 0}, {240, 0.01}}, {1, 2}},
      {"waybar: ones add up to notches",
       "waybar",
       {{-1, 0}, {-1, 0.01}, {-1, 0.02}, {-1, 0.03}},
       {0, 1, 0, 1}},
      // A clock that runs back (another loop's time) does not hold steps back.
      {"time going back", "mate-panel", {{1, 5}, {1, 0}}, {1, 1}},
  };
  for (const auto& c : cases) {
    TrayScroll scroll;
    std::vector<int> got;
    for (auto [delta, at] : c.deltas) got.push_back(scroll.steps(delta, c.host, 100 + at));
    EXPECT_EQ(got, c.steps) << c.what;
  }
}

TEST(TrayScrollTest, TheReversedSettingTurnsEveryHostsResultRound) {
  bool reversed = true;
  TrayScroll scroll([&] { return reversed; });
  EXPECT_EQ(scroll.steps(120, "plasmashell", 100), -1);
  EXPECT_EQ(scroll.steps(-1, "gnome-shell", 100.1), -1);
  EXPECT_EQ(scroll.steps(-2, "waybar", 100.2), -1);
  EXPECT_EQ(scroll.steps(1, "", 100.3), -1);
  EXPECT_EQ(scroll.steps(INT_MIN, "", 100.4), 5) << "the most negative turned round";
  reversed = false;
  EXPECT_EQ(scroll.steps(1, "", 100.5), 1) << "read at each delta";
}

TEST_F(StatusMenuTest, TheWheelFollowsTheReversedDefaultsKey) {
  device_->level = 0.5f;
  (*defaults_)["TrayScrollReversed"] = 1;
  startReady();
  app_->scrolled(120, true, "plasmashell");
  EXPECT_EQ(device_->level, 0.4375f);
  (*defaults_)["TrayScrollReversed"] = 0;
  app_->scrolled(120, true, "plasmashell");
  EXPECT_EQ(device_->level, 0.5f);
}

TEST(TrayScrollTest, PartsFromOneHostDoNotAddUpWithAnothers) {
  TrayScroll scroll;
  EXPECT_EQ(scroll.steps(60, "plasmashell", 100), 0);
  EXPECT_EQ(scroll.steps(60, "lxqt-panel", 100.1), 0);
  EXPECT_EQ(scroll.steps(60, "lxqt-panel", 100.2), 1);
}

}  // namespace
}  // namespace kesh
