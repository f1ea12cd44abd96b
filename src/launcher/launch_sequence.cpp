#include "launcher/launch_sequence.h"

namespace kesh::launcher {

void LaunchSequence::nameOwned() {
  // Whether it ran already or just came up, the program is there.
  if (phase_ != Phase::done) finish(0);
}

void LaunchSequence::nameNotOwned() {
  // Only the first answer starts the program; once started, a name without
  // an owner is the state being waited out.
  if (phase_ != Phase::asking) return;
  if (!starter_.start()) {
    finish(1);
    return;
  }
  started_ = true;
  phase_ = Phase::waiting;
}

void LaunchSequence::programEnded() {
  if (phase_ == Phase::waiting) finish(1);
}

void LaunchSequence::timedOut() {
  if (phase_ != Phase::done) finish(1);
}

void LaunchSequence::finish(int status) {
  phase_ = Phase::done;
  status_ = status;
}

}  // namespace kesh::launcher
