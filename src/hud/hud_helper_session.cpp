/*
 * Stands between the program's decoded messages and the panel with its web view. The handle method
 * turns messages into panel or view calls, making the view when a load needs it, while the view's
 * reports arrive through the delegate methods and leave through send_. The flags loaded_,
 * ownLoadPending_ and detached_ carry the effect of earlier messages into later calls.
 */
#include "hud/hud_helper_session.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "hud/hud_message.h"
#include "hud/navigation_policy.h"

namespace kesh {

namespace wire = hud_wire;

HudHelperSession::HudHelperSession(HudPanel& panel, MakeView makeView, Send send)
    : panel_(panel), makeView_(std::move(makeView)), send_(std::move(send)) {}

// The view goes first: it removes itself from the panel.
HudHelperSession::~HudHelperSession() { view_.reset(); }

void HudHelperSession::prepare() {
  if (!view_) view_ = makeView_(panel_, *this);
}

void HudHelperSession::handle(const wire::ToHelper& message) {
  std::visit(
      [this](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, wire::LoadPage>) {
          prepare();
          // Stays true from here on, and prepare has just made the view, so the branch below that
          // tests loaded_ can use view_ without a null check.
          loaded_ = true;
          // Set before the load starts, so that allowNavigation finds it when the view asks about
          // this load.
          ownLoadPending_ = true;
          view_->loadPage(m.html);
        } else if constexpr (std::is_same_v<T, wire::Show>) {
          show();
        } else if constexpr (std::is_same_v<T, wire::Hide>) {
          panel_.hide();
        } else if constexpr (std::is_same_v<T, wire::Detach>) {
          detached_ = true;
          if (view_) view_->removeMessageHandler();
        } else {
          if (!loaded_) return;  // nothing loaded yet: nothing to run it in
          if constexpr (std::is_same_v<T, wire::SetVolume>) view_->setVolume(m.value);
          if constexpr (std::is_same_v<T, wire::SetScene>) view_->setScene(m.scene);
          if constexpr (std::is_same_v<T, wire::SetSceneVisibility>)
            view_->setSceneVisibility(m.visible);
          if constexpr (std::is_same_v<T, wire::Ping>) {
            // The view never runs the answer after it is gone, and it goes
            // before the session.
            view_->ping([this, number = m.number] { send_(wire::Pong{number}); });
          }
        }
      },
      message);
}

void HudHelperSession::show() {
  // A hidden panel is positioned before it comes up; a repeated Show leaves a visible one where it
  // is. Without a work area, as with a layer surface, no move is made.
  if (!panel_.visible()) {
    if (auto area = panel_.workAreaUnderPointer()) {
      const auto [x, y] = hudPanelOrigin(*area, panel_.width(), panel_.height());
      panel_.moveTo(x, y);
    }
  }
  panel_.present();
}

bool HudHelperSession::allowNavigation(const NavigationAction& action) {
  const bool allowed = navigationAllowed(action, ownLoadPending_);
  // An allowed about:blank uses up the pending load; other addresses and refused requests leave
  // the flag as it was.
  if (allowed && action.uri == "about:blank") ownLoadPending_ = false;
  return allowed;
}

void HudHelperSession::receiveMessage(const nlohmann::json& body) {
  if (detached_) return;
  const auto message = parseHudMessage(body);
  if (!message) return;  // the page's noise stays here
  switch (message->type) {
    case HudMessage::Type::ready:
      send_(wire::PageReady{});
      return;
    case HudMessage::Type::volume:
      send_(wire::PageVolume{message->level});
      return;
    case HudMessage::Type::dragStart:
      send_(wire::DragStart{});
      return;
    case HudMessage::Type::dragEnd:
      send_(wire::DragEnd{});
      return;
  }
}

// A crash matches neither test and goes out with the reason a new PageEnded starts with.
void HudHelperSession::webProcessTerminated(WebProcessEnd why) {
  wire::PageEnded ended;
  if (why == WebProcessEnd::memoryLimit) ended.why = wire::PageEnded::Why::memoryLimit;
  if (why == WebProcessEnd::stopped) ended.why = wire::PageEnded::Why::stopped;
  // hostEnded is the program's own verdict on this process, never sent.
  send_(ended);
}

void HudHelperSession::webProcessResponsive(bool responsive) {
  send_(wire::Responsive{responsive});
}

}  // namespace kesh
