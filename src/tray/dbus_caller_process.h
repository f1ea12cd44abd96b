// The process behind a connection on the session bus, by the connection's
// unique name: the bus daemon's GetConnectionUnixProcessID, then the kernel's
// name for that process (/proc/PID/comm). Tray hosts disagree on what their
// calls mean, and nothing in a call says which host sent it. Answers are
// asynchronous, kept, and bounded; "" when the name cannot be found. Main
// thread only.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kesh::tray {

// The kernel's name for a process (/proc/PID/comm), "" when it cannot be read.
std::string processName(guint32 pid);

// A unique name is never given to another connection, so answers are kept
// (the latest kKept of them). Asking is bounded too: a name that many callers
// wait for, or one more name while many are on their way, is answered "" at
// once.
class CallerProcesses {
 public:
  using Done = std::function<void(const std::string& name)>;
  static constexpr std::size_t kKept = 32;
  static constexpr std::size_t kMostAsked = 16;
  static constexpr std::size_t kMostWaiting = 64;
  static constexpr int kTimeoutMs = 2000;

  // Until attached, every name is answered "" at once. `cancellable` ends
  // the calls on their way; both must outlive this object's use.
  void attach(GDBusConnection* bus, GCancellable* cancellable);

  // Calls `done` with the name, "" when it cannot be found: at once when the
  // name is known, else when the bus answers.
  void lookUp(const std::string& unique, Done done);

 private:
  struct Query;
  static void onProcessId(GObject* bus, GAsyncResult* result, gpointer data);
  void answer(const std::string& unique, const std::string& name);

  GDBusConnection* bus_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  std::deque<std::pair<std::string, std::string>> known_;
  std::unordered_map<std::string, std::vector<Done>> waiting_;
  const std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace kesh::tray
