#include "app/repeat_backlog.h"

#include <algorithm>
#include <cmath>

namespace kesh {

bool RepeatBacklog::accept(int kind, double startedAt, double now, double servingSince) {
  const auto it = lastStarted_.find(kind);
  if (it == lastStarted_.end()) {
    lastStarted_.emplace(kind, startedAt);
    return true;
  }
  // Commands started together (a script's, or presses racing the program's
  // start) may arrive in any order: the newest start seen is the reference.
  const double previous = it->second;
  it->second = std::max(previous, startedAt);
  const bool repeat = std::abs(startedAt - previous) < kRepeatSeconds;
  const bool late = now - std::max(startedAt, servingSince) > kLagSeconds;
  return !(repeat && late);
}

}  // namespace kesh
