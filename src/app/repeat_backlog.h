// Tells a held key's backlog from a press, for the steps that a compositor's
// key binding starts one command per key repeat for. Each command says when
// it started; one that started right after another of its kind is a repeat,
// and a repeat that arrives long after it started is backlog from a busy
// machine: applying it would keep stepping after the key was released.
// Platform-free.
#pragma once

#include <map>

namespace kesh {

class RepeatBacklog {
 public:
  // Commands of one kind that start closer together than this are repeats
  // (GNOME and most compositors repeat every 25 to 40 ms after a first
  // delay of 250 to 600 ms).
  static constexpr double kRepeatSeconds = 0.7;
  // A repeat that took longer than this from its start to the program is
  // dropped: the last step lands at most this long after the release.
  static constexpr double kLagSeconds = 0.25;

  // Whether to apply a command of `kind` that started at `startedAt` and
  // arrives `now` (seconds of the system's monotonic clock). `servingSince`
  // is when the program began to answer: the time a command spent waiting
  // for a program that was still starting is no lag of the machine's.
  bool accept(int kind, double startedAt, double now, double servingSince = 0);

 private:
  std::map<int, double> lastStarted_;
};

}  // namespace kesh
