#include "hud/helper_hud.h"

#include <cstdio>
#include <type_traits>
#include <utility>

namespace kesh {

namespace wire = hud_wire;

// ---- panel ------------------------------------------------------------------

HelperHudPanel::HelperHudPanel(HudLinkFactory startHelper) : startHelper_(std::move(startHelper)) {}

HelperHudPanel::~HelperHudPanel() = default;

void HelperHudPanel::present() {
  if (!view_ || !view_->helperRunning()) return;
  view_->send(wire::Show{});
  visible_ = true;
}

void HelperHudPanel::hide() {
  if (view_) view_->send(wire::Hide{});
  visible_ = false;
}

std::unique_ptr<HudView> HelperHudPanel::makeView(HudViewDelegate& delegate) {
  return std::make_unique<HelperHudView>(*this, delegate);
}

// ---- view -------------------------------------------------------------------

HelperHudView::HelperHudView(HelperHudPanel& panel, HudViewDelegate& delegate)
    : panel_(panel), delegate_(delegate) {
  panel_.view_ = this;
}

HelperHudView::~HelperHudView() {
  // The link's destructor ends the helper and reports nothing more.
  link_.reset();
  panel_.visible_ = false;
  if (panel_.view_ == this) panel_.view_ = nullptr;
}

void HelperHudView::loadPage(const std::string& html) {
  if (!link_) {
    const std::uint64_t generation = ++generation_;
    HudLinkEvents events;
    events.message = [this, generation](const wire::FromHelper& m) {
      if (generation == generation_) received(m);
    };
    events.ended = [this, generation](HelperEnd end, const std::string& detail) {
      if (generation != generation_) return;
      std::fprintf(stderr, "kesh-volume: the HUD process ended: %s\n", detail.c_str());
      helperEnded(end);
    };
    link_ = panel_.startHelper_(std::move(events));
  }
  send(wire::LoadPage{html});
}

void HelperHudView::send(const wire::ToHelper& message) {
  if (link_) link_->send(message);
}

void HelperHudView::setVolume(const nlohmann::json& value) { send(wire::SetVolume{value}); }

void HelperHudView::setScene(const nlohmann::json& scene) { send(wire::SetScene{scene}); }

void HelperHudView::setSceneVisibility(bool visible) { send(wire::SetSceneVisibility{visible}); }

void HelperHudView::removeMessageHandler() {
  detached_ = true;
  send(wire::Detach{});
}

void HelperHudView::ping(std::function<void()> answered) {
  if (!link_) return;  // no page to answer: the watch sees the silence
  const std::uint64_t number = ++nextPing_;
  pings_.emplace(number, std::move(answered));
  send(wire::Ping{number});
}

void HelperHudView::terminateWebProcess() {
  if (!link_) return;
  ending_ = WebProcessEnd::stopped;
  link_->kill();
}

void HelperHudView::received(const wire::FromHelper& message) {
  std::visit(
      [this](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, wire::Pong>) {
          auto node = pings_.extract(m.number);
          if (!node.empty()) node.mapped()();
        } else if constexpr (std::is_same_v<T, wire::PageEnded>) {
          pings_.clear();  // the process that would answer them is gone
          WebProcessEnd why = WebProcessEnd::crashed;
          if (m.why == wire::PageEnded::Why::memoryLimit) why = WebProcessEnd::memoryLimit;
          if (m.why == wire::PageEnded::Why::stopped) why = WebProcessEnd::stopped;
          delegate_.webProcessTerminated(why);
        } else if constexpr (std::is_same_v<T, wire::Responsive>) {
          delegate_.webProcessResponsive(m.responsive);
        } else {
          // The page's own messages, in the form the page posts them.
          if (detached_) return;
          nlohmann::json body;
          if constexpr (std::is_same_v<T, wire::PageReady>) body = {{"type", "ready"}};
          if constexpr (std::is_same_v<T, wire::PageVolume>)
            body = {{"type", "volume"}, {"level", m.level}};
          if constexpr (std::is_same_v<T, wire::DragStart>) body = {{"type", "drag-start"}};
          if constexpr (std::is_same_v<T, wire::DragEnd>) body = {{"type", "drag-end"}};
          delegate_.receiveMessage(body);
        }
      },
      message);
}

void HelperHudView::helperEnded(HelperEnd end) {
  // The panel went with the process; a new helper starts with the next load.
  auto gone = std::move(link_);
  ++generation_;
  pings_.clear();
  panel_.visible_ = false;
  WebProcessEnd why = WebProcessEnd::hostEnded;
  if (end == HelperEnd::killed) why = ending_.value_or(WebProcessEnd::stopped);
  ending_.reset();
  // The link is released only after the report, so the adapter's frame that
  // called us is still alive while the delegate runs (it may start a new one).
  delegate_.webProcessTerminated(why);
  (void)gone;
}

}  // namespace kesh
