// The scene commands of the tray menu: choose a listed scene, import an HTML
// file as a new scene, remove the current imported scene. Each shows its
// failures in one modal alert; the library and the page keep agreeing on the
// current scene whatever fails.
#include "app/volume_app.h"

namespace kesh {

namespace {

constexpr const char* kSceneFailure = "场景文件无法读取或保存";

// Marks a scene command as running for its lifetime. The dialogs are modal but
// the main loop runs on under them, so the tray host can deliver another
// command meanwhile; that one is dropped rather than stacking a second dialog.
class CommandGuard {
 public:
  explicit CommandGuard(bool& running) : running_(running), owner_(!running) { running_ = true; }
  ~CommandGuard() {
    if (owner_) running_ = false;
  }
  CommandGuard(const CommandGuard&) = delete;
  CommandGuard& operator=(const CommandGuard&) = delete;
  bool owner() const { return owner_; }

 private:
  bool& running_;
  bool owner_;
};

}  // namespace

Expected<void, SceneError> VolumeApp::chooseScene(const std::string& id) {
  auto content = scenes_.load(id);
  if (!content) return unexpected(content.error());
  if (auto stored = scenes_.remember(id); !stored) return unexpected(stored.error());
  // Chosen again by the user: no longer set aside.
  setAside_.erase(id);
  strikes_.erase(id);
  sceneID_ = id;
  sendScene(*content);
  if (ready_) show(audio_.read(), kRequestShowSeconds);
  return {};
}

void VolumeApp::showSceneAlert(const SceneError& error) {
  if (platform_.alerts) platform_.alerts->showAlert(kSceneFailure, description(error));
}

void VolumeApp::pickScene(const std::optional<std::string>& id) {
  if (!id) return;
  CommandGuard guard(sceneCommandRunning_);
  if (!guard.owner()) return;
  auto chosen = chooseScene(*id);
  pushMenu();
  if (!chosen) showSceneAlert(chosen.error());
}

void VolumeApp::importScene() {
  if (!platform_.picker) return;
  CommandGuard guard(sceneCommandRunning_);
  if (!guard.owner()) return;
  auto self = shared_from_this();  // the dialog runs the loop; stay alive through it
  const auto picked =
      platform_.picker->pickHTML("导入 HTML 场景", "请选取一个资源已经内嵌的 HTML 文件。");
  if (!picked) return;
  auto added = scenes_.add(*picked);
  if (!added) {
    showSceneAlert(added.error());
    return;
  }
  auto chosen = chooseScene(added->id);
  pushMenu();
  if (!chosen) showSceneAlert(chosen.error());
}

void VolumeApp::removeScene() {
  CommandGuard guard(sceneCommandRunning_);
  if (!guard.owner()) return;
  const std::string former = sceneID_;
  if (auto room = chooseScene(SceneLibrary::room().id); !room) {
    pushMenu();
    showSceneAlert(room.error());
    return;
  }
  auto removed = scenes_.remove(former);
  pushMenu();
  if (!removed) showSceneAlert(removed.error());
}

}  // namespace kesh
