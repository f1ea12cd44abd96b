// Which renderer shows the tray item, and the switch that follows the
// session's tray: the mode as a table, the switch with fake renderers on a
// fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "tray/tray_mode.h"
#include "tray/tray_switch.h"

namespace kesh {
namespace {

// The rows follow one order of choice: a watcher with a registered host wins, then X11 with a tray
// manager, else none. For example, x11, host and manager without a watcher gives xembed. Each row
// lists its facts in the order x11, watcher, host, manager.
TEST(TrayMode, FromTheSessionsFacts) {
  using enum TrayMode;
  struct Row {
    bool x11, watcher, host, manager;
    TrayMode mode;
  };
  const Row rows[] = {
      // A registered host shows the item wherever it is.
      {true, true, true, true, statusNotifierItem},
      {true, true, true, false, statusNotifierItem},
      {false, true, true, false, statusNotifierItem},
      // No host: the XEmbed tray on X11, if there is one.
      {true, true, false, true, xembed},
      {true, false, false, true, xembed},
      {true, true, false, false, none},
      {true, false, false, false, none},
      // Never XEmbed outside X11.
      {false, true, false, true, none},
      {false, false, false, true, none},
      {false, false, false, false, none},
      // A host said registered without a watcher is not believed.
      {true, false, true, true, xembed},
      {false, false, true, false, none},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(chooseTrayMode({r.x11, r.watcher, r.host, r.manager}), r.mode)
        << "x11 " << r.x11 << " watcher " << r.watcher << " host " << r.host << " manager "
        << r.manager;
  }
}

TEST(TrayMode, X11IsADisplayWithoutAWaylandDisplay) {
  EXPECT_TRUE(x11Session(":0", ""));
  EXPECT_FALSE(x11Session(":0", "wayland-0")) << "Xwayland";
  EXPECT_FALSE(x11Session("", "wayland-0"));
  EXPECT_FALSE(x11Session("", ""));
}

// Timers and posted work on a clock the test moves.
class FakeLoop final : public MainLoop {
 public:
  // Shared by the queue and the caller's handle, so either may let go first: a handle dropped
  // after its timer has run still has an entry to mark.
  struct Entry {
    double due;
    std::function<void()> work;
    bool cancelled = false;
  };
  class Handle final : public Timer {
   public:
    explicit Handle(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
    // Dropping the handle cancels the timer. The entry is only marked here; advance() takes it out
    // of the queue before it looks for the next one due.
    ~Handle() override { e_->cancelled = true; }

   private:
    std::shared_ptr<Entry> e_;
  };

  double now() const override { return now_; }
  void post(std::function<void()> work) override { posted_.push_back(std::move(work)); }
  std::unique_ptr<Timer> every(double, std::function<void()>) override {
    ADD_FAILURE() << "no repeating timers expected";
    return nullptr;
  }
  // The due time is absolute: after(3) called at 100 is due at 103. The caller must keep the
  // handle, or the work never runs.
  std::unique_ptr<Timer> after(double s, std::function<void()> work) override {
    auto e = std::make_shared<Entry>(Entry{now_ + s, std::move(work)});
    entries_.push_back(e);
    return std::make_unique<Handle>(e);
  }
  void runPosted() {
    while (!posted_.empty()) {
      // The queue is moved out first, because work may post more work while the loop walks it.
      // What it posts runs in the next round, before this call returns.
      auto work = std::move(posted_);
      posted_.clear();
      for (auto& w : work) w();
    }
  }
  // Moves the clock in steps from one due timer to the next, running posted work in between. From
  // 100, advance(2) runs timers due at 101 and 102, the last one included, each at its own time.
  // advance(0) is a single turn of the loop: it runs posted work and timers already due, and no
  // time passes.
  void advance(double seconds) {
    const double end = now_ + seconds;
    for (;;) {
      runPosted();
      std::erase_if(entries_, [](const auto& e) { return e->cancelled; });
      auto next = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a->due < b->due; });
      if (next == entries_.end() || (*next)->due > end) break;
      // The copy keeps the entry alive once it is out of the queue. It is taken out before its
      // work runs, since the work may call after(), which can move the vector and leave the
      // iterator dangling.
      auto e = *next;
      entries_.erase(next);
      // The clock stands at the due time while the work runs, so a timer set from there counts
      // from that moment and can still fall within the same advance().
      now_ = e->due;
      e->work();
    }
    now_ = end;
    runPosted();
  }

 private:
  double now_ = 100;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::vector<std::function<void()>> posted_;
};

// A renderer: what it was given, and a shown() the test sets.
struct ItemState {
  std::vector<MenuEntry> menu;
  std::optional<TrayLevel> level;
  // Empty while the renderer does not know yet whether anything shows it.
  std::optional<bool> shown;
  std::function<void()> observer;
  bool alive = false;
  int made = 0;
  // Calls the observer synchronously, as if from inside the renderer; what follows from it may
  // need a turn of the loop.
  void setShown(std::optional<bool> now) {
    shown = now;
    if (observer) observer();
  }
};

// Keeps its records in an ItemState owned by the test, so they can be read after the switch has
// destroyed the renderer. A second icon made on the same state starts with the shown value the
// first one left.
class FakeItem final : public StatusItem {
 public:
  explicit FakeItem(ItemState& s) : s_(s) {
    s_.alive = true;
    ++s_.made;
  }
  ~FakeItem() override {
    s_.alive = false;
    // A setShown() after the item is gone then only records the value, instead of calling into an
    // observer whose renderer no longer exists.
    s_.observer = nullptr;
  }
  bool setMenu(const std::vector<MenuEntry>& menu) override {
    s_.menu = menu;
    return true;
  }
  void setLevel(TrayLevel level) override { s_.level = level; }
  std::optional<bool> shown() const override { return s_.shown; }
  void observeShown(std::function<void()> changed) override { s_.observer = std::move(changed); }

 private:
  ItemState& s_;
};

class TraySwitchTest : public ::testing::Test {
 protected:
  // With x11 false the three XEmbed parts stay unset, which is how the switch gets a session
  // without XEmbed.
  void make(bool x11 = true) {
    TraySwitchParts parts;
    parts.statusNotifierItem = std::make_unique<FakeItem>(sni_);
    if (x11) {
      parts.makeXEmbedIcon = [this] { return std::make_unique<FakeItem>(icon_); };
      // Reads manager_ at each call, so a test can bring a manager in midway.
      parts.xembedManager = [this] { return manager_; };
      parts.watchXEmbedManager = [this](std::function<void()> appeared) {
        announce_ = std::move(appeared);
        return std::make_unique<TrayWatch>();
      };
    }
    item_ = makeTraySwitch(loop_, std::move(parts));
    item_->observeShown([this] { ++reports_; });
  }

  FakeLoop loop_;
  ItemState sni_, icon_;
  bool manager_ = true;
  // What the switch asked to hear of a manager announcing itself.
  std::function<void()> announce_;
  int reports_ = 0;
  // Declared last and so destroyed first: the renderers it owns write to sni_ and icon_ in their
  // destructors.
  std::unique_ptr<StatusItem> item_;
};

TEST_F(TraySwitchTest, AHostThatShowsTheItemInTimeLeavesXEmbedAlone) {
  make();
  EXPECT_EQ(item_->shown(), std::nullopt);
  loop_.advance(1);
  sni_.setShown(true);
  loop_.advance(0);
  EXPECT_EQ(item_->shown(), true);
  EXPECT_EQ(reports_, 1);
  loop_.advance(10);
  EXPECT_EQ(icon_.made, 0);
}

TEST_F(TraySwitchTest, WithoutAHostTheXEmbedIconComesAfterTheWaitAndGoesWhenAHostComes) {
  make();
  MenuEntry quit;
  quit.key = "quit";
  quit.label = "退出柯什音量";
  item_->setMenu({quit});
  item_->setLevel(TrayLevel::low);
  sni_.setShown(false);
  loop_.advance(kTrayHostWaitSeconds - 0.1);
  EXPECT_EQ(icon_.made, 0) << "hosts have a few seconds to register";
  EXPECT_EQ(item_->shown(), std::nullopt);
  loop_.advance(0.2);
  ASSERT_TRUE(icon_.alive);
  // The icon starts with what the item was last given.
  EXPECT_EQ(icon_.menu, std::vector<MenuEntry>{quit});
  EXPECT_EQ(icon_.level, TrayLevel::low);
  EXPECT_EQ(item_->shown(), std::nullopt) << "the tray has a moment to embed it";
  icon_.setShown(true);
  loop_.advance(0);
  EXPECT_EQ(item_->shown(), true);
  // Both renderers follow the menu and the level.
  item_->setLevel(TrayLevel::high);
  EXPECT_EQ(sni_.level, TrayLevel::high);
  EXPECT_EQ(icon_.level, TrayLevel::high);

  // A host registers: the icon goes, and comes back when the host goes.
  sni_.setShown(true);
  loop_.advance(0);
  EXPECT_FALSE(icon_.alive);
  EXPECT_EQ(item_->shown(), true);
  // Once the first wait is over there is no second one: the icon is back after a turn in which no
  // time passes.
  sni_.setShown(false);
  loop_.advance(0);
  EXPECT_TRUE(icon_.alive);
  EXPECT_EQ(icon_.made, 2);
}

TEST_F(TraySwitchTest, NoTrayAtAllIsSaidOnceTheWaitIsOver) {
  manager_ = false;
  make();
  sni_.setShown(false);
  loop_.advance(kTrayHostWaitSeconds + 0.1);
  EXPECT_EQ(icon_.made, 0);
  EXPECT_EQ(item_->shown(), false);
  EXPECT_EQ(reports_, 1);
}

TEST_F(TraySwitchTest, ATrayStartedAfterTheWaitGetsTheIcon) {
  manager_ = false;
  make();
  sni_.setShown(false);
  loop_.advance(kTrayHostWaitSeconds + 1);
  EXPECT_EQ(item_->shown(), false);
  manager_ = true;
  ASSERT_TRUE(announce_);
  announce_();
  EXPECT_EQ(icon_.made, 0) << "decided at a later turn";
  loop_.advance(0);
  EXPECT_TRUE(icon_.alive);
  icon_.setShown(true);
  loop_.advance(0);
  EXPECT_EQ(item_->shown(), true);
  // A manager that announces itself while a host shows the item changes nothing.
  sni_.setShown(true);
  loop_.advance(0);
  EXPECT_FALSE(icon_.alive);
  announce_();
  loop_.advance(0);
  EXPECT_FALSE(icon_.alive);
}

TEST_F(TraySwitchTest, AnIconNoTrayEmbedsIsNotShown) {
  make();
  // sni_ has never said anything here, neither true nor false, and after the wait that counts as
  // no host.
  loop_.advance(kTrayHostWaitSeconds + 0.1);
  ASSERT_TRUE(icon_.alive);
  // Set without calling the observer, so the switch can learn it only by asking shown() itself
  // once the settling time is over.
  icon_.shown = false;
  loop_.advance(kXEmbedSettleSeconds);
  EXPECT_EQ(item_->shown(), false);
  // The tray embeds it late: shown after all.
  icon_.setShown(true);
  loop_.advance(0);
  EXPECT_EQ(item_->shown(), true);
  EXPECT_EQ(reports_, 2);
}

TEST_F(TraySwitchTest, NeverXEmbedOutsideX11) {
  make(false);
  sni_.setShown(false);
  loop_.advance(kTrayHostWaitSeconds + 5);
  EXPECT_EQ(icon_.made, 0);
  EXPECT_EQ(item_->shown(), false);
}

TEST_F(TraySwitchTest, ObserversHearOfChangesAtALaterTurnAndNotAfterTheSwitchIsGone) {
  make();
  sni_.setShown(true);
  EXPECT_EQ(reports_, 0) << "not from inside the renderer's call";
  // Posted work has no handle to cancel it, so whatever was posted before the reset still runs in
  // the next advance() and must cope with the switch being gone.
  item_.reset();
  loop_.advance(0);
  EXPECT_EQ(reports_, 0);
}

}  // namespace
}  // namespace kesh
