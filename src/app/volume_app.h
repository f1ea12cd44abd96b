// VolumeApp: the one central controller. It owns every long-lived object of the
// running application and holds all of its run-time state; the platform comes
// in through the ports in AppPlatform, so the whole controller runs against
// fakes in tests. Everything here runs on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/main_loop.h"
#include "hud/hud_ports.h"
#include "scenes/scene_library.h"
#include "volume/audio_output.h"
#include "volume/volume_keys.h"
#include "volume/volume_state.h"

namespace kesh {

// The platform pieces the controller is built on; the factory supplies the real
// ones, tests supply fakes.
struct AppPlatform {
  std::unique_ptr<MainLoop> loop;
  std::unique_ptr<OutputDevice> outputDevice;
  std::function<std::unique_ptr<KeyTap>()> makeKeyTap;
  std::function<std::unique_ptr<HudPanel>()> makePanel;
  // Creates the web view inside the panel, reporting to the delegate.
  std::function<std::unique_ptr<HudView>(HudPanel&, HudViewDelegate&)> makeView;
  std::filesystem::path resourceDir;
  std::filesystem::path sceneFolder;
};

class VolumeApp final : public HudViewDelegate, public std::enable_shared_from_this<VolumeApp> {
 public:
  static constexpr double kKeyShowSeconds = 2.5;
  static constexpr double kRequestShowSeconds = 8.0;
  static constexpr double kDragHoldSeconds = 20.0;
  static constexpr double kTickSeconds = 0.18;
  static constexpr int kPanelMargin = 14;

  // Creating the controller shows nothing, starts nothing and touches no file.
  static std::shared_ptr<VolumeApp> create(AppPlatform platform, std::vector<std::string> args);

  // The start-up sequence, once the application has finished launching.
  void startUp();
  // The shutdown steps, once, before the process ends.
  void shutDown();

  // HUD presenter.
  void show(std::optional<VolumeState> state, double seconds);
  void push(std::optional<VolumeState> state, bool force);
  void openVolume();

  // Scene delivery.
  void restoreScene();
  void sendScene(const SceneContent& content);
  void setSceneVisibility(bool visible);

  // The volume-key handler given to the interceptor.
  bool handleKey(VolumeKey key, bool fine);
  // The interceptor, created on first use.
  VolumeKeys& keys();

  // HudViewDelegate
  bool allowNavigation(const NavigationAction& action) override;
  void receiveMessage(const nlohmann::json& body) override;
  void webProcessTerminated() override;

  // State, for the shell and for tests.
  bool ready() const { return ready_; }
  bool dragging() const { return dragging_; }
  double dismissAt() const { return dismissAt_; }
  bool timerRunning() const { return timer_ != nullptr; }
  const std::optional<VolumeState>& lastState() const { return lastState_; }
  const std::string& sceneID() const { return sceneID_; }
  AudioOutput& audio() { return audio_; }
  SceneLibrary& scenes() { return scenes_; }
  bool pageLoaded() const { return pageLoaded_; }

 private:
  struct Token {};

 public:
  VolumeApp(Token, AppPlatform platform, std::vector<std::string> args);

 private:
  void tick();
  bool loadPage();
  void reloadAfterCrash();
  bool hasArgument(const std::string& arg) const;

  AppPlatform platform_;
  std::vector<std::string> args_;
  AudioOutput audio_;
  SceneLibrary scenes_;
  std::string sceneID_;
  std::unique_ptr<HudPanel> panel_;
  std::unique_ptr<HudView> web_;
  std::unique_ptr<Timer> timer_;
  bool ready_ = false;
  bool dragging_ = false;
  double dismissAt_ = 0;
  std::optional<VolumeState> lastState_;
  std::unique_ptr<VolumeKeys> keys_;

  // The composed page, kept so that it can be loaded again after a crash.
  std::optional<std::string> page_;
  bool pageLoaded_ = false;
  bool ownLoadPending_ = false;
  // Recovery from content-process ends is bounded: a page that kills its
  // process at once is retried with growing delays and then left alone.
  int crashesInARow_ = 0;
  double readySince_ = 0;
  std::unique_ptr<Timer> reloadTimer_;
};

}  // namespace kesh
