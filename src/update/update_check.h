// UpdateCheck: one update check as the running program's updater sees it. The
// result always comes later, on the main thread, so the updater never meets a
// transfer thread. The real check wraps UpdateClient; tests use a fake.
#pragma once

#include <functional>
#include <memory>

#include "desktop/main_loop.h"
#include "update/update_client.h"

namespace kesh {

class UpdateCheck {
 public:
  using Done = std::function<void(UpdateClient::Result)>;
  virtual ~UpdateCheck() = default;
  // Starts one check; `done` runs once, at a later turn of the main loop, and
  // never after this object is gone. The caller starts no second check before
  // `done` has run.
  virtual void start(Done done) = 0;
};

// A check of `settings`' manifest through UpdateClient. Its completion comes on
// the client's transfer thread and is handed to the main thread with
// loop.post(), which must therefore be callable from another thread (the GLib
// adapter's is: it attaches to the default main context). `loop` must outlive
// the check.
std::unique_ptr<UpdateCheck> makeClientUpdateCheck(UpdateSettings settings, MainLoop& loop);

}  // namespace kesh
