#include "update/app_updater.h"

#include "update/archive_install.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace kesh {

namespace {

// After a failed check the next scheduled one comes sooner than a day later:
// a start before the network is up (at login, say) should not cost the day's
// check, and an hour apart is no burden on a server that is down.
constexpr double kRetrySeconds = 60 * 60;
// The longest the schedule sleeps before it looks at the clocks again.
constexpr double kWakeSeconds = 60 * 60;
// A timer may fire a little early; that close counts as due.
constexpr double kDueSlackSeconds = 0.5;

}  // namespace

AppUpdater::AppUpdater(MainLoop& loop, Defaults& defaults, AppUpdaterParts parts)
    : loop_(loop), defaults_(defaults), parts_(std::move(parts)) {}

void AppUpdater::start() {
  if (started_) return;
  started_ = true;
  // The program owns its name by now: a tree it replaced is no longer needed
  // to put it back.
  if (parts_.archivePrefix) archive_install::removeLeftovers(defaults_, *parts_.archivePrefix);
  // An install that was undone left word of what happened for this start.
  if (auto failed = defaults_.readText(kInstallFailedKey)) {
    (void)defaults_.remove(kInstallFailedKey);
    showFailure(*failed);
  }
  // Said once at start, so the status shows why no check will come.
  if (!parts_.checksEnabled) {
    report(std::string(kChecksOffText));
    return;
  }
  double first = kFirstCheckSeconds;
  if (auto seconds = defaults_.readInteger(kFirstCheckKey); seconds && *seconds > 0)
    first = static_cast<double>(clampStoredDuration(*seconds));
  // A check less than a day ago puts the first one a day after it, but never
  // sooner than the usual first check: starting up is busy enough. A moment
  // in the future (the clock was set back) counts as just now.
  if (auto last = defaults_.readSeconds(kLastCheckKey)) {
    const double since = std::max(0.0, parts_.wallClock() - *last);
    if (since < kIntervalSeconds) first = std::max(first, kIntervalSeconds - since);
  }
  schedule(first);
}

void AppUpdater::check() {
  if (!parts_.checksEnabled) {
    report(std::string(kChecksOffText));
    return;
  }
  report("正在检查更新…");
  if (parts_.bringToFront) parts_.bringToFront();
  if (inFlight_) {
    requested_ = true;
    return;
  }
  runCheck(true);
}

void AppUpdater::schedule(double seconds) {
  nextDue_ = loop_.now() + seconds;
  dueOnWall_ = parts_.wallClock() + seconds;
  arm(seconds);
}

void AppUpdater::arm(double seconds) {
  // The loop's clock stops while the machine sleeps, so a laptop that sleeps
  // every night would check once in several days. The timer wakes at least
  // hourly and the check is due by whichever clock gets there first: the
  // wall clock after a sleep, the loop's clock when the wall clock was set back.
  timer_ = loop_.after(std::min(seconds, kWakeSeconds), [this] {
    timer_.reset();  // ends this timer; safe from inside its own run
    const double left = std::min(*nextDue_ - loop_.now(), dueOnWall_ - parts_.wallClock());
    if (left > kDueSlackSeconds) {
      arm(left);
      return;
    }
    nextDue_.reset();
    if (!inFlight_) runCheck(false);
  });
}

void AppUpdater::runCheck(bool requested) {
  inFlight_ = true;
  requested_ = requested;
  // The check's end decides when the next scheduled one comes.
  timer_.reset();
  nextDue_.reset();
  // The check never calls back once it is gone, and it goes with this object.
  parts_.check->start([this](UpdateClient::Result result) { finished(std::move(result)); });
}

void AppUpdater::finished(UpdateClient::Result result) {
  inFlight_ = false;
  const bool requested = std::exchange(requested_, false);
  // Every completed check counts, failures too, so that restarts during an
  // outage do not each ask again. A store that cannot be written only means
  // the next start may check sooner.
  (void)defaults_.writeSeconds(kLastCheckKey, parts_.wallClock());
  if (started_) schedule(result ? kIntervalSeconds : kRetrySeconds);

  // In the background an outcome only shows in the status; asked for, every
  // outcome comes up in the window, so a check from the tray menu never ends
  // unseen.
  if (!result) {
    report(std::string(kFailedText));
    if (requested && window()) window_->presentFailure(describeFailure(result.error()));
    return;
  }
  if (!result->isNewer()) {
    const std::string current(UpdateClient::currentVersion);
    report("当前已是最新版本 " + current);
    if (requested && window()) window_->presentUpToDate(current);
    return;
  }
  report("发现新版本 " + result->version + "…");
  if (requested && window()) window_->present(*result);
}

void AppUpdater::showFailure(const std::string& detail) {
  report(std::string(kFailedText));
  if (window()) window_->presentFailure(detail);
}

UpdateWindow* AppUpdater::window() {
  if (!window_ && parts_.makeWindow) window_ = parts_.makeWindow();
  return window_.get();
}

std::string describeFailure(const UpdateError& error) {
  struct Describe {
    std::string operator()(UpdateFailure) const { return "更新信息无效或签名不符。"; }
    std::string operator()(const JsonError& e) const {
      return "更新信息无法读取（" + e.message + "）。";
    }
    std::string operator()(const CryptoError& e) const {
      return "无法校验更新信息（" + e.message + "）。";
    }
    std::string operator()(const TransferError& e) const {
      return "网络连接出错（" + e.message + "）。";
    }
  };
  return std::visit(Describe{}, error);
}

void AppUpdater::report(const std::string& text) {
  if (onStatus) onStatus(text, false);
}

}  // namespace kesh
