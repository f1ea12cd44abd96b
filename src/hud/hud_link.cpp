#include "hud/hud_link.h"

#include <utility>

namespace kesh {

namespace {

struct Prestarted {
  std::unique_ptr<HudLink> link;
  HudLinkEvents owner;  // the events of whoever took the link
  bool taken = false;
  bool ended = false;
};

}  // namespace

HudLinkFactory prestartedHudLinkFactory(const HudLinkFactory& start) {
  auto state = std::make_shared<Prestarted>();
  std::weak_ptr<Prestarted> weak = state;
  HudLinkEvents events;
  events.message = [weak](const hud_wire::FromHelper& m) {
    auto s = weak.lock();
    if (s && s->taken && s->owner.message) s->owner.message(m);
  };
  events.ended = [weak](HelperEnd end, const std::string& detail) {
    auto s = weak.lock();
    if (!s) return;
    s->ended = true;
    if (!s->taken) {
      s->link.reset();  // dropped: a fresh one starts when one is wanted
      return;
    }
    // A copy: the owner may destroy the link, and with it these events.
    if (auto ended = s->owner.ended) ended(end, detail);
  };
  state->link = start(std::move(events));
  return [state, start](HudLinkEvents owner) -> std::unique_ptr<HudLink> {
    if (state->link && !state->taken && !state->ended) {
      state->taken = true;
      state->owner = std::move(owner);
      return std::move(state->link);
    }
    return start(std::move(owner));
  };
}

}  // namespace kesh
