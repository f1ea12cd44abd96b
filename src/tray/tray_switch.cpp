#include "tray/tray_switch.h"

#include <utility>
#include <vector>

#include "tray/tray_mode.h"

namespace kesh {

namespace {

class TraySwitch final : public StatusItem {
 public:
  TraySwitch(MainLoop& loop, TraySwitchParts parts) : loop_(loop), parts_(std::move(parts)) {
    // Both observers and both timers belong to parts of this object, so they
    // end with it.
    if (parts_.statusNotifierItem) parts_.statusNotifierItem->observeShown([this] { decide(); });
    if (parts_.makeXEmbedIcon && parts_.watchXEmbedManager) {
      managerWatch_ = parts_.watchXEmbedManager([this] {
        loop_.post([alive = alive_, this] {
          if (*alive) decide();
        });
      });
    }
    waitTimer_ = loop_.after(kTrayHostWaitSeconds, [this] {
      waitTimer_.reset();
      decide();
    });
  }
  ~TraySwitch() override { *alive_ = false; }
  TraySwitch(const TraySwitch&) = delete;
  TraySwitch& operator=(const TraySwitch&) = delete;

  bool setMenu(const std::vector<MenuEntry>& menu) override {
    menu_ = menu;
    bool changed = false;
    if (parts_.statusNotifierItem) changed = parts_.statusNotifierItem->setMenu(menu);
    if (icon_) changed = icon_->setMenu(menu) || changed;
    return changed;
  }

  void setLevel(TrayLevel level) override {
    level_ = level;
    if (parts_.statusNotifierItem) parts_.statusNotifierItem->setLevel(level);
    if (icon_) icon_->setLevel(level);
  }

  std::optional<bool> shown() const override {
    if (hostShows()) return true;
    if (icon_ && icon_->shown().value_or(false)) return true;
    // Hosts and tray managers still have time to take the item.
    if (waitTimer_ || settleTimer_) return std::nullopt;
    return false;
  }

  void observeShown(std::function<void()> changed) override { observer_ = std::move(changed); }

 private:
  bool hostShows() const {
    return parts_.statusNotifierItem && parts_.statusNotifierItem->shown().value_or(false);
  }

  // Picks the renderer again after the wait, and whenever either renderer's
  // shown() changes.
  void decide() {
    if (!waitTimer_) {
      TrayFacts facts;
      facts.x11 = static_cast<bool>(parts_.makeXEmbedIcon);
      // The item's shown() is the watcher's word on a registered host; it is
      // false both without a watcher and without a host.
      facts.watcher = facts.hostRegistered = hostShows();
      facts.xembedManager =
          !facts.hostRegistered && facts.x11 && parts_.xembedManager && parts_.xembedManager();
      if (chooseTrayMode(facts) == TrayMode::xembed) {
        if (!icon_) makeIcon();
      } else {
        icon_.reset();
        settleTimer_.reset();
      }
    }
    report();
  }

  void makeIcon() {
    icon_ = parts_.makeXEmbedIcon();
    if (!icon_) return;
    icon_->setMenu(menu_);
    if (level_) icon_->setLevel(*level_);
    // Embedded (or let go) settles the question at once. Decided at a later
    // turn: the decision may remove the icon that is calling.
    icon_->observeShown([this] {
      loop_.post([alive = alive_, this] {
        if (!*alive) return;
        settleTimer_.reset();
        decide();
      });
    });
    settleTimer_ = loop_.after(kXEmbedSettleSeconds, [this] {
      settleTimer_.reset();
      decide();
    });
  }

  // Tells the observer at a later turn, once per change.
  void report() {
    const std::optional<bool> now = shown();
    if (now == reported_) return;
    reported_ = now;
    loop_.post([alive = alive_, this] {
      if (*alive && observer_) observer_();
    });
  }

  MainLoop& loop_;
  TraySwitchParts parts_;
  std::unique_ptr<StatusItem> icon_;
  std::unique_ptr<TrayWatch> managerWatch_;
  std::unique_ptr<Timer> waitTimer_;
  std::unique_ptr<Timer> settleTimer_;
  std::vector<MenuEntry> menu_;
  std::optional<TrayLevel> level_;
  std::optional<bool> reported_;
  std::function<void()> observer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<StatusItem> makeTraySwitch(MainLoop& loop, TraySwitchParts parts) {
  return std::make_unique<TraySwitch>(loop, std::move(parts));
}

}  // namespace kesh
