#include <memory>
#include <utility>

#include "update/update_check.h"

namespace kesh {
namespace {

class ClientUpdateCheck final : public UpdateCheck {
 public:
  ClientUpdateCheck(UpdateSettings settings, MainLoop& loop)
      : loop_(loop), client_(std::move(settings)) {}

  // The alive token goes first: a result posted while the client is being torn
  // down (its abort ends the transfer with an error) finds it expired and is
  // dropped on the main thread, where the check is destroyed too.
  ~ClientUpdateCheck() override { alive_.reset(); }

  void start(Done done) override {
    std::weak_ptr<void> alive = alive_;
    MainLoop* loop = &loop_;
    client_.check([loop, alive, done = std::move(done)](UpdateClient::Result result) mutable {
      // On the transfer thread (or, for a check refused at once, the caller's):
      // only hand over. Even a refusal arrives at a later turn, as promised.
      loop->post([alive, done = std::move(done), result = std::move(result)]() mutable {
        if (alive.lock()) done(std::move(result));
      });
    });
  }

 private:
  MainLoop& loop_;
  std::shared_ptr<void> alive_ = std::make_shared<int>(0);
  UpdateClient client_;  // last: stops and joins its thread before the rest goes
};

}  // namespace

std::unique_ptr<UpdateCheck> makeClientUpdateCheck(UpdateSettings settings, MainLoop& loop) {
  return std::make_unique<ClientUpdateCheck>(std::move(settings), loop);
}

}  // namespace kesh
