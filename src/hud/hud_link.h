// One running HUD helper process as the program sees it: messages go out, and
// the helper's checked messages, or its end, come back on the main thread.
// Destroying the link ends the helper.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hud/hud_protocol.h"

namespace kesh {

// Why a helper is gone.
enum class HelperEnd {
  exited,   // it ended or was killed (crash, signal, lost connection)
  refused,  // it sent a message the program refused; it has been killed
  killed,   // killed on request (kill())
};

struct HudLinkEvents {
  std::function<void(const hud_wire::FromHelper&)> message;
  // Once, after the last message; the link may be destroyed from inside it.
  std::function<void(HelperEnd, const std::string& detail)> ended;
};

class HudLink {
 public:
  virtual ~HudLink() = default;
  // Queues the message; never waits for the helper.
  virtual void send(const hud_wire::ToHelper& message) = 0;
  // Ends the helper at once, whatever state it is in; reported as killed.
  virtual void kill() = 0;
};

// Starts a helper; none when it cannot be started (reported on stderr).
using HudLinkFactory = std::function<std::unique_ptr<HudLink>(HudLinkEvents)>;

}  // namespace kesh

namespace kesh {

// Starts one helper at once, ahead of need, and hands it to the first caller;
// later callers start their own. The program's start-up runs while that
// helper loads its libraries. One that has ended before it is wanted is
// dropped for a fresh one. Nothing the helper sends before it is handed over
// is kept (it sends nothing before it has a page).
HudLinkFactory prestartedHudLinkFactory(const HudLinkFactory& start);

}  // namespace kesh
