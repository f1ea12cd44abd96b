// kesh-volume-ctl's command line read into an application action, and the one
// message it sends for it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ctl/ctl_request.h"

namespace kesh::ctl {
namespace {

// Each row gives the command line and the action it must yield. The refused rows pin down the
// strictness: words match exactly and by case, one volume word is allowed even when the second
// repeats it, and `keys` takes a single known word after it and no `--fine`.
TEST(CtlArguments, NameTheActionOrSayWhatIsWrong) {
  struct Case {
    std::vector<std::string_view> args;
    const char* action;  // nullptr: refused
  };
  const Case cases[] = {
      {{"up"}, "volume-up"},
      {{"down"}, "volume-down"},
      {{"mute"}, "mute"},
      {{"up", "--fine"}, "volume-up-fine"},
      {{"--fine", "down"}, "volume-down-fine"},
      // A Shift+Alt binding of the mute key mutes, as the key does.
      {{"mute", "--fine"}, "mute"},
      {{}, nullptr},
      {{"--fine"}, nullptr},
      {{"up", "down"}, nullptr},
      {{"up", "up"}, nullptr},
      {{"louder"}, nullptr},
      {{"UP"}, nullptr},
      {{"up", "--fine=1"}, nullptr},
      {{"volume-up"}, nullptr},
      {{"keys", "take"}, "take-volume-keys"},
      {{"keys", "give-back"}, "give-back-volume-keys"},
      {{"keys"}, nullptr},
      {{"keys", "grab"}, nullptr},
      {{"keys", "take", "--fine"}, nullptr},
      {{"take", "keys"}, nullptr},
      {{""}, nullptr},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Brackets keep an empty argument visible in a failure message: {""} prints as [] while {}
    // prints nothing.
    for (auto a : c.args) shown += "[" + std::string(a) + "]";
    const auto request = parseArguments(c.args);
    // A row without arguments has to be a refused one, because this branch reads c.args.front().
    if (c.action) {
      ASSERT_TRUE(request) << shown << ": " << request.error();
      EXPECT_FALSE(request->help) << shown;
      EXPECT_EQ(request->action, c.action) << shown;
      // Only the key hand-off waits for an outcome.
      EXPECT_EQ(request->awaitOutcome, c.args.front() == "keys") << shown;
    } else {
      // The action is streamed only when the assertion fails, which is just when the request holds
      // a value to read.
      ASSERT_FALSE(request) << shown << " gave " << request->action;
      EXPECT_FALSE(request.error().empty()) << shown;
    }
  }
}

// The row {"louder", "-h"} shows that a word refused on its own is no error once help is asked
// for.
TEST(CtlArguments, HelpWinsOverEverythingElse) {
  for (const std::vector<std::string_view>& args :
       {std::vector<std::string_view>{"--help"}, {"-h"}, {"up", "--help"}, {"louder", "-h"}}) {
    const auto request = parseArguments(args);
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->help);
    EXPECT_TRUE(request->action.empty());
  }
  EXPECT_NE(usage().find("kesh-volume-ctl up|down|mute [--fine]"), std::string_view::npos);
}

TEST(CtlArguments, VersionIsAnsweredUnlessHelpIsAsked) {
  for (const std::vector<std::string_view>& args :
       {std::vector<std::string_view>{"--version"}, {"up", "--version"}, {"--version", "louder"}}) {
    const auto request = parseArguments(args);
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->version);
    EXPECT_FALSE(request->help);
    EXPECT_TRUE(request->action.empty());
  }
  // Version comes first here, so help wins by rank and not by position.
  const auto both = parseArguments({"--version", "--help"});
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->help);
  // Unlike help, version has no short form.
  EXPECT_FALSE(parseArguments({"-v"}));
}

}  // namespace
}  // namespace kesh::ctl
