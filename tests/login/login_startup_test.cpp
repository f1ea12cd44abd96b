// Start at login through fake autostart entries: the state rule of both
// mechanisms, every path of the switch with its failures, and the quiet-launch
// test.
#include "login/login_startup.h"

#include <gtest/gtest.h>

#include "login_fakes.h"

namespace kesh {
namespace {

using testing::FakeAutostart;
using testing::FakeDefaults;
using testing::FakeLoginItemsSettings;
using Status = AutostartStatus;
using Strings = std::vector<std::string>;

// Drives LoginStartup and detectLaunchAtLogin through the in-memory fakes. The fixture tests set
// entry statuses, call toggle() and then check the recorded calls, the resulting state and how
// often the settings were opened. With ownEntry true the state comes from the two entries; with it
// false it comes from a flag in the defaults. The quiet-launch tests need no fixture and give
// detectLaunchAtLogin a defaults store, arguments and an optional autostart id.
const LoginError kDiskFull{"g-file-error-quark", 22, "/home/u/.config/autostart: No space left"};

class LoginStartupTest : public ::testing::Test {
 protected:
  FakeAutostart entries;
  FakeDefaults defaults;
  FakeLoginItemsSettings settings;
  // Declared after the fakes because members are built in declaration order and this one takes
  // them in its constructor. Each test gets a fresh set, with both entries not registered.
  LoginStartup login{entries, defaults, settings};
};

TEST(LoginStateText, OnlyTheThreeExactTextsNameAState) {
  for (LoginState state : {LoginState::off, LoginState::on, LoginState::needsApproval}) {
    EXPECT_EQ(loginStateFromRawValue(rawValue(state)), state);
  }
  EXPECT_EQ(rawValue(LoginState::needsApproval), "needsApproval");
  // No trimming and no case folding: a near miss yields no state instead of a guess.
  for (std::string_view text : {"", "On", "OFF", "needsapproval", " on", "on ", "needs_approval"}) {
    EXPECT_EQ(loginStateFromRawValue(text), std::nullopt) << '"' << text << '"';
  }
}

TEST_F(LoginStartupTest, StateFromBothEntries) {
  struct Case {
    Status main, launcher;
    LoginState expected;
  };
  const Case cases[] = {
      {Status::notRegistered, Status::notRegistered, LoginState::off},
      {Status::notFound, Status::notFound, LoginState::off},
      {Status::notRegistered, Status::notFound, LoginState::off},
      {Status::enabled, Status::notRegistered, LoginState::on},
      {Status::notFound, Status::enabled, LoginState::on},
      // Enabled anywhere outweighs waiting for approval anywhere.
      {Status::requiresApproval, Status::enabled, LoginState::on},
      {Status::enabled, Status::requiresApproval, LoginState::on},
      {Status::requiresApproval, Status::notRegistered, LoginState::needsApproval},
      {Status::notFound, Status::requiresApproval, LoginState::needsApproval},
  };
  // One fixture serves all rows, so both statuses are set each time to keep a row from inheriting
  // the one before.
  for (const auto& c : cases) {
    entries[AutostartEntry::main] = c.main;
    entries[AutostartEntry::launcher] = c.launcher;
    EXPECT_EQ(login.state(), c.expected)
        << static_cast<int>(c.main) << "," << static_cast<int>(c.launcher);
  }
  // Asking for the state must not register or unregister anything.
  EXPECT_TRUE(entries.calls.empty());
}

// The main entry is not registered, so toggle() passes over it and makes a single call.
TEST_F(LoginStartupTest, OnlyTheLaunchersEntryOnIsSwitchedOffAlone) {
  entries[AutostartEntry::launcher] = Status::enabled;
  ASSERT_EQ(login.state(), LoginState::on);

  ASSERT_TRUE(login.toggle().has_value());

  EXPECT_EQ(entries.calls, Strings{"unregister launcher"});
  EXPECT_EQ(login.state(), LoginState::off);
  EXPECT_EQ(settings.opened, 0);
}

// An entry waiting for approval counts as live, so main is unregistered here although only the
// launcher is enabled.
TEST_F(LoginStartupTest, SwitchingOffRemovesEveryLiveEntryOwnFirst) {
  entries[AutostartEntry::main] = Status::requiresApproval;
  entries[AutostartEntry::launcher] = Status::enabled;

  ASSERT_TRUE(login.toggle().has_value());

  EXPECT_EQ(entries.calls, (Strings{"unregister main", "unregister launcher"}));
  EXPECT_EQ(login.state(), LoginState::off);
}

// Waiting for approval counts as switched on for toggle(), so it removes the entry instead of
// registering again. The launcher is notFound and gets no call.
TEST_F(LoginStartupTest, SwitchingOffWhileWaitingForApprovalDoesNotOpenTheSettingsAgain) {
  entries[AutostartEntry::main] = Status::requiresApproval;
  entries[AutostartEntry::launcher] = Status::notFound;
  ASSERT_EQ(login.state(), LoginState::needsApproval);

  ASSERT_TRUE(login.toggle().has_value());

  EXPECT_EQ(entries.calls, Strings{"unregister main"});
  EXPECT_EQ(login.state(), LoginState::off);
  EXPECT_EQ(settings.opened, 0);
}

// Both entries are off at the start, main by the fixture's default, so toggle() takes the
// registering branch.
TEST_F(LoginStartupTest, SwitchingOnRegistersTheOwnEntryOnly) {
  entries[AutostartEntry::launcher] = Status::notFound;

  ASSERT_TRUE(login.toggle().has_value());

  EXPECT_EQ(entries.calls, Strings{"register main"});
  EXPECT_EQ(login.state(), LoginState::on);
  EXPECT_EQ(settings.opened, 0);
}

// Needing approval is not an error: toggle() still succeeds, and the settings open so that the
// user can approve.
TEST_F(LoginStartupTest, RegistrationThatWaitsForApprovalOpensTheSettingsOnce) {
  entries.registeredStatus = Status::requiresApproval;

  ASSERT_TRUE(login.toggle().has_value());

  EXPECT_EQ(login.state(), LoginState::needsApproval);
  EXPECT_EQ(settings.opened, 1);
}

TEST_F(LoginStartupTest, AFailedRegistrationIsPassedOnUnchanged) {
  entries.registerFailure = kDiskFull;

  auto result = login.toggle();

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kDiskFull);
  EXPECT_EQ(login.state(), LoginState::off);
  EXPECT_EQ(settings.opened, 0);
}

// Main is handled first, so its failure ends the switch and the launcher stays enabled. The log
// shows the one failed attempt.
TEST_F(LoginStartupTest, AFailedUnregistrationStopsBeforeTheNextEntry) {
  entries[AutostartEntry::main] = Status::enabled;
  entries[AutostartEntry::launcher] = Status::enabled;
  entries.unregisterFailure[0] = kDiskFull;

  auto result = login.toggle();

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kDiskFull);
  EXPECT_EQ(entries.calls, Strings{"unregister main"});
  EXPECT_EQ(entries[AutostartEntry::launcher], Status::enabled);
}

// Nothing is rolled back: main stays removed, and the state then follows the launcher alone, which
// still waits for approval.
TEST_F(LoginStartupTest, ASecondFailedUnregistrationLeavesTheFirstDone) {
  entries[AutostartEntry::main] = Status::enabled;
  entries[AutostartEntry::launcher] = Status::requiresApproval;
  entries.unregisterFailure[1] = kDiskFull;

  auto result = login.toggle();

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kDiskFull);
  EXPECT_EQ(entries[AutostartEntry::main], Status::notRegistered);
  EXPECT_EQ(login.state(), LoginState::needsApproval);
}

// Both entries are enabled yet the state is off, because the flag is absent and reads as false.
// Writing the flag is what turns it on.
TEST_F(LoginStartupTest, OlderFacilityReadsOnlyTheRecord) {
  entries.ownEntry = false;
  entries[AutostartEntry::main] = Status::enabled;
  entries[AutostartEntry::launcher] = Status::enabled;
  EXPECT_EQ(login.state(), LoginState::off);

  ASSERT_TRUE(defaults.writeFlag(defaults_key::kLegacyLoginItemEnabled, true).has_value());
  EXPECT_EQ(login.state(), LoginState::on);
}

TEST_F(LoginStartupTest, OlderFacilitySwitchesTheLauncherAndRecordsIt) {
  entries.ownEntry = false;

  ASSERT_TRUE(login.toggle().has_value());
  EXPECT_EQ(login.state(), LoginState::on);
  EXPECT_TRUE(defaults.readFlag(defaults_key::kLegacyLoginItemEnabled));

  // The second toggle reads the flag saved by the first, so it asks the launcher to go off.
  ASSERT_TRUE(login.toggle().has_value());
  EXPECT_EQ(login.state(), LoginState::off);
  EXPECT_EQ(defaults.values.count(std::string(defaults_key::kLegacyLoginItemEnabled)), 1u)
      << "switching off records false rather than forgetting";
  EXPECT_EQ(entries.calls, (Strings{"launcher on", "launcher off"}));
  EXPECT_EQ(settings.opened, 0);
}

// The flag may be recorded only once the launcher has accepted; otherwise the state would read on
// after a refusal.
TEST_F(LoginStartupTest, OlderFacilityRefusalIsTheProgramsOwnErrorAndChangesNothing) {
  entries.ownEntry = false;
  entries.launcherAccepts = false;

  auto result = login.toggle();

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().domain, "KeshVolume.LoginStartup");
  EXPECT_EQ(result.error().code, 1);
  EXPECT_EQ(result.error().description, "请将柯什音量放入「应用程序」后重试。");
  EXPECT_TRUE(defaults.values.empty());
  EXPECT_EQ(login.state(), LoginState::off);
}

// The launcher accepts here, so the error comes from saving the flag. Its domain, code and message
// carry over unchanged into a LoginError.
TEST_F(LoginStartupTest, OlderFacilityReportsARecordThatCannotBeSaved) {
  entries.ownEntry = false;
  defaults.failure = DefaultsError{"g-file-error-quark", 2, "/ro/defaults.ini: Read-only"};

  auto result = login.toggle();

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (LoginError{"g-file-error-quark", 2, "/ro/defaults.ini: Read-only"}));
}

TEST(LaunchAtLoginTest, QuietLaunches) {
  struct Case {
    const char* what;
    bool relaunchPending;
    Strings arguments;
    std::optional<std::string> autostartId;
    bool quiet;
  };
  // Three things make a launch quiet: the pending flag, an argument that is exactly --login at any
  // position, the first included, or a non-empty autostart id.
  const Case cases[] = {
      {"a launch by the user", false, {"/usr/bin/kesh-volume"}, std::nullopt, false},
      {"pending relaunch", true, {"/usr/bin/kesh-volume"}, std::nullopt, true},
      {"--login after another argument",
       false,
       {"/usr/bin/kesh-volume", "--preview", "--login"},
       std::nullopt,
       true},
      {"--login first", false, {"--login"}, std::nullopt, true},
      {"only the exact text",
       false,
       {"kesh", "--login=1", "--LOGIN", "-login", "login"},
       {},
       false},
      {"started by the session manager", false, {"kesh"}, "10d7e1b2a3", true},
      {"an empty autostart id", false, {"kesh"}, "", false},
  };
  for (const auto& c : cases) {
    // A new store per row, since a pending flag is used up by the call.
    testing::FakeDefaults defaults;
    if (c.relaunchPending) {
      ASSERT_TRUE(defaults.writeFlag(defaults_key::kKeshUpdateRelaunchPending, true).has_value());
    }
    const LaunchAtLogin result = detectLaunchAtLogin(defaults, c.arguments, c.autostartId);
    EXPECT_EQ(result.quiet, c.quiet) << c.what;
    EXPECT_FALSE(result.flagNotRemoved) << c.what;
  }
}

// Both calls share one store and have no other reason to be quiet, so the second result depends
// only on the flag being gone.
TEST(LaunchAtLoginTest, APendingRelaunchQuietsOnlyTheFirstLaunch) {
  testing::FakeDefaults defaults;
  ASSERT_TRUE(defaults.writeFlag(defaults_key::kKeshUpdateRelaunchPending, true).has_value());

  EXPECT_TRUE(detectLaunchAtLogin(defaults, {"kesh"}, std::nullopt).quiet);
  EXPECT_TRUE(defaults.values.empty()) << "the flag is removed, not set to false";
  EXPECT_FALSE(detectLaunchAtLogin(defaults, {"kesh"}, std::nullopt).quiet);
}

TEST(LaunchAtLoginTest, AFlagThatCannotBeRemovedIsReported) {
  testing::FakeDefaults defaults;
  ASSERT_TRUE(defaults.writeFlag(defaults_key::kKeshUpdateRelaunchPending, true).has_value());
  const DefaultsError readOnly{"g-file-error-quark", 2, "defaults.ini: Read-only file system"};
  // Set after the flag is written, because the fake's failure would block that write too.
  defaults.failure = readOnly;

  const LaunchAtLogin result = detectLaunchAtLogin(defaults, {"kesh"}, std::nullopt);

  // The flag was read before its removal failed, so this launch is still quiet and the error is
  // returned beside that answer.
  EXPECT_TRUE(result.quiet);
  EXPECT_EQ(result.flagNotRemoved, readOnly);
}

// Only a true flag is consumed; a false one neither quiets the launch nor gets removed.
TEST(LaunchAtLoginTest, AFlagSetToFalseIsLeftAlone) {
  testing::FakeDefaults defaults;
  ASSERT_TRUE(defaults.writeFlag(defaults_key::kKeshUpdateRelaunchPending, false).has_value());

  EXPECT_FALSE(detectLaunchAtLogin(defaults, {"kesh"}, std::nullopt).quiet);
  EXPECT_EQ(defaults.values.size(), 1u);
}

}  // namespace
}  // namespace kesh
