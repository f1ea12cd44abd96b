// The status menu: its fixed entries, the scene submenu brought up to date at
// each opening, the volume-keys and start-at-login entries that follow their
// state, the update entry's title, and what the tray host's requests run.
//
// Most tray hosts draw their cached copy of the menu first and only then take
// the changes a refresh sends, so a command that changes what the menu shows
// also pushes it at once (pushMenu: the refresh without its key-start attempt).
#include <string_view>
#include <utility>

#include "app/volume_app.h"

namespace kesh {

namespace {

constexpr std::string_view kScenePrefix = "scene:";

MenuEntry action(std::string key, std::string label) {
  MenuEntry e;
  e.key = std::move(key);
  e.label = std::move(label);
  return e;
}

MenuEntry separator(std::string key) {
  MenuEntry e;
  e.key = std::move(key);
  e.separator = true;
  return e;
}

MenuEntry checkable(std::string key, std::string label, bool checked) {
  MenuEntry e = action(std::move(key), std::move(label));
  e.checkable = true;
  e.checked = checked;
  return e;
}

}  // namespace

std::string VolumeApp::updateItemTitle(const std::string& status) {
  if (status.rfind("发现新版本", 0) == 0) return status;
  // A build without update checks says so in the entry too.
  if (status == AppUpdater::kChecksOffText) return status;
  return "检查更新…";
}

void VolumeApp::setUpdateStatus(const std::string& status, bool busy) {
  updateStatus_ = status;
  checkingUpdate_ = busy;
  updateTitle_ = updateItemTitle(status);
  // The title changes whether the menu is open or not; pushing it also
  // brings the welcome window up to date.
  pushMenu();
}

void VolumeApp::manualUpdateCheck() {
  if (updater_) updater_->check();
}

std::vector<MenuEntry> VolumeApp::statusMenu() const {
  std::vector<MenuEntry> menu;
  menu.push_back(action("open", "打开音量浮窗"));
  menu.push_back(action("welcome", "设置与使用说明…"));
  MenuEntry scenes = action("scenes", "场景");
  scenes.children = sceneMenu_;
  menu.push_back(std::move(scenes));
  menu.push_back(action("update", updateTitle_));
  menu.push_back(
      checkable("permission", keysTaken_ ? "键盘音量键已接管" : "启用键盘音量键…", keysTaken_));
  menu.push_back(checkable(
      "login",
      loginShown_ == LoginState::needsApproval ? "登录时启动（等待系统确认）" : "登录时启动",
      loginShown_ != LoginState::off));
  menu.push_back(separator("separator"));
  MenuEntry quit = action("quit", "退出柯什音量");
  quit.shortcut = {{"Control", "q"}};
  menu.push_back(std::move(quit));
  return menu;
}

void VolumeApp::refreshMenu(bool startKeys) {
  // The scene submenu: the built-in scenes, then the imported ones in the
  // library's order. A folder that cannot be listed leaves the built-in ones.
  // Built again only when the folder or the current scene has changed: with
  // thousands of scenes, building it is most of what an opening costs.
  bool listingChanged = false;
  const std::vector<SceneEntry>* imported = sceneListing_.read(scenes_, listingChanged);
  const bool sceneMenuChanged = listingChanged || sceneMenuFor_ != sceneID_;
  if (sceneMenuChanged) {
    std::vector<SceneEntry> list{SceneLibrary::room(), SceneLibrary::village()};
    if (imported) list.insert(list.end(), imported->begin(), imported->end());
    sceneMenu_.clear();
    sceneMenu_.reserve(list.size() + 3);
    for (auto& scene : list) {
      MenuEntry e = checkable(std::string(kScenePrefix) + scene.id, std::move(scene.title),
                              scene.id == sceneID_);
      e.value = std::move(scene.id);
      sceneMenu_.push_back(std::move(e));
    }
    sceneMenu_.push_back(separator("scenes-separator"));
    sceneMenu_.push_back(action("import", "导入 HTML 场景…"));
    if (sceneID_ != SceneLibrary::room().id && sceneID_ != SceneLibrary::village().id)
      sceneMenu_.push_back(action("remove", "移除当前导入场景"));
    sceneMenuFor_ = sceneID_;
  }

  // Opening the menu once the page is ready is also a chance to take the keys
  // (the user may have freed them since); a push only reports.
  if (startKeys) retakeKeys();
  const bool keysWere = std::exchange(keysTaken_, keysShownTaken());
  const LoginState loginWas = std::exchange(loginShown_, loginState());

  // A push follows a change the item has not seen; an opening sends the menu
  // only when something in it has changed.
  const bool changed = sceneMenuChanged || keysWere != keysTaken_ || loginWas != loginShown_;
  if (statusItem_ && (changed || !startKeys)) statusItem_->setMenu(statusMenu());
  updateWelcome();
}

LoginState VolumeApp::loginState() const { return login_ ? login_->state() : LoginState::off; }

void VolumeApp::menuWillOpen() { refreshMenu(true); }

void VolumeApp::menuEntryChosen(const MenuEntry& entry) {
  const std::string_view key = entry.key;
  if (key == "open") {
    openVolume();
  } else if (key == "welcome") {
    openWelcome();
  } else if (key == "permission") {
    requestPermission();
  } else if (key == "login") {
    toggleLogin();
  } else if (key == "update") {
    manualUpdateCheck();
  } else if (key == "quit") {
    quit();
  } else if (key == "import") {
    importScene();
  } else if (key == "remove") {
    removeScene();
  } else if (key.substr(0, kScenePrefix.size()) == kScenePrefix) {
    pickScene(entry.value);
  }
}

void VolumeApp::scrolled(int delta, bool vertical, const std::string& host) {
  if (!vertical) return;
  const int steps = scroll_.steps(delta, host, platform_.loop->now());
  const VolumeKey key = steps > 0 ? VolumeKey::up : VolumeKey::down;
  // As a key bound in the compositor: applied even while the page loads, the
  // HUD following once it is ready.
  for (int i = 0; i < std::abs(steps); ++i) volumeAction(key, false, std::nullopt);
}

void VolumeApp::activated() { openVolume(); }

void VolumeApp::quit() {
  if (platform_.quit) platform_.quit();
}

}  // namespace kesh
