// The HUD page's life after its first load: ready again after a crash or a
// wake; asleep (no web view, so no WebKit processes) once the HUD has been
// hidden for a while; watched for hangs while awake; and recovered when its
// content process ends, with an imported scene that keeps ending it set
// aside for the rest of the run.
//
// Asleep counts as ready, and so does a page being reloaded after it hung or
// its HUD process went: the keys stay taken and a key press steps the volume
// at once; it only has to wait for the HUD, which comes up as soon as the page
// is ready again. A crashed content process gives the keys back until the
// reloaded page is ready, and so do bounded reloads that give up.
#include <algorithm>
#include <cmath>

#include "app/volume_app.h"

namespace kesh {

namespace {

constexpr int kMaxReloadAttempts = 5;
// A page that stayed up this long counts as healthy again.
constexpr double kHealthySeconds = 30.0;
constexpr const char* kSleepKey = "HudSleepSeconds";

std::string whatHappened(WebProcessEnd why, bool hung) {
  if (hung) return "停止响应";
  switch (why) {
    case WebProcessEnd::memoryLimit:
      return "占用内存过多";
    case WebProcessEnd::crashed:
    case WebProcessEnd::stopped:
    case WebProcessEnd::hostEnded:
      break;
  }
  return "意外退出";
}

}  // namespace

void VolumeApp::pageDidBecomeReady() {
  if (pageReady_) return;
  const double now = platform_.loop->now();
  pageReady_ = true;
  ready_ = true;
  readySince_ = now;
  ownLoadPending_ = false;
  restoreScene();
  keys().start();
  pushMenu();

  pingSentAt_.reset();
  unresponsiveSince_.reset();
  std::weak_ptr<VolumeApp> weak = weak_from_this();
  watchTimer_ = platform_.loop->every(kPingSeconds, [weak] {
    if (auto self = weak.lock()) self->watchTick();
  });

  if (showOnReady_) {
    const double seconds = *std::exchange(showOnReady_, std::nullopt);
    show(audio_.read(), seconds);
  } else if (!std::exchange(previewed_, true) && hasArgument("--preview")) {
    show(audio_.read(), kRequestShowSeconds);
  } else {
    armSleep();
  }
}

// ---- sleep and wake -------------------------------------------------------

void VolumeApp::armSleep() {
  sleepTimer_.reset();
  if (!pageReady_ || panel_->visible() || dragging_) return;
  std::int64_t seconds = kSleepSeconds;
  if (platform_.defaults) {
    seconds = clampStoredDuration(platform_.defaults->readInteger(kSleepKey).value_or(seconds));
  }
  if (seconds <= 0) return;  // never
  std::weak_ptr<VolumeApp> weak = weak_from_this();
  sleepTimer_ = platform_.loop->after(static_cast<double>(seconds), [weak] {
    if (auto self = weak.lock()) self->sleep();
  });
}

void VolumeApp::sleep() {
  sleepTimer_.reset();
  if (!pageReady_ || panel_->visible() || dragging_) return;
  watchTimer_.reset();
  pageReady_ = false;
  ownLoadPending_ = false;
  // The view owns its web context: both WebKit processes end with it. The
  // panel stays, empty, until the page is back.
  web_.reset();
  asleep_ = true;
}

void VolumeApp::wake() {
  if (!asleep_) return;
  asleep_ = false;
  web_ = platform_.makeView(*panel_, *this);
  loadPage();
}

// ---- hangs ----------------------------------------------------------------

void VolumeApp::webProcessResponsive(bool responsive) {
  if (responsive)
    unresponsiveSince_.reset();
  else if (!unresponsiveSince_)
    unresponsiveSince_ = platform_.loop->now();
}

void VolumeApp::watchTick() {
  if (!pageReady_ || !web_ || stoppingHung_) return;
  const double now = platform_.loop->now();
  const bool silent = pingSentAt_ && now - *pingSentAt_ >= kHangSeconds;
  const bool unresponsive = unresponsiveSince_ && now - *unresponsiveSince_ >= kHangSeconds;
  if (silent || unresponsive) {
    stoppingHung_ = true;
    web_->terminateWebProcess();  // reported back through webProcessTerminated
    return;
  }
  if (pingSentAt_) return;  // one ping at a time
  pingSentAt_ = now;
  const std::uint64_t number = ++pingNumber_;
  std::weak_ptr<VolumeApp> weak = weak_from_this();
  web_->ping([weak, number] {
    auto self = weak.lock();
    if (self && self->pingNumber_ == number) self->pingSentAt_.reset();
  });
}

// ---- the end of a content process -----------------------------------------

void VolumeApp::webProcessTerminated(WebProcessEnd why) {
  const double now = platform_.loop->now();
  if (ready_ && pageReady_ && now - readySince_ >= kHealthySeconds) crashesInARow_ = 0;
  // A content process that crashed or grew too big gives the keys back to the
  // system until the reloaded page is ready. A page stopped as hung, or a HUD
  // process that went, only costs the picture: the keys stay taken, a press
  // steps the volume at once, and the HUD it owes comes with the page.
  if (why == WebProcessEnd::crashed || why == WebProcessEnd::memoryLimit) {
    ready_ = false;
    keys().stop();
  }
  pageReady_ = false;
  watchTimer_.reset();
  sleepTimer_.reset();
  pingSentAt_.reset();
  unresponsiveSince_.reset();
  ++pingNumber_;  // an answer of the old process means nothing now
  setAsideAfterStrike(why);
  stoppingHung_ = false;
  panel_->hide();
  timer_.reset();
  dragging_ = false;
  pushMenu();
  reloadAfterCrash();
}

void VolumeApp::setAsideAfterStrike(WebProcessEnd why) {
  // Only imported scenes: a built-in scene that ends its page is our own bug,
  // and setting it aside would hide it.
  const std::string id = sceneID_;
  if (id == SceneLibrary::room().id || id == SceneLibrary::village().id) return;
  const double now = platform_.loop->now();
  auto& times = strikes_[id];
  std::erase_if(times, [&](double t) { return now - t > kStrikeSeconds; });
  times.push_back(now);
  if (times.size() < 2) return;

  strikes_.erase(id);
  setAside_.insert(id);
  sceneID_ = SceneLibrary::room().id;
  // A fresh chance for the page under the room scene.
  crashesInARow_ = 0;
  if (platform_.notifier) {
    const auto entry = SceneLibrary::entry(id);
    const std::string title = entry ? entry->title : id;
    platform_.notifier->notify("scene-set-aside", "柯什音量",
                               "导入场景「" + title + "」" + whatHappened(why, stoppingHung_) +
                                   "，本次运行改用「" + SceneLibrary::room().title + "」。");
  }
}

void VolumeApp::reloadAfterCrash() {
  if (crashesInARow_ >= kMaxReloadAttempts) {
    // Given up: with no HUD to come, the keys go back to the system.
    ready_ = false;
    showOnReady_.reset();
    keys().stop();
    pushMenu();
    return;
  }
  const int attempt = crashesInARow_++;
  if (attempt == 0) {
    loadPage();
    return;
  }
  const double delay = std::ldexp(1.0, attempt - 1);  // 1, 2, 4, 8 s
  std::weak_ptr<VolumeApp> weak = weak_from_this();
  reloadTimer_ = platform_.loop->after(delay, [weak] {
    if (auto self = weak.lock()) self->loadPage();
  });
}

}  // namespace kesh
