#include "app/repeat_backlog.h"

namespace kesh {

bool RepeatBacklog::accept(int kind, double startedAt, double now) {
  const auto it = lastStarted_.find(kind);
  if (it == lastStarted_.end()) {
    lastStarted_.emplace(kind, startedAt);
    return true;
  }
  const double previous = it->second;
  if (startedAt <= previous) return false;
  it->second = startedAt;
  const bool repeat = startedAt - previous < kRepeatSeconds;
  const bool late = now - startedAt > kLagSeconds;
  return !(repeat && late);
}

}  // namespace kesh
