// The HUD ports on a helper process: the panel and the web view live in the
// helper (src/hud/hud_helper_main.cpp), and these stand-ins pass the
// controller's calls over the link and the helper's reports back. A view
// starts its helper with its first page load and ends it when destroyed; a
// helper that dies, hangs (killed through terminateWebProcess) or sends
// anything the program does not expect counts as an ended content process.
// Main thread only; nothing here waits for the helper.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "hud/hud_link.h"
#include "hud/hud_ports.h"

namespace kesh {

class HelperHudView;

class HelperHudPanel final : public HudPanel {
 public:
  explicit HelperHudPanel(HudLinkFactory startHelper);
  ~HelperHudPanel() override;
  HelperHudPanel(const HelperHudPanel&) = delete;
  HelperHudPanel& operator=(const HelperHudPanel&) = delete;

  bool visible() const override { return visible_; }
  // None: the helper places the panel itself, on the display it runs on.
  std::optional<Rect> workAreaUnderPointer() const override { return std::nullopt; }
  int width() const override { return kHudPanelWidth; }
  int height() const override { return kHudPanelHeight; }
  void moveTo(int, int) override {}
  void present() override;
  void hide() override;

  // The web view in this panel; the panel must outlive it.
  std::unique_ptr<HudView> makeView(HudViewDelegate& delegate);

 private:
  friend class HelperHudView;
  HudLinkFactory startHelper_;
  HelperHudView* view_ = nullptr;
  bool visible_ = false;
};

class HelperHudView final : public HudView {
 public:
  HelperHudView(HelperHudPanel& panel, HudViewDelegate& delegate);
  ~HelperHudView() override;
  HelperHudView(const HelperHudView&) = delete;
  HelperHudView& operator=(const HelperHudView&) = delete;

  // Starts a helper when none runs (the first load, or after one ended).
  void loadPage(const std::string& html) override;
  void setVolume(const nlohmann::json& value) override;
  void setScene(const nlohmann::json& scene) override;
  void setSceneVisibility(bool visible) override;
  void removeMessageHandler() override;
  void ping(std::function<void()> answered) override;
  // Kills the helper: a hung helper cannot be asked for anything.
  void terminateWebProcess() override;

  bool helperRunning() const { return link_ != nullptr; }
  // Sends to the running helper; dropped when none runs.
  void send(const hud_wire::ToHelper& message);

 private:
  void received(const hud_wire::FromHelper& message);
  void helperEnded(HelperEnd end);

  HelperHudPanel& panel_;
  HudViewDelegate& delegate_;
  std::unique_ptr<HudLink> link_;
  bool detached_ = false;
  // Set when the program ends the helper itself, until the end is reported.
  std::optional<WebProcessEnd> ending_;
  std::uint64_t nextPing_ = 0;
  std::map<std::uint64_t, std::function<void()>> pings_;
  // Guards callbacks that outlive a helper: a stale link's late reports are
  // told apart by generation.
  std::uint64_t generation_ = 0;
};

}  // namespace kesh
