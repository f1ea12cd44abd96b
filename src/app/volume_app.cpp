#include "app/volume_app.h"

#include <algorithm>
#include <cmath>

#include "hud/hud_message.h"
#include "hud/hud_page.h"
#include "hud/navigation_policy.h"
#include "tray/tray_icon_level.h"
#include "update/update_client.h"

namespace kesh {

std::shared_ptr<VolumeApp> VolumeApp::create(AppPlatform platform, std::vector<std::string> args) {
  return std::make_shared<VolumeApp>(Token{}, std::move(platform), std::move(args));
}

VolumeApp::VolumeApp(Token, AppPlatform platform, std::vector<std::string> args)
    : platform_(std::move(platform)),
      args_(std::move(args)),
      audio_(std::move(platform_.outputDevice)),
      scenes_(platform_.sceneFolder),
      sceneID_(SceneLibrary::room().id),
      updateTitle_(updateItemTitle("")),
      updateStatus_("当前版本 " + std::string(UpdateClient::currentVersion)),
      // Read at each delta, as the other keys are read where they are used.
      scroll_([this] {
        return platform_.defaults && platform_.defaults->readFlag(TrayScroll::kReversedKey);
      }) {
  if (platform_.defaults && platform_.autostart && platform_.loginSettings)
    login_ = std::make_unique<LoginStartup>(*platform_.autostart, *platform_.defaults,
                                            *platform_.loginSettings);
  if (platform_.updaterParts && platform_.defaults)
    updater_ = std::make_unique<AppUpdater>(*platform_.loop, *platform_.defaults,
                                            platform_.updaterParts(*platform_.loop));
}

bool VolumeApp::hasArgument(const std::string& arg) const {
  return std::find(args_.begin(), args_.end(), arg) != args_.end();
}

// ---- start and stop ------------------------------------------------------

void VolumeApp::startUp() {
  // However the sequence ends, the program answers calls from then on.
  struct Serving {
    VolumeApp& app;
    ~Serving() { app.servingSince_ = app.platform_.loop->now(); }
  } serving{*this};
  if (platform_.makeStatusItem) {
    statusItem_ = platform_.makeStatusItem(
        StatusItemLook{"com.quorbel.keshvolume", "Hardware", "柯什音量",
                       "audio-volume-medium-symbolic", "柯什音量 · Kesh Volume"},
        *this);
    // Hosts that draw their cached copy first must never get an empty menu.
    pushMenu();
    // The welcome window counts on the tray to say how to come back.
    std::weak_ptr<VolumeApp> weak = weak_from_this();
    statusItem_->observeShown([weak] {
      if (auto self = weak.lock()) self->updateWelcome();
    });
  }
  startUpdater();
  // A start the user made tells the desktop where this installation lies; a
  // quiet one (at login, by the bus, after an update) leaves it to the next.
  // At a later turn, so that it never holds up the start.
  if (platform_.updateDesktopFiles && !launchedAtLogin())
    platform_.loop->post(platform_.updateDesktopFiles);
  // The panel needs the display, so it is made here rather than at creation.
  panel_ = platform_.makePanel();
  web_ = platform_.makeView(*panel_, *this);
  if (!loadPage()) return;
  // A launch at login shows nothing but the tray item.
  if (launchedAtLogin()) return;
  openWelcome();
  // The first launch offers to take the keys once, shortly after the window
  // came up, unless they can be taken already.
  const bool available = !platform_.keysAvailable || platform_.keysAvailable();
  if (available || !platform_.defaults ||
      platform_.defaults->readFlag(defaults_key::kKeyboardPermissionOnboardingPrompted))
    return;
  std::weak_ptr<VolumeApp> weak = weak_from_this();
  promptTimer_ = platform_.loop->after(kLaunchPromptSeconds, [weak] {
    if (auto self = weak.lock()) self->launchPrompt();
  });
}

void VolumeApp::startUpdater() {
  if (!updater_) return;
  // Installed before start(), so no report is lost. The handler holds the
  // controller weakly: a report that comes after it is gone does nothing.
  std::weak_ptr<VolumeApp> weak = weak_from_this();
  updater_->onStatus = [weak](const std::string& text, bool busy) {
    if (auto self = weak.lock()) self->setUpdateStatus(text, busy);
  };
  updater_->start();
}

bool VolumeApp::loadPage() {
  if (!page_) page_ = composeHudPage(platform_.resourceDir);
  if (!page_) return false;
  ownLoadPending_ = true;
  web_->loadPage(*page_);
  pageLoaded_ = true;
  return true;
}

void VolumeApp::shutDown() {
  keys().stop();
  permissionTimer_.reset();
  promptTimer_.reset();
  sleepTimer_.reset();
  watchTimer_.reset();
  timer_.reset();
  reloadTimer_.reset();
  if (web_) web_->removeMessageHandler();
  // The page's processes end now rather than whenever the process exits.
  pageReady_ = false;
  web_.reset();
  // No check runs past this point, and a download in the window ends.
  updater_.reset();
}

// ---- presenter -----------------------------------------------------------

void VolumeApp::show(std::optional<VolumeState> state, double seconds) {
  if (!pageReady_) {
    // Asleep or waking: the HUD comes up with the state of that moment once
    // the page is ready again.
    showOnReady_ = std::max(showOnReady_.value_or(0), seconds);
    if (asleep_) wake();
    return;
  }
  sleepTimer_.reset();
  const bool wasVisible = panel_->visible();
  if (!wasVisible) {
    if (auto area = panel_->workAreaUnderPointer()) {
      const auto [x, y] = hudPanelOrigin(*area, panel_->width(), panel_->height());
      panel_->moveTo(x, y);
    }
  }
  panel_->present();
  push(state, !wasVisible);
  if (!wasVisible) setSceneVisibility(true);
  dismissAt_ = platform_.loop->now() + seconds;
  if (!timer_) {
    std::weak_ptr<VolumeApp> weak = weak_from_this();
    timer_ = platform_.loop->every(kTickSeconds, [weak] {
      if (auto self = weak.lock()) self->tick();
    });
  }
}

void VolumeApp::tick() {
  if (platform_.loop->now() >= dismissAt_) {
    panel_->hide();
    setSceneVisibility(false);
    dragging_ = false;
    timer_.reset();  // ends this timer; safe from inside its own tick
    armSleep();
    return;
  }
  if (!dragging_) push(audio_.read(), false);
}

void VolumeApp::push(std::optional<VolumeState> state, bool force) {
  if (!force) {
    if (state ? (lastState_ && *lastState_ == *state) : !lastState_) return;
  }
  lastState_ = state;
  // The tray icon shows the level too; the item speaks up only when its
  // variant changes.
  if (statusItem_ && state) statusItem_->setLevel(trayLevelFor(state->level, state->muted));
  if (!pageReady_) return;
  const nlohmann::json value = state ? state->webValue() : unavailableWebValue();
  web_->setVolume(value);
}

void VolumeApp::openVolume() {
  if (!ready_) return;
  show(audio_.read(), kRequestShowSeconds);
}

// ---- scenes --------------------------------------------------------------

void VolumeApp::restoreScene() {
  std::string id = scenes_.selectedID();
  // A scene set aside for this run stays aside; the stored choice is kept.
  if (setAside_.count(id)) id = SceneLibrary::room().id;
  auto content = scenes_.load(id);
  if (content) {
    sceneID_ = id;
    sendScene(*content);
  } else {
    // The stored selection stays, so the failing scene is tried again next load.
    sceneID_ = SceneLibrary::room().id;
    sendScene(SceneContent{SceneLibrary::room().id, std::nullopt});
  }
}

void VolumeApp::sendScene(const SceneContent& content) {
  if (!pageReady_) return;
  nlohmann::json scene = {{"kind", content.kind}};
  if (content.html) scene["html"] = *content.html;
  try {
    (void)scene.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // not UTF-8: nothing is sent
  }
  web_->setScene(scene);
}

void VolumeApp::setSceneVisibility(bool visible) {
  if (!pageReady_) return;
  web_->setSceneVisibility(visible);
}

// ---- keys ----------------------------------------------------------------

VolumeKeys& VolumeApp::keys() {
  if (!keys_) {
    std::weak_ptr<VolumeApp> weak = weak_from_this();
    keys_ = std::make_unique<VolumeKeys>(platform_.makeKeyTap(), [weak](VolumeKey key, bool fine) {
      auto self = weak.lock();
      return self && self->handleKey(key, fine);
    });
    // A desktop's answer may move the keys to another path at any time: the
    // menu, the welcome window and the terminal follow it.
    if (KeyTap* tap = keys_->tap()) {
      tap->observeAnswer([weak] {
        if (auto self = weak.lock()) self->desktopAnswered();
      });
    }
  }
  return *keys_;
}

bool VolumeApp::handleKey(VolumeKey key, bool fine) {
  if (!ready_) return false;
  auto state = audio_.apply(key, fine);
  if (!state) return false;
  // At once: a sleeping page shows the HUD only once it has woken.
  if (statusItem_) statusItem_->setLevel(trayLevelFor(state->level, state->muted));
  // The HUD comes up at a later turn, so the key callback stays short.
  platform_.loop->post([self = shared_from_this(), state] { self->show(state, kKeyShowSeconds); });
  return true;
}

void VolumeApp::volumeAction(VolumeKey key, bool fine, std::optional<double> startedAt) {
  if (startedAt && !backlog_.accept(static_cast<int>(key) * 2 + (fine ? 1 : 0), *startedAt,
                                    platform_.loop->now(), servingSince_)) {
    return;
  }
  if (ready_) {
    handleKey(key, fine);
    return;
  }
  auto state = audio_.apply(key, fine);
  if (!state) return;
  if (statusItem_) statusItem_->setLevel(trayLevelFor(state->level, state->muted));
  // The page is still loading (or recovering): the HUD is owed once it is ready.
  showOnReady_ = std::max(showOnReady_.value_or(0), kKeyShowSeconds);
}

// ---- the page ------------------------------------------------------------

bool VolumeApp::allowNavigation(const NavigationAction& action) {
  const bool allowed = navigationAllowed(action, ownLoadPending_);
  if (allowed && action.uri == "about:blank") ownLoadPending_ = false;
  return allowed;
}

void VolumeApp::receiveMessage(const nlohmann::json& body) {
  const auto message = parseHudMessage(body);
  if (!message) return;
  const double now = platform_.loop->now();
  switch (message->type) {
    case HudMessage::Type::ready:
      pageDidBecomeReady();
      return;
    case HudMessage::Type::volume: {
      if (!pageReady_ || !panel_->visible()) return;
      auto state = audio_.set(static_cast<float>(message->level) / 100.0f);
      if (!state || state->muted) {
        push(state, true);
      } else if (std::lround(static_cast<double>(state->level) * 100.0) == message->level) {
        lastState_ = state;  // the page already shows this level, the tray may not
        if (statusItem_) statusItem_->setLevel(trayLevelFor(state->level, state->muted));
      } else {
        push(state, true);
      }
      dismissAt_ = now + (dragging_ ? kDragHoldSeconds : kKeyShowSeconds);
      return;
    }
    case HudMessage::Type::dragStart:
      if (!panel_->visible()) return;
      dragging_ = true;
      dismissAt_ = now + kDragHoldSeconds;
      return;
    case HudMessage::Type::dragEnd:
      dragging_ = false;
      dismissAt_ = now + kKeyShowSeconds;
      return;
  }
}

}  // namespace kesh
