// The HUD helper's side of the connection: applies the program's messages to
// the panel and the web view, keeps the page to the navigation rules, and
// passes on only the page's checked messages and the content process's state.
// Platform-free: the helper's entry point supplies the GTK panel, the WebKit
// view and the sending end.
#pragma once

#include <functional>
#include <memory>

#include "hud/hud_ports.h"
#include "hud/hud_protocol.h"

namespace kesh {

class HudHelperSession final : public HudViewDelegate {
 public:
  using MakeView = std::function<std::unique_ptr<HudView>(HudPanel&, HudViewDelegate&)>;
  using Send = std::function<void(const hud_wire::FromHelper&)>;

  // `panel` must outlive the session; the view is made with the first load.
  HudHelperSession(HudPanel& panel, MakeView makeView, Send send);
  ~HudHelperSession() override;

  // Makes the web view ahead of the first page: WebKit's start (its context,
  // its network process) then overlaps with the program's own start-up.
  void prepare();
  void handle(const hud_wire::ToHelper& message);

  // HudViewDelegate
  bool allowNavigation(const NavigationAction& action) override;
  void receiveMessage(const nlohmann::json& body) override;
  void webProcessTerminated(WebProcessEnd why) override;
  void webProcessResponsive(bool responsive) override;

 private:
  void show();

  HudPanel& panel_;
  MakeView makeView_;
  Send send_;
  std::unique_ptr<HudView> view_;
  bool loaded_ = false;
  bool ownLoadPending_ = false;
  bool detached_ = false;
};

}  // namespace kesh
