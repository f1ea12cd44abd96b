// The updater on fakes: when scheduled checks run, what each outcome reports,
// when the update window comes up, and its wiring into the controller (the
// status menu's update entry, the welcome window's status and button).
#include "app_test_support.h"

namespace kesh {
namespace {

// Seconds, the unit of both the loop's clock and the wall clock here. Expected delays are compared
// as exact doubles, so they are written as sums of this value, such as kDay - 3600.
constexpr double kDay = 24 * 60 * 60;
const std::string kLastCheck(AppUpdater::kLastCheckKey);
const std::string kChecking = "正在检查更新…";
// The version named is the running one, not the one the check returned: a reply of 0.2.7 gives
// this same text.
const std::string kUpToDate = "当前已是最新版本 0.2.8";
const std::string kFailed = "更新未完成，可稍后重新检查。";
// The menu entry's plain title. It stands while a check runs, after an up-to-date reply and after
// a failure; a newer release or a build without checks replaces it.
const std::string kCheckTitle = "检查更新…";

// The message, unlike the code 7, comes back word for word in the window's failure text, so the
// expectations below depend on it.
UpdateClient::Result networkDown() {
  return unexpected(TransferError{7, "Couldn't connect to server"});
}

// The updater alone, its reports recorded.
class AppUpdaterTest : public ::testing::Test {
 protected:
  // Builds an updater but leaves start() to the test. It may be called again within a test: the
  // new updater replaces the old one but shares the same loop, stored values and recorded state,
  // much like a restart of the program.
  void make(bool checksEnabled = true) {
    AppUpdaterParts parts;
    // The updater owns the fake, while the state behind it is shared with the fixture. That is how
    // a test can count the starts and deliver a result after the parts have been moved away.
    parts.check = std::make_unique<FakeUpdateCheck>(check_);
    parts.wallClock = [this] { return wall(); };
    // Captures the shared state rather than the fixture. The count goes up when a window is
    // created, not when it is shown, so it tells a reused window from a second one.
    parts.makeWindow = [window = window_] {
      ++window->made;
      return std::make_unique<FakeUpdateWindow>(window);
    };
    parts.bringToFront = [this] { ++fronts_; };
    parts.checksEnabled = checksEnabled;
    updater_ = std::make_unique<AppUpdater>(loop_, defaults_, std::move(parts));
    // Set after construction but before start(), so reports made during start() are recorded.
    // Every report must come with busy false, even the one saying that a check is running.
    updater_->onStatus = [this](const std::string& text, bool busy) {
      reports_.push_back(text);
      EXPECT_FALSE(busy) << text;
    };
  }
  // The wall clock runs with the loop's, unless a test moves it alone.
  void advance(double seconds) { loop_.advance(seconds); }
  // wallClock_ is an offset, not the time itself. Advancing the loop moves both clocks together;
  // changing the offset moves the wall clock alone, as sleep or a clock change would.
  double wall() const { return wallClock_ + loop_.now(); }
  // Turns the updater's absolute due time into seconds from now. Empty means that nothing is
  // scheduled, which is different from a check due in 0 seconds.
  std::optional<double> dueIn() const {
    auto due = updater_->nextCheckDue();
    if (!due) return std::nullopt;
    return *due - loop_.now();
  }

  FakeLoop loop_;
  std::shared_ptr<std::map<std::string, double>> values_ =
      std::make_shared<std::map<std::string, double>>();
  // Built from values_, so it must stay declared after it. Both see the same map, which lets tests
  // plant and inspect stored numbers directly.
  FakeDefaults defaults_{values_};
  std::shared_ptr<UpdateCheckState> check_ = std::make_shared<UpdateCheckState>();
  std::shared_ptr<UpdateWindowState> window_ = std::make_shared<UpdateWindowState>();
  double wallClock_ = 1.8e9;
  int fronts_ = 0;
  std::vector<std::string> reports_;
  // Declared last so that it is destroyed first: its callbacks capture the fixture and use the
  // members above.
  std::unique_ptr<AppUpdater> updater_;
};

TEST_F(AppUpdaterTest, TheFirstCheckComesAMinuteAfterStartThenOneADay) {
  make();
  updater_->start();
  updater_->start();  // once only
  EXPECT_EQ(dueIn(), 60);
  advance(59.9);
  EXPECT_EQ(check_->started, 0);
  advance(0.1);
  EXPECT_EQ(check_->started, 1);
  EXPECT_FALSE(dueIn()) << "nothing is due while a check runs";

  advance(3);  // the check takes its time; the day counts from its end
  check_->finish(updateRelease("0.2.8"));
  // The check started at 60 s and ended at 63 s, and the end is what gets stored. The next one is
  // therefore due at 86463 s on the loop's clock, not at 86460 s.
  EXPECT_EQ(values_->at(kLastCheck), wall());
  EXPECT_EQ(dueIn(), kDay);
  advance(kDay - 1);
  EXPECT_EQ(check_->started, 1);
  advance(1);
  EXPECT_EQ(check_->started, 2);
  check_->finish(updateRelease("0.2.8"));
  advance(kDay);
  EXPECT_EQ(check_->started, 3);
  EXPECT_EQ(fronts_, 0) << "scheduled checks bring nothing to the front";
  // Three checks started but two reports: the third is still running, and a scheduled check does
  // not announce its start.
  EXPECT_EQ(reports_, (std::vector<std::string>{kUpToDate, kUpToDate}));
}

TEST_F(AppUpdaterTest, TheDailyCheckCountsTheTimeTheMachineSlept) {
  make();
  updater_->start();
  advance(60);
  check_->finish(updateRelease("0.2.8"));
  // Asleep for 30 hours: the wall clock moves on, the loop's clock does not.
  wallClock_ += 30 * 3600;
  // The wall clock already says more than a day has passed, yet nothing starts until the 3600th
  // second. The updater has to look at the wall clock again hourly; a single day-long timer would
  // miss the sleep.
  advance(3599);
  EXPECT_EQ(check_->started, 1);
  advance(1);
  EXPECT_EQ(check_->started, 2) << "due within the hour after waking";
  check_->finish(updateRelease("0.2.8"));

  // The wall clock set back a week: the loop's day still brings the check.
  wallClock_ -= 7 * kDay;
  // The wall clock now reads a week before the last check and would take eight days to show a day
  // gone by. The check must come from the loop's own 86400 s.
  advance(kDay);
  EXPECT_EQ(check_->started, 3);
}

// The expected delay is a day less the time since the last check, held between 60 s and a day.
// Checked 3600 s ago gives 82800 s; 86390 s ago would leave 10 s and is raised to 60; 5000 s in
// the future would give 91400 s and is cut to 86400.
TEST_F(AppUpdaterTest, ARecentCheckPutsTheFirstOneADayAfterIt) {
  const struct {
    const char* what;
    std::optional<double> lastAgo;  // seconds before the start
    double firstIn;
  } cases[] = {
      {"never checked", std::nullopt, 60},
      {"an hour ago", 3600, kDay - 3600},
      {"just now", 0, kDay},
      {"a day ago but for 10 s: not sooner than a minute", kDay - 10, 60},
      {"exactly a day ago", kDay, 60},
      {"a week ago", 7 * kDay, 60},
      {"in the future (clock set back)", -5000, kDay},
  };
  for (const auto& c : cases) {
    values_->clear();
    // Without a value the key stays absent, which is the never-checked case. The loop does not
    // advance between cases, so wall() is the same at planting and at start.
    if (c.lastAgo) (*values_)[kLastCheck] = wall() - *c.lastAgo;
    make();
    updater_->start();
    EXPECT_EQ(dueIn(), c.firstIn) << c.what;
  }
  // The stored moment is read once, at start.
  (*values_)[kLastCheck] = wall() - 3600;
  make();
  updater_->start();
  values_->clear();
  // The check is due after 82800 s, so this stops one second short. Expecting no start here also
  // requires that the updaters replaced in the loop above left no live timers behind, as several
  // were due after 60 s.
  advance(kDay - 3601);
  EXPECT_EQ(check_->started, 0);
  advance(1);
  EXPECT_EQ(check_->started, 1);
}

TEST_F(AppUpdaterTest, TheFirstCheckDelayCanBeSetInTheDefaults) {
  (*values_)[std::string(AppUpdater::kFirstCheckKey)] = 2;
  make();
  updater_->start();
  // No check finishes in this test, so no last-check time is stored and the configured delay alone
  // decides.
  EXPECT_EQ(dueIn(), 2);
  (*values_)[std::string(AppUpdater::kFirstCheckKey)] = 0;
  make();
  updater_->start();
  EXPECT_EQ(dueIn(), 60) << "0 or less keeps the minute";
}

TEST_F(AppUpdaterTest, AFailedCheckIsStoredAndTriedAgainWithinTheHour) {
  make();
  updater_->start();
  advance(60);
  check_->finish(networkDown());
  EXPECT_EQ(reports_, std::vector<std::string>{kFailed});
  // The failure is stored under the same key that start() reads. The running updater ignores the
  // day this would impose and tries again after 3600 s.
  EXPECT_EQ(values_->at(kLastCheck), wall()) << "a restart does not ask again at once";
  EXPECT_EQ(dueIn(), 3600);
  advance(3600);
  EXPECT_EQ(check_->started, 2);
  check_->finish(updateRelease("0.2.8"));
  EXPECT_EQ(dueIn(), kDay);
}

// Runs without start(), so every check here comes from a request. check() reports, brings the
// program forward and starts the check before it returns; the result arrives later through
// finish().
TEST_F(AppUpdaterTest, ARequestReportsTheOutcomeAndShowsANewerReleaseInTheWindow) {
  make();
  updater_->check();
  EXPECT_EQ(reports_, std::vector<std::string>{kChecking});
  EXPECT_EQ(fronts_, 1);
  EXPECT_EQ(check_->started, 1);
  check_->finish(updateRelease("0.2.8"));
  EXPECT_EQ(reports_, (std::vector<std::string>{kChecking, kUpToDate}));
  EXPECT_EQ(window_->said, std::vector<std::string>{"up to date 0.2.8"})
      << "a request is answered in the window whatever the outcome";

  // An older release is no update either.
  updater_->check();
  check_->finish(updateRelease("0.2.7"));
  EXPECT_EQ(reports_.back(), kUpToDate);

  updater_->check();
  check_->finish(updateRelease("0.3.0"));
  EXPECT_EQ(reports_.back(), "发现新版本 0.3.0…");
  ASSERT_EQ(window_->presented.size(), 1u);
  EXPECT_EQ(window_->presented[0], updateRelease("0.3.0"));

  // The window is kept: the next request brings the same one forward.
  updater_->check();
  check_->finish(updateRelease("0.3.1"));
  EXPECT_EQ(window_->made, 1);
  EXPECT_EQ(window_->presented.back().version, "0.3.1");

  updater_->check();
  check_->finish(networkDown());
  EXPECT_EQ(reports_.back(), kFailed);
  // The two entries are 0.3.0 and 0.3.1. A failure is recorded as something said in the window and
  // leaves the list of presented releases alone.
  EXPECT_EQ(window_->presented.size(), 2u);
  EXPECT_EQ(window_->said.back(), "failed 网络连接出错（Couldn't connect to server）。");
  EXPECT_EQ(window_->made, 1);
  EXPECT_FALSE(dueIn()) << "requests before start() schedule nothing";
}

TEST_F(AppUpdaterTest, ScheduledOutcomesNeverOpenTheWindow) {
  make();
  updater_->start();
  // Elements of a braced list are const, so each result is copied into the loop variable before it
  // can be moved into finish().
  for (auto result :
       {UpdateClient::Result(networkDown()), UpdateClient::Result(updateRelease("0.2.8")),
        UpdateClient::Result(updateRelease("0.3.0"))}) {
    // A day covers each of the waits met here: 60 s at first, 3600 s after the failure, a day
    // after the up-to-date reply. No further check is due while one runs, so each step starts
    // exactly one.
    advance(kDay);
    check_->finish(std::move(result));
  }
  EXPECT_EQ(window_->made, 0);
  EXPECT_EQ(reports_.back(), "发现新版本 0.3.0…");
}

// One case for each kind of error listed. Where the error carries a message it appears in
// brackets; the transfer code 28 is not shown, and invalidManifest has no detail to add.
TEST_F(AppUpdaterTest, EveryKindOfFailureIsNamedInTheWindow) {
  const std::vector<std::pair<UpdateError, std::string>> cases = {
      {UpdateFailure::invalidManifest, "failed 更新信息无效或签名不符。"},
      {JsonError{"syntax error"}, "failed 更新信息无法读取（syntax error）。"},
      {CryptoError{"bad point"}, "failed 无法校验更新信息（bad point）。"},
      {TransferError{28, "Timeout was reached"}, "failed 网络连接出错（Timeout was reached）。"},
  };
  make();
  for (const auto& [error, said] : cases) {
    updater_->check();
    check_->finish(unexpected(error));
    EXPECT_EQ(window_->said.back(), said);
  }
}

TEST_F(AppUpdaterTest, AnUndoneInstallIsShownOnceAtTheNextStart) {
  const std::string key(AppUpdater::kInstallFailedKey);
  const std::string text = "新版本 0.3.0 未能启动（程序退出，状态 1），已恢复为 0.2.8。";
  // Must be written before start(), which is where it is looked up.
  ASSERT_TRUE(defaults_.writeText(key, text).has_value());
  make();
  updater_->start();
  // The window opens here although nobody asked for a check. It gets the full stored text, while
  // the status line gets the general failure text.
  EXPECT_EQ(window_->said, std::vector<std::string>{"failed " + text});
  EXPECT_EQ(reports_, std::vector<std::string>{kFailed});
  EXPECT_FALSE(defaults_.readText(key)) << "shown once, then forgotten";
}

TEST_F(AppUpdaterTest, ACheckInFlightAnswersARequestInsteadOfASecondCheck) {
  make();
  updater_->start();
  advance(60);
  ASSERT_EQ(check_->started, 1);
  updater_->check();
  updater_->check();
  EXPECT_EQ(check_->started, 1);
  EXPECT_EQ(reports_, (std::vector<std::string>{kChecking, kChecking}));
  check_->finish(updateRelease("0.3.0"));
  EXPECT_EQ(reports_.back(), "发现新版本 0.3.0…");
  // Two requests joined the running check, yet its result is presented once.
  EXPECT_EQ(window_->presented.size(), 1u) << "the scheduled check answered a request";

  // The request was answered: the next scheduled check is quiet again.
  advance(kDay);
  ASSERT_EQ(check_->started, 2);
  check_->finish(updateRelease("0.3.0"));
  // Still 1: finishing the first check must also clear the mark left by the requests, or this
  // scheduled result would be presented too.
  EXPECT_EQ(window_->presented.size(), 1u);
  EXPECT_EQ(reports_.back(), "发现新版本 0.3.0…");
}

TEST_F(AppUpdaterTest, ARequestResetsTheSchedule) {
  make();
  updater_->start();
  advance(30);
  updater_->check();
  advance(60);
  // At 90 s the loop has passed the 60 s mark of the original schedule. The request's check,
  // running since 30 s, keeps a second one from starting, and the new day counts from its end.
  EXPECT_EQ(check_->started, 1) << "the scheduled check waits for the one in flight";
  check_->finish(updateRelease("0.2.8"));
  EXPECT_EQ(dueIn(), kDay);
}

TEST_F(AppUpdaterTest, WithoutAStatusHandlerReportsAreDroppedAndChecksGoOn) {
  make();
  // Calling an empty std::function throws, so the updater has to test the handler before each
  // report.
  updater_->onStatus = nullptr;
  updater_->start();
  advance(60);
  check_->finish(updateRelease("0.3.0"));
  updater_->check();
  check_->finish(updateRelease("0.3.0"));
  // The first result came from the schedule and stayed out of the window; the one entry belongs to
  // the request.
  EXPECT_EQ(window_->presented.size(), 1u);
  EXPECT_EQ(dueIn(), kDay);
}

TEST_F(AppUpdaterTest, ABuildWithoutChecksNeverChecks) {
  make(/*checksEnabled=*/false);
  updater_->start();
  EXPECT_FALSE(dueIn());
  // Stronger than having no due time: not even a periodic wake-up may be left running.
  EXPECT_EQ(loop_.liveTimers(), 0u);
  updater_->check();
  advance(7 * kDay);
  EXPECT_EQ(check_->started, 0);
  EXPECT_EQ(reports_,
            (std::vector<std::string>{"此版本的更新由发行版管理", "此版本的更新由发行版管理"}))
      << "said at start and again when asked";
  EXPECT_EQ(fronts_, 0);
  EXPECT_EQ(values_->count(kLastCheck), 0u);
}

TEST_F(AppUpdaterTest, ItNeverAsksForARelaunch) {
  make();
  updater_->start();
  advance(60);
  check_->finish(updateRelease("0.3.0"));
  updater_->check();
  check_->finish(updateRelease("0.3.0"));
  // Checked after both ways of finding a release, in the background and on request, since neither
  // may set the key.
  EXPECT_EQ(values_->count(std::string(defaults_key::kKeshUpdateRelaunchPending)), 0u);
}

// ---- through the controller ---------------------------------------------

class UpdateWiringTest : public VolumeAppTest {
 protected:
  // The flag goes before make() so that the controller is built with an updater. Tests that change
  // updateChecksEnabled_ must likewise do so before calling this.
  void launch() {
    withUpdater_ = true;
    make();
    app_->startUp();
  }
  // Reads what the menu shows, not what the controller holds. A missing entry gives a text that
  // fails the comparison readably instead of a null dereference.
  std::string title() const {
    auto* entry = tray_->find("update");
    return entry ? entry->label : "<no update entry>";
  }
  // Dereferences the lookup, so the entry must be in the menu, unlike in title().
  void choose(const std::string& key) { app_->menuEntryChosen(*tray_->find(key)); }
  void advance(double seconds) { loop_->advance(seconds); }
};

TEST_F(UpdateWiringTest, ARequestWithNoUpdateEndsUpToDate) {
  launch();
  EXPECT_EQ(title(), kCheckTitle);
  const int sets = tray_->sets;
  choose("update");
  EXPECT_EQ(app_->updateStatus(), kChecking);
  // Not marked as checking although a check is in flight, since the updater's reports carry busy
  // as false.
  EXPECT_FALSE(app_->checkingUpdate());
  EXPECT_EQ(welcome_->updateStatus, kChecking);
  EXPECT_EQ(broughtToFront_, 1);
  EXPECT_GT(tray_->sets, sets) << "each report is pushed to the menu";
  updateCheck_->finish(updateRelease("0.2.8"));
  EXPECT_EQ(app_->updateStatus(), kUpToDate);
  EXPECT_EQ(welcome_->updateStatus, kUpToDate);
  EXPECT_FALSE(welcome_->checking);
  EXPECT_EQ(title(), kCheckTitle);
}

TEST_F(UpdateWiringTest, ARequestFromTheWelcomeWindowThatFindsAReleaseOpensTheWindow) {
  launch();
  ASSERT_TRUE(welcome_->callbacks.checkUpdates);
  welcome_->callbacks.checkUpdates();
  EXPECT_EQ(welcome_->updateStatus, kChecking);
  updateCheck_->finish(updateRelease("0.3.0"));
  EXPECT_EQ(app_->updateStatus(), "发现新版本 0.3.0…");
  EXPECT_EQ(title(), "发现新版本 0.3.0…");
  ASSERT_EQ(updateWindow_->presented.size(), 1u);
  EXPECT_EQ(updateWindow_->presented[0].version, "0.3.0");

  // The cycle is over: nothing more is reported, so the text stands.
  advance(kDay - 1);
  EXPECT_EQ(app_->updateStatus(), "发现新版本 0.3.0…");
  EXPECT_EQ(title(), "发现新版本 0.3.0…");
}

TEST_F(UpdateWiringTest, AReleaseFoundInTheBackgroundRetitlesTheEntryOnly) {
  launch();
  advance(60);
  ASSERT_EQ(updateCheck_->started, 1);
  updateCheck_->finish(updateRelease("0.3.0"));
  EXPECT_EQ(title(), "发现新版本 0.3.0…");
  EXPECT_EQ(welcome_->updateStatus, "发现新版本 0.3.0…");
  EXPECT_EQ(updateWindow_->made, 0) << "found in the background: no window";
  EXPECT_EQ(broughtToFront_, 0);

  // Choosing the entry then runs a check that shows it.
  choose("update");
  // The request's report replaces the found release, so the title falls back to the plain one
  // until the result is in.
  EXPECT_EQ(title(), kCheckTitle);
  updateCheck_->finish(updateRelease("0.3.0"));
  EXPECT_EQ(title(), "发现新版本 0.3.0…");
  EXPECT_EQ(updateWindow_->presented.size(), 1u);
}

TEST_F(UpdateWiringTest, ANetworkFailureEndsInTheFailureTextAndThePlainTitle) {
  launch();
  advance(60);
  updateCheck_->finish(updateRelease("0.3.0"));
  ASSERT_EQ(title(), "发现新版本 0.3.0…");
  choose("update");
  updateCheck_->finish(networkDown());
  EXPECT_EQ(app_->updateStatus(), kFailed);
  EXPECT_EQ(welcome_->updateStatus, kFailed);
  // The release found earlier must not linger in the title once a later check has failed.
  EXPECT_EQ(title(), kCheckTitle);
  EXPECT_EQ(updateWindow_->said,
            std::vector<std::string>{"failed 网络连接出错（Couldn't connect to server）。"})
      << "asked for from the menu, the failure comes up in the window";
}

TEST_F(UpdateWiringTest, AReportAfterTheControllerIsGoneDoesNothing) {
  launch();
  // A copy, so it can still be called after the updater and the controller are gone.
  auto report = app_->updater()->onStatus;
  ASSERT_TRUE(report);
  std::weak_ptr<VolumeApp> weak = app_;
  // Has to come before the reset, because the loop goes away with the controller.
  loop_->dropPosted();
  app_.reset();
  loop_ = nullptr;  // it went with the controller
  ASSERT_TRUE(weak.expired()) << "the handler must not keep the controller alive";
  // A copy of the menu's contents, so the comparison below would notice a change made by the late
  // report.
  const auto menu = tray_->menu;
  report("发现新版本 0.3.0…", false);
  EXPECT_EQ(tray_->menu, menu);
}

TEST_F(UpdateWiringTest, ABuildWithoutChecksSaysSoAndSchedulesNothing) {
  updateChecksEnabled_ = false;
  launch();
  EXPECT_EQ(loop_->liveTimers(), 0u);
  // From the start, the welcome window's row and the menu entry say so.
  EXPECT_EQ(welcome_->updateStatus, "此版本的更新由发行版管理");
  EXPECT_EQ(title(), "此版本的更新由发行版管理");
  choose("update");
  EXPECT_EQ(app_->updateStatus(), "此版本的更新由发行版管理");
  EXPECT_EQ(title(), "此版本的更新由发行版管理");
  EXPECT_EQ(updateCheck_->started, 0);
}

TEST_F(UpdateWiringTest, ShutdownEndsTheSchedule) {
  launch();
  app_->shutDown();
  EXPECT_EQ(app_->updater(), nullptr);
  // Passes the 60 s at which the first check would have run.
  advance(120);
  EXPECT_EQ(updateCheck_->started, 0);
  // The updater is already null here, so handling the menu choice must cope with that.
  choose("update");  // the menu outlives the updater for a moment
  EXPECT_EQ(updateCheck_->started, 0);
}

}  // namespace
}  // namespace kesh
