// The launcher's decision once the prefix holds the program. The first answer
// about the application id's bus name decides whether to start the program:
// owned means it already runs (status 0, nothing started); not owned starts
// it. After the start the name appearing ends with 0; the program ending
// first, a failed start or the timeout end with 1. The first status decided
// is final: later events change nothing.
#pragma once

#include <chrono>
#include <optional>

namespace kesh::launcher {

// How long the launcher waits, from its start, for any answer.
inline constexpr std::chrono::seconds kAnswerTimeout{12};

// Starts the program detached, with "--login".
class ProgramStarter {
 public:
  virtual ~ProgramStarter() = default;
  // False when the program could not be started.
  virtual bool start() = 0;
};

class LaunchSequence {
 public:
  explicit LaunchSequence(ProgramStarter& starter) : starter_(starter) {}

  // The application id's bus name has (or gets) an owner.
  void nameOwned();
  // The bus name has no owner (or lost it).
  void nameNotOwned();
  // The started program ended.
  void programEnded();
  void timedOut();

  // The exit status, once decided.
  std::optional<int> status() const { return status_; }
  bool programStarted() const { return started_; }

 private:
  enum class Phase { asking, waiting, done };
  void finish(int status);

  ProgramStarter& starter_;
  Phase phase_ = Phase::asking;
  bool started_ = false;
  std::optional<int> status_;
};

}  // namespace kesh::launcher
