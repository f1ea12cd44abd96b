// The launcher's platform-free decisions: where the prefix is, and which exit
// status each order of answers from the bus, the program and the clock gives.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/bundle.h"
#include "launcher/launch_sequence.h"

namespace kesh::launcher {
namespace {

// A path needs at least four components after the root.
// "/usr/libexec/kesh-volume/LoginItems/kesh-volume-launcher" loses the last four and leaves
// "/usr"; with only three there is nothing to name, and the result is empty rather than "/".
TEST(LauncherPrefix, IsTheOwnPathWithFourComponentsRemoved) {
  struct Case {
    const char* launcher;
    std::optional<std::string> prefix;
  };
  const Case cases[] = {
      {"/usr/libexec/kesh-volume/LoginItems/kesh-volume-launcher", "/usr"},
      {"/opt/kesh/build/libexec/kesh-volume/LoginItems/kesh-volume-launcher", "/opt/kesh/build"},
      // Exactly four components: the prefix is the root.
      {"/libexec/kesh-volume/LoginItems/kesh-volume-launcher", "/"},
      {"/kesh-volume/LoginItems/kesh-volume-launcher", std::nullopt},
      {"/", std::nullopt},
      // Dots and doubled or trailing separators are no components of their own.
      {"/usr/libexec/./kesh-volume//LoginItems/kesh-volume-launcher", "/usr"},
      {"/usr/lib/../libexec/kesh-volume/LoginItems/kesh-volume-launcher", "/usr"},
      {"/usr/libexec/kesh-volume/LoginItems/kesh-volume-launcher/", "/usr"},
      // A relative path says nothing about where the installation is.
      {"libexec/kesh-volume/LoginItems/kesh-volume-launcher", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto prefix = prefixOf(c.launcher);
    // Path equality goes element by element, so a result of "/usr/" would fail against "/usr": the
    // trailing separator adds an empty element.
    if (c.prefix)
      EXPECT_EQ(prefix, std::filesystem::path(*c.prefix)) << c.launcher;
    else
      EXPECT_EQ(prefix, std::nullopt) << c.launcher;
  }
}

// Answers every start with the result fixed at construction and counts the requests.
class FakeStarter final : public ProgramStarter {
 public:
  explicit FakeStarter(bool succeeds) : succeeds_(succeeds) {}
  bool start() override {
    // Counted before the result is known, so a failed start still counts: "the start fails"
    // expects 1.
    ++starts;
    return succeeds_;
  }
  int starts = 0;

 private:
  bool succeeds_;
};

enum class Event { owned, notOwned, ended, timeout };

TEST(LaunchSequence, TheFirstDecidingEventGivesTheStatus) {
  struct Case {
    const char* what;
    bool startSucceeds;
    std::vector<Event> events;
    int starts;
    // Empty while the sequence still waits; 0 once the name is owned, 1 after a failed start, an
    // early end or a timeout.
    std::optional<int> status;
  };
  using enum Event;
  const Case cases[] = {
      {"already running", true, {owned}, 0, 0},
      {"already running, later events ignored", true, {owned, notOwned, timeout}, 0, 0},
      {"started and its name appears", true, {notOwned, owned}, 1, 0},
      {"started, still waiting", true, {notOwned}, 1, std::nullopt},
      {"no owner yet, said twice, starts once", true, {notOwned, notOwned}, 1, std::nullopt},
      {"the start fails", false, {notOwned}, 1, 1},
      {"the program ends before its name appears", true, {notOwned, ended, owned}, 1, 1},
      {"the program ends after its name appeared", true, {notOwned, owned, ended}, 1, 0},
      {"no answer in time after the start", true, {notOwned, timeout, owned}, 1, 1},
      {"no answer from the bus at all", true, {timeout, notOwned}, 0, 1},
      {"an end reported before any start is not the program's", true, {ended}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeStarter starter(c.startSucceeds);
    LaunchSequence sequence(starter);
    // Every event is delivered, also after the deciding one. In {notOwned, ended, owned} the end
    // gives 1, and the late owner must not turn it into 0.
    for (Event e : c.events) {
      switch (e) {
        case owned:
          sequence.nameOwned();
          break;
        case notOwned:
          sequence.nameNotOwned();
          break;
        case ended:
          sequence.programEnded();
          break;
        case timeout:
          sequence.timedOut();
          break;
      }
    }
    EXPECT_EQ(starter.starts, c.starts) << c.what;
    EXPECT_EQ(sequence.status(), c.status) << c.what;
    // False in two ways: no start was asked for (0 starts), or one was asked for and failed (1
    // start, startSucceeds false).
    EXPECT_EQ(sequence.programStarted(), c.starts > 0 && c.startSucceeds) << c.what;
  }
}

}  // namespace
}  // namespace kesh::launcher
