// AppUpdater: the running program's updater, built on the signed-manifest
// check. Scheduled checks run quietly in the background (a newer release only
// changes the status); a check on request also shows a newer release in the
// update window, which offers the download. Every outcome becomes a short
// status text for the status menu and the welcome window. It installs nothing,
// so it never asks for a relaunch. Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/defaults.h"
#include "desktop/main_loop.h"
#include "update/update_check.h"
#include "update/update_window.h"

namespace kesh {

// The parts the updater is built on besides the main loop and the store.
struct AppUpdaterParts {
  std::unique_ptr<UpdateCheck> check;
  // Seconds since the Unix epoch: the stored last check is a moment that has
  // to mean the same after a restart, which the loop's clock does not.
  std::function<double()> wallClock;
  // The update window, made the first time a check on request finds a release.
  std::function<std::unique_ptr<UpdateWindow>()> makeWindow;
  // Brings the program to the front when a check is asked for. Optional.
  std::function<void()> bringToFront;
  // False in builds whose updates come from elsewhere (a distribution's
  // packages): no check ever runs.
  bool checksEnabled = true;
  // Where the program runs from an unpacked archive, that installation: what
  // an earlier install left beside it goes at start().
  std::optional<std::filesystem::path> archivePrefix;
};

class AppUpdater {
 public:
  using StatusHandler = std::function<void(const std::string& text, bool busy)>;

  static constexpr double kFirstCheckSeconds = 60;
  static constexpr double kIntervalSeconds = 24 * 60 * 60;
  // The moment of the last completed check (seconds since the Unix epoch).
  static constexpr std::string_view kLastCheckKey = "KeshUpdateLastCheck";
  // An integer in seconds that replaces kFirstCheckSeconds when above 0 (tests
  // of the real program use it).
  static constexpr std::string_view kFirstCheckKey = "UpdateFirstCheckSeconds";
  // What check() reports when the build has checks turned off.
  static constexpr std::string_view kChecksOffText = "此版本的更新由发行版管理";
  static constexpr std::string_view kFailedText = "更新未完成，可稍后重新检查。";
  // Text left by an install that was undone: shown once at the next start().
  static constexpr std::string_view kInstallFailedKey = "KeshUpdateInstallFailed";

  // `loop` and `defaults` must outlive the updater.
  AppUpdater(MainLoop& loop, Defaults& defaults, AppUpdaterParts parts);
  AppUpdater(const AppUpdater&) = delete;
  AppUpdater& operator=(const AppUpdater&) = delete;

  // Where status reports go; without it they are dropped (the checks go on).
  StatusHandler onStatus;

  // Schedules the background checks: the first one kFirstCheckSeconds from
  // now, or, when the last completed check is less than a day old, a day after
  // it; then one a day after each completed check. Once; later calls do nothing.
  void start();
  // A check on request: reports that it is checking, brings the program to the
  // front, and reports the outcome; a newer release also opens the window. A
  // check already running is not doubled: its outcome answers the request.
  void check();

  bool checking() const { return inFlight_; }
  // When the next scheduled check is due on the loop's clock, if one is.
  std::optional<double> nextCheckDue() const { return nextDue_; }

 private:
  void runCheck(bool requested);
  void finished(UpdateClient::Result result);
  void schedule(double seconds);
  void arm(double seconds);
  void report(const std::string& text);
  void showFailure(const std::string& detail);
  UpdateWindow* window();  // made on first use

  MainLoop& loop_;
  Defaults& defaults_;
  AppUpdaterParts parts_;
  std::unique_ptr<UpdateWindow> window_;
  std::unique_ptr<Timer> timer_;
  std::optional<double> nextDue_;
  double dueOnWall_ = 0;  // the same moment on the wall clock
  bool started_ = false;
  bool inFlight_ = false;
  // The check in flight answers a request: a newer release opens the window.
  bool requested_ = false;
};

// What failed in a check, in the words of the update window.
std::string describeFailure(const UpdateError& error);

}  // namespace kesh
