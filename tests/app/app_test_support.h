// Fakes of the controller's ports and a fixture that builds the controller on
// them: a fake clock and timers, output device, key tap, panel, web view, tray
// item and dialogs, and a real scene library and page resources in temporary
// folders.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "app/volume_app.h"

namespace kesh {

using nlohmann::json;

// Replaces the platform under the controller with in-memory fakes, so a test drives it on one
// thread and decides when time passes. Apart from this loop, a fake keeps its data in a state
// struct that the fixture shares with it, so a test can set inputs and read recorded calls even
// after the controller has destroyed the fake. The loop keeps its own data: the controller owns it
// and the fixture holds a plain pointer. make() wires the fakes into an AppPlatform and creates
// the controller; startReady() also runs startUp() and then delivers the page's ready message.
// Timers fire only inside advance(), and posted work runs only inside runPosted().
class FakeLoop final : public MainLoop {
 public:
  // Owned jointly by the loop's list and the timer's handle, so either can let go first.
  struct Entry {
    double due;
    double interval;  // 0: once
    std::function<void()> work;
    bool cancelled = false;
  };
  class Handle final : public Timer {
   public:
    explicit Handle(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
    // Only marks the entry. The list is swept by advance(), so work that is running may drop its
    // own timer or another one without disturbing the loop around it.
    ~Handle() override { e_->cancelled = true; }

   private:
    std::shared_ptr<Entry> e_;
  };

  double now() const override { return now_; }
  // Nothing runs here, not even when time advances: the work waits for runPosted().
  void post(std::function<void()> work) override { posted_.push_back(std::move(work)); }
  // The first tick comes one interval after the call: every(2) at 1000 fires at 1002, then at
  // 1004. An interval of 0 would make a timer that fires once, since 0 marks that kind.
  std::unique_ptr<Timer> every(double s, std::function<void()> tick) override {
    return add(s, s, std::move(tick));
  }
  std::unique_ptr<Timer> after(double s, std::function<void()> work) override {
    return add(s, 0, std::move(work));
  }

  // Posted work holds the controller, and this loop belongs to the controller:
  // dropping what never ran breaks that cycle when a test ends.
  void dropPosted() { posted_.clear(); }
  void runPosted() {
    // The batch is taken out before it runs, so work that posts more work adds to the next batch
    // and does not change the vector being walked. One call therefore runs one round only.
    auto work = std::move(posted_);
    // A moved-from vector has no guaranteed contents, so it is emptied explicitly before new work
    // can arrive.
    posted_.clear();
    for (auto& w : work) w();
  }
  // Moves the clock forward, firing timers in order as they fall due.
  void advance(double seconds) {
    // With a timer every 2 s and the clock at 1000, advance(5) fires it at 1002 and 1004 and ends
    // at 1005, leaving the next tick due at 1006.
    const double end = now_ + seconds;
    for (;;) {
      // Repeated on each turn because the work just run may have cancelled timers that were due
      // next.
      std::erase_if(entries_, [](const auto& e) { return e->cancelled; });
      // Among timers due at the same moment min_element picks the first in the list, so they fire
      // in the order they were created.
      auto next = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a->due < b->due; });
      // A timer due exactly at the end still fires; only a later one stops the loop.
      if (next == entries_.end() || (*next)->due > end) break;
      // A copy of the pointer, because the work may start timers, and growing the list would
      // invalidate the iterator.
      auto e = *next;
      // The clock stands at the due moment while the work runs, so timers started by the work
      // count from there and can still fire within the same advance().
      now_ = e->due;
      // The entry is moved on or retired before its work runs, so work that looks at liveTimers()
      // no longer counts a one-shot timer that is firing.
      if (e->interval > 0)
        e->due += e->interval;
      else
        e->cancelled = true;
      e->work();
    }
    now_ = end;
  }
  // Counts by the flag, not by the list's size: cancelled and finished entries stay listed until
  // the next sweep in advance().
  size_t liveTimers() const {
    return std::count_if(entries_.begin(), entries_.end(), [](auto& e) { return !e->cancelled; });
  }

  // Due times are absolute on this clock: after(2) called before any advance is due at 1002.
  double now_ = 1000.0;

 private:
  std::unique_ptr<Timer> add(double delay, double interval, std::function<void()> work) {
    auto e = std::make_shared<Entry>(Entry{now_ + delay, interval, std::move(work)});
    entries_.push_back(e);
    return std::make_unique<Handle>(e);
  }
  std::vector<std::function<void()>> posted_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

// One device (id 7) whose volume and mute live in `state`.
struct DeviceState {
  // False makes defaultDevice() answer nothing; the reads and writes do not look at it.
  bool present = true;
  // False makes the mute control both not settable and unreadable, while the volume keeps working.
  bool hasMute = true;
  float level = 0.5f;
  bool muted = false;
  // What a write of `x` reads back as (a device that settles elsewhere).
  std::function<float(float)> settle = [](float x) { return x; };
  // Counts each volume write, including one that leaves the level as it was. Mute writes are not
  // counted.
  int volumeWrites = 0;
};

// Device id and volume control are ignored: there is one level, whichever control is asked for.
class FakeDevice final : public OutputDevice {
 public:
  explicit FakeDevice(std::shared_ptr<DeviceState> s) : s_(std::move(s)) {}
  std::optional<DeviceId> defaultDevice() override {
    return s_->present ? std::optional<DeviceId>(7) : std::nullopt;
  }
  bool isSettable(DeviceId, Control c) override { return c != Control::mute || s_->hasMute; }
  std::optional<float> readVolume(DeviceId, Control) override { return s_->level; }
  std::optional<std::uint32_t> readMute(DeviceId) override {
    // No value means there is no mute control, which is different from 0, an unmuted device.
    if (!s_->hasMute) return std::nullopt;
    return s_->muted ? 1u : 0u;
  }
  bool writeVolume(DeviceId, Control, float level) override {
    ++s_->volumeWrites;
    // The write succeeds even when the device settles elsewhere. With a settle function that
    // rounds to tenths, writing 0.5625 returns true and reads back as 0.6.
    s_->level = s_->settle(level);
    return true;
  }
  bool writeMute(DeviceId, std::uint32_t v) override {
    // Any nonzero value mutes, and readMute() reports it as 1, so the number written is not kept.
    s_->muted = v != 0;
    return true;
  }

 private:
  std::shared_ptr<DeviceState> s_;
};

struct TapState {
  // Filled only by an install() that succeeds and emptied by remove(), so it also tells whether
  // the tap is installed. The fixture's press() sends keys through it.
  KeyTap::Handler handler;
  // Counts attempts, refused ones included.
  int installs = 0;
  // Counts only removals that took a handler away; removing an idle tap leaves it unchanged.
  int removes = 0;
  // Another program holds the keys: install() fails.
  bool refuse = false;
  // How many taps the controller made (the interceptor is made on first use).
  int made = 0;
  // Set: a portal's tap, which has said this so far.
  std::optional<ShortcutsPortal> answer;
  std::function<void()> observer;
  // askAgain() calls, and what they return (true: the answer turns pending).
  int asks = 0;
  bool askAgainStarts = true;
  // The desktop answers `a`: the observer runs, as the portal's tap runs it
  // from the main loop.
  void answers(ShortcutsPortal a) {
    // Stored before the observer runs, so an observer that asks desktopAnswer() reads the new
    // answer.
    answer = a;
    if (observer) observer();
  }
};

class FakeTap final : public KeyTap {
 public:
  explicit FakeTap(std::shared_ptr<TapState> s) : s_(std::move(s)) {}
  bool install(Handler h) override {
    ++s_->installs;
    // A refusal returns before the handler is stored, so whatever was installed before stays as it
    // was.
    if (s_->refuse) return false;
    s_->handler = std::move(h);
    return true;
  }
  void remove() override {
    if (s_->handler) ++s_->removes;
    s_->handler = nullptr;
  }
  // A portal's tap works once the portal has bound keys, whether or not the
  // desktop lets them through.
  bool enabled() const override {
    if (!s_->handler) return false;
    // No answer means a tap without a portal, which works as soon as it is installed.
    if (!s_->answer) return true;
    switch (*s_->answer) {
      case ShortcutsPortal::granted:
      case ShortcutsPortal::bound:
      case ShortcutsPortal::partlyBound:
      case ShortcutsPortal::heldByDesktop:
        return true;
      // Pending, absent, cancelled, unbound and closed all land here: the tap is reported as not
      // enabled although its handler is still in place.
      default:
        return false;
    }
  }
  std::optional<ShortcutsPortal> desktopAnswer() const override { return s_->answer; }
  void observeAnswer(std::function<void()> changed) override { s_->observer = std::move(changed); }
  bool askAgain() override {
    ++s_->asks;
    // Fails when there is no portal to ask or when the test forbids it; the call has been counted
    // by then in either case.
    if (!s_->answer || !s_->askAgainStarts) return false;
    // The observer is not run for this change. The caller learns of it from the return value, and
    // enabled() turns false with it.
    s_->answer = ShortcutsPortal::pending;
    return true;
  }

 private:
  std::shared_ptr<TapState> s_;
};

struct PanelState {
  bool visible = false;
  // The area starts at x = 1280, not at 0, so a position computed without the area's origin comes
  // out wrong. A panel 348 wide centred on it sits at 1280 + 640 - 174 = 1746. No value stands for
  // an unknown work area.
  std::optional<Rect> area = Rect{1280, 0, 1280, 800};
  // Both stay at -1 until the first moveTo().
  int x = -1, y = -1;
  // Counts each present(), also when the panel is already visible.
  int presents = 0;
};

class FakePanel final : public HudPanel {
 public:
  explicit FakePanel(std::shared_ptr<PanelState> s) : s_(std::move(s)) {}
  bool visible() const override { return s_->visible; }
  std::optional<Rect> workAreaUnderPointer() const override { return s_->area; }
  int width() const override { return 348; }
  int height() const override { return 148; }
  void moveTo(int x, int y) override {
    s_->x = x;
    s_->y = y;
  }
  void present() override {
    s_->visible = true;
    ++s_->presents;
  }
  void hide() override { s_->visible = false; }

 private:
  std::shared_ptr<PanelState> s_;
};

// Shared by successive views, so loads, scripts and handlerRemoved carry over when a view is
// destroyed and another is made.
struct ViewState {
  std::vector<std::string> loads;
  std::vector<std::string> scripts;
  bool handlerRemoved = false;
  // Views made and destroyed (a sleeping page has none).
  int made = 0;
  // Rises with each view constructed and falls with each one destroyed, so 0 means that no view
  // exists at the moment.
  int alive = 0;
  // A hung page keeps its pings unanswered; others answer at once.
  bool hung = false;
  std::vector<std::function<void()>> pings;
  int terminations = 0;
  void answerPings() {
    // Taken out before they are answered: an answer may send another ping, which then waits for
    // the next call. The page remains hung until the test clears the flag.
    auto waiting = std::move(pings);
    pings.clear();
    for (auto& p : waiting) p();
  }
  // The scripts that call `fn`, with their argument text.
  std::vector<std::string> calls(const std::string& fn) const {
    std::vector<std::string> out;
    // The opening bracket is part of the prefix, so asking for setKeshScene does not also match
    // setKeshSceneVisibility.
    const std::string prefix = "window." + fn + "(";
    // Matches only at the start of a script, then cuts off the prefix and the closing bracket:
    // "window.setKeshSceneVisibility(true)" gives "true".
    for (const auto& s : scripts)
      if (s.rfind(prefix, 0) == 0)
        out.push_back(s.substr(prefix.size(), s.size() - prefix.size() - 1));
    return out;
  }
};

class FakeView final : public HudView {
 public:
  explicit FakeView(std::shared_ptr<ViewState> s) : s_(std::move(s)) {
    ++s_->made;
    ++s_->alive;
  }
  ~FakeView() override { --s_->alive; }
  // A page that is not hung answers inside this call, before ping() returns, so the caller's state
  // has to be ready for the answer beforehand.
  void ping(std::function<void()> answered) override {
    if (s_->hung)
      s_->pings.push_back(std::move(answered));
    else
      answered();
  }
  // Only counted: the fake calls nothing back, and the view stays alive.
  void terminateWebProcess() override { ++s_->terminations; }
  void loadPage(const std::string& html) override { s_->loads.push_back(html); }
  // Recorded as the script the page would run.
  void setVolume(const nlohmann::json& value) override {
    // Written in the exact form that calls() takes apart, so the argument can be parsed back as
    // JSON, as volumesSent() does.
    s_->scripts.push_back("window.setKeshVolume(" + value.dump() + ")");
  }
  void setScene(const nlohmann::json& scene) override {
    s_->scripts.push_back("window.setKeshScene(" + scene.dump() + ")");
  }
  void setSceneVisibility(bool visible) override {
    s_->scripts.push_back(std::string("window.setKeshSceneVisibility(") +
                          (visible ? "true" : "false") + ")");
  }
  void removeMessageHandler() override { s_->handlerRemoved = true; }

 private:
  std::shared_ptr<ViewState> s_;
};

// The tray item: keeps the last menu it was given.
struct TrayState {
  std::vector<MenuEntry> menu;
  // Counts each menu handed over, also when it equals the previous one.
  int sets = 0;
  // Filled by the factory in make() when the controller asks for its tray item; empty means it
  // never did.
  std::optional<StatusItemLook> look;
  // What the item says of whether a tray shows it, and its observer.
  std::optional<bool> shown;
  std::function<void()> shownChanged;
  // The observer runs on each call, even when the value is the same, and finds the new value
  // already stored.
  void setShown(std::optional<bool> now) {
    shown = now;
    if (shownChanged) shownChanged();
  }
  // The labels of the entries of the submenu `key`, ticked ones marked "✓".
  std::vector<std::string> labels(const std::string& key = "") const {
    // An empty key stands for the top level. A named submenu is looked up among the top-level
    // entries only, whereas find() searches at any depth.
    const std::vector<MenuEntry>* entries = &menu;
    if (!key.empty()) {
      entries = nullptr;
      for (const auto& e : menu)
        if (e.key == key) entries = &e.children;
      // A missing submenu yields one marker text instead of an empty list, so a comparison fails
      // with the key's name in view and is not mistaken for a submenu without entries.
      if (!entries) return {"<no submenu " + key + ">"};
    }
    std::vector<std::string> out;
    for (const auto& e : *entries)
      out.push_back(e.separator ? "---" : (e.checked ? "✓" : "") + e.label);
    return out;
  }
  const MenuEntry* find(const std::string& key) const {
    // Held in a std::function so that the lambda can call itself for the children. The pointer
    // returned leads into `menu` and does not outlive the next setMenu().
    std::function<const MenuEntry*(const std::vector<MenuEntry>&)> walk =
        [&](const std::vector<MenuEntry>& entries) -> const MenuEntry* {
      for (const auto& e : entries) {
        if (e.key == key) return &e;
        if (auto* c = walk(e.children)) return c;
      }
      return nullptr;
    };
    return walk(menu);
  }
};

class FakeStatusItem final : public StatusItem {
 public:
  explicit FakeStatusItem(std::shared_ptr<TrayState> s) : s_(std::move(s)) {}
  bool setMenu(const std::vector<MenuEntry>& menu) override {
    ++s_->sets;
    // Compared before the assignment; afterwards the two would always be equal.
    const bool changed = menu != s_->menu;
    s_->menu = menu;
    return changed;
  }
  std::optional<bool> shown() const override { return s_->shown; }
  void observeShown(std::function<void()> changed) override {
    s_->shownChanged = std::move(changed);
  }

 private:
  std::shared_ptr<TrayState> s_;
};

// The file chooser answers from a queue; an empty queue is a cancel.
struct DialogState {
  // An entry without a value is a cancel too, which lets a test put a cancel between two picks.
  std::vector<std::optional<std::filesystem::path>> answers;
  std::vector<std::pair<std::string, std::string>> pickerOpenings;  // title, message
  std::vector<std::pair<std::string, std::string>> alerts;          // message, detail
  std::vector<std::pair<std::string, std::string>> questions;       // message, detail
  bool confirmAnswer = true;
  int settingsOpened = 0;
  std::vector<std::pair<std::string, std::string>> notifications;  // title, body
  // Runs while a dialog is up, as the main loop would run other work.
  std::function<void()> whileOpen;
};

class FakePicker final : public ScenePicker {
 public:
  explicit FakePicker(std::shared_ptr<DialogState> s) : s_(std::move(s)) {}
  std::optional<std::filesystem::path> pickHTML(const std::string& title,
                                                const std::string& message) override {
    s_->pickerOpenings.emplace_back(title, message);
    // Cleared before it runs, so it happens once, and a picker opened by that work does not start
    // it again. The opening has been recorded by then, and the answer is chosen only afterwards,
    // so the work can still change the queue.
    if (auto w = std::exchange(s_->whileOpen, nullptr)) w();
    if (s_->answers.empty()) return std::nullopt;
    auto a = s_->answers.front();
    s_->answers.erase(s_->answers.begin());
    return a;
  }

 private:
  std::shared_ptr<DialogState> s_;
};

class FakeAlerts final : public Alerts {
 public:
  explicit FakeAlerts(std::shared_ptr<DialogState> s) : s_(std::move(s)) {}
  void showAlert(const std::string& message, const std::string& detail) override {
    s_->alerts.emplace_back(message, detail);
  }
  bool confirm(const std::string& message, const std::string& detail, const std::string&) override {
    s_->questions.emplace_back(message, detail);
    // Left in place here, unlike in the picker, so it runs for each question until the test clears
    // it. The answer is read after it, so the work may also change confirmAnswer.
    if (s_->whileOpen) s_->whileOpen();
    return s_->confirmAnswer;
  }

 private:
  std::shared_ptr<DialogState> s_;
};

class FakeNotifier final : public Notifier {
 public:
  explicit FakeNotifier(std::shared_ptr<DialogState> s) : s_(std::move(s)) {}
  void notify(const std::string&, const std::string& title, const std::string& body) override {
    s_->notifications.emplace_back(title, body);
  }

 private:
  std::shared_ptr<DialogState> s_;
};

class FakeKeySettings final : public KeySettings {
 public:
  explicit FakeKeySettings(std::shared_ptr<DialogState> s) : s_(std::move(s)) {}
  void open() override { ++s_->settingsOpened; }

 private:
  std::shared_ptr<DialogState> s_;
};

// GNOME's volume keys as the hand-off sees them.
struct DesktopKeysState {
  bool available = true;
  bool released = false;
  bool bound = false;
  bool recorded = false;
  // False stands for a desktop whose keys are let go but not bound to the program: take() then
  // sets released and recorded, and bound stays false.
  bool bindsKeys = true;
  std::optional<std::string> failure;  // take and give back fail with it
  int takes = 0;
  int givebacks = 0;
  // The key tap's state when give back ran (the grabs must go first).
  std::function<void()> onGiveBack;
};

class FakeDesktopKeys final : public DesktopVolumeKeys {
 public:
  explicit FakeDesktopKeys(std::shared_ptr<DesktopKeysState> s) : s_(std::move(s)) {}
  bool available() const override { return s_->available; }
  bool released() const override { return s_->released; }
  bool bound() const override { return s_->bound; }
  bool recorded() const override { return s_->recorded; }
  bool bindsKeys() const override { return s_->bindsKeys; }
  bool worksAtLockScreen() const override { return false; }
  Expected<void, std::string> take() override {
    // Counted before the failure is considered, so failed attempts show up as well, while the
    // other flags stay untouched.
    ++s_->takes;
    if (s_->failure) return unexpected(*s_->failure);
    s_->released = s_->recorded = true;
    s_->bound = s_->bindsKeys;
    return {};
  }
  Expected<void, std::string> giveBack() override {
    ++s_->givebacks;
    // Runs ahead of the failure check and of any change, so the hook sees the keys still taken,
    // and it runs even when giving back fails.
    if (s_->onGiveBack) s_->onGiveBack();
    if (s_->failure) return unexpected(*s_->failure);
    s_->released = s_->recorded = s_->bound = false;
    return {};
  }

 private:
  std::shared_ptr<DesktopKeysState> s_;
};

// In-memory defaults store.
class FakeDefaults final : public Defaults {
 public:
  // The numeric values live in a map shared with the fixture, so a second controller from make()
  // reads what the first one stored. Texts belong to this object and go with it.
  explicit FakeDefaults(std::shared_ptr<std::map<std::string, double>> values)
      : values_(std::move(values)) {}
  // A key that was never written reads as false, whereas the other reads return no value for it.
  bool readFlag(std::string_view key) const override {
    auto it = values_->find(std::string(key));
    return it != values_->end() && it->second != 0;
  }
  Expected<void, DefaultsError> writeFlag(std::string_view key, bool value) override {
    (*values_)[std::string(key)] = value ? 1 : 0;
    return {};
  }
  // Flags, integers and seconds share one map of doubles: a flag written as true reads as the
  // integer 1, and 2.9 seconds reads as 2 because the cast drops the fraction.
  std::optional<std::int64_t> readInteger(std::string_view key) const override {
    auto it = values_->find(std::string(key));
    if (it == values_->end()) return std::nullopt;
    return static_cast<std::int64_t>(it->second);
  }
  Expected<void, DefaultsError> writeInteger(std::string_view key, std::int64_t value) override {
    (*values_)[std::string(key)] = static_cast<double>(value);
    return {};
  }
  std::optional<double> readSeconds(std::string_view key) const override {
    auto it = values_->find(std::string(key));
    if (it == values_->end()) return std::nullopt;
    return it->second;
  }
  Expected<void, DefaultsError> writeSeconds(std::string_view key, double value) override {
    (*values_)[std::string(key)] = value;
    return {};
  }
  std::optional<std::string> readText(std::string_view key) const override {
    auto it = texts_.find(std::string(key));
    if (it == texts_.end()) return std::nullopt;
    return it->second;
  }
  Expected<void, DefaultsError> writeText(std::string_view key, std::string_view value) override {
    texts_[std::string(key)] = std::string(value);
    return {};
  }
  Expected<void, DefaultsError> remove(std::string_view key) override {
    // The key is dropped from both maps, whichever kind it held; removing an absent key succeeds.
    values_->erase(std::string(key));
    texts_.erase(std::string(key));
    return {};
  }

 private:
  std::shared_ptr<std::map<std::string, double>> values_;
  std::map<std::string, std::string> texts_;
};

// The session's autostart entries, in memory.
struct AutostartState {
  // Both entries have to be present from the start, because status() looks them up with at(),
  // which throws for a missing key.
  std::map<AutostartEntry, AutostartStatus> status{
      {AutostartEntry::main, AutostartStatus::notRegistered},
      {AutostartEntry::launcher, AutostartStatus::notRegistered}};
  std::optional<LoginError> failure;  // every change fails with it
  int settingsOpened = 0;
};

class FakeAutostart final : public AutostartEntries {
 public:
  explicit FakeAutostart(std::shared_ptr<AutostartState> s) : s_(std::move(s)) {}
  bool ownEntrySupported() const override { return true; }
  AutostartStatus status(AutostartEntry e) const override { return s_->status.at(e); }
  Expected<void, LoginError> registerEntry(AutostartEntry e) override {
    // A failing change returns before the status is touched, so the entry still reads as it did.
    if (s_->failure) return unexpected(*s_->failure);
    s_->status[e] = AutostartStatus::enabled;
    return {};
  }
  Expected<void, LoginError> unregisterEntry(AutostartEntry e) override {
    if (s_->failure) return unexpected(*s_->failure);
    s_->status[e] = AutostartStatus::notRegistered;
    return {};
  }
  bool setLauncherEnabled(bool) override { return false; }

 private:
  std::shared_ptr<AutostartState> s_;
};

class FakeLoginSettings final : public LoginItemsSettings {
 public:
  explicit FakeLoginSettings(std::shared_ptr<AutostartState> s) : s_(std::move(s)) {}
  void open() override { ++s_->settingsOpened; }

 private:
  std::shared_ptr<AutostartState> s_;
};

// The welcome window: what it was last told, and its callbacks to click.
struct WelcomeState {
  int made = 0;
  int presents = 0;
  // Set by present() and not reset by the fake; a test clears it to act as the user closing the
  // window.
  bool visible = false;
  struct Shown {
    bool ready;
    bool keyboardActive;
    LoginState login;
    friend bool operator==(const Shown&, const Shown&) = default;
  };
  // Empty until the first update(), which is how view() knows to return the initial window; key
  // setup and tray have no effect on the view before then.
  std::optional<Shown> shown;
  std::string updateStatus;
  bool checking = false;
  WelcomeKeys keySetup;
  bool trayShown = true;
  WelcomeCallbacks callbacks;
  // What the window would show now, by the state tables.
  WelcomeView view() const {
    return shown
               ? welcomeView(shown->ready, shown->keyboardActive, shown->login, keySetup, trayShown)
               : initialWelcomeView();
  }
};

class FakeWelcome final : public WelcomeWindow {
 public:
  explicit FakeWelcome(std::shared_ptr<WelcomeState> s) : s_(std::move(s)) {}
  void update(bool ready, bool keyboardActive, LoginState login) override {
    s_->shown = WelcomeState::Shown{ready, keyboardActive, login};
  }
  void setUpdateStatus(const std::string& text, bool checking) override {
    s_->updateStatus = text;
    s_->checking = checking;
  }
  void setKeySetup(const WelcomeKeys& keys) override { s_->keySetup = keys; }
  void setTrayShown(bool shown) override { s_->trayShown = shown; }
  void present() override {
    ++s_->presents;
    s_->visible = true;
  }
  bool visible() const override { return s_->visible; }

 private:
  std::shared_ptr<WelcomeState> s_;
};

// The update check: each check started waits until the test ends it.
struct UpdateCheckState {
  int started = 0;
  std::vector<UpdateCheck::Done> pending;
  // Ends the oldest check in flight with `result`.
  void finish(UpdateClient::Result result) {
    // A failed assertion leaves this function at once, so nothing is taken from an empty list.
    ASSERT_FALSE(pending.empty()) << "no check in flight";
    auto done = std::move(pending.front());
    // Removed before it is called: the callback may start another check, which adds to this same
    // list.
    pending.erase(pending.begin());
    done(std::move(result));
  }
};

class FakeUpdateCheck final : public UpdateCheck {
 public:
  explicit FakeUpdateCheck(std::shared_ptr<UpdateCheckState> s) : s_(std::move(s)) {}
  void start(Done done) override {
    ++s_->started;
    s_->pending.push_back(std::move(done));
  }

 private:
  std::shared_ptr<UpdateCheckState> s_;
};

struct UpdateWindowState {
  int made = 0;
  std::vector<UpdateRelease> presented;
  // Every other answer shown, in order: "up to date <version>" or "failed <detail>".
  std::vector<std::string> said;
};

class FakeUpdateWindow final : public UpdateWindow {
 public:
  explicit FakeUpdateWindow(std::shared_ptr<UpdateWindowState> s) : s_(std::move(s)) {}
  void present(const UpdateRelease& release) override { s_->presented.push_back(release); }
  void presentUpToDate(const std::string& version) override {
    s_->said.push_back("up to date " + version);
  }
  void presentFailure(const std::string& detail) override {
    s_->said.push_back("failed " + detail);
  }
  // Turns true with the first answer shown and stays so, as the recorded answers are not dropped.
  bool visible() const override { return !s_->presented.empty() || !s_->said.empty(); }

 private:
  std::shared_ptr<UpdateWindowState> s_;
};

// A verified release as the check delivers it.
inline UpdateRelease updateRelease(const std::string& version) {
  // The same 64-character text goes into the address and into its own field, so the two agree for
  // whatever version is given.
  return {version, "修复了若干问题",
          "https://www.vendor.test/kesh-volume/releases/" + version + "/" + std::string(64, 'a') +
              "/KeshVolume-" + version + "-linux-x86_64.tar.gz",
          std::string(64, 'a'), 1234};
}

class VolumeAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("kesh-app-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an interrupted earlier run of the same test may have left, so each test starts
    // without stored scenes.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "res");
    // Placeholders holding just their own name in a comment: enough for code that reads these
    // files and puts them together, but not a working page.
    for (const char* name : {"Village.bundle.js", "VillagePosters.js", "SceneHost.html",
                             "SliderResident.html", "DesktopBridge.html"})
      std::ofstream(root_ / "res" / name) << "<!-- " << name << " -->";
  }
  void TearDown() override {
    // Must come before the members are destroyed: posted work that holds the controller would
    // otherwise keep it, and the loop it owns, alive. The pointer is null if the test never called
    // make().
    if (loop_) loop_->dropPosted();
    std::filesystem::remove_all(root_);
  }

  void make(std::vector<std::string> args = {"kesh-volume"}) {
    // The previous controller's queue has to be emptied while loop_ still points to its loop;
    // further down the pointer moves to the new one.
    if (loop_) loop_->dropPosted();
    auto loop = std::make_unique<FakeLoop>();
    // Taken before the move, because afterwards the controller's platform owns the loop.
    loop_ = loop.get();
    AppPlatform p;
    p.loop = std::move(loop);
    p.outputDevice = std::make_unique<FakeDevice>(device_);
    // The factories capture the shared state itself, so a tap, panel or view made late, or made
    // again, reports to the same place.
    p.makeKeyTap = [tap = tap_] {
      ++tap->made;
      return std::make_unique<FakeTap>(tap);
    };
    p.makePanel = [panel = panel_] { return std::make_unique<FakePanel>(panel); };
    p.makeView = [view = view_](HudPanel&, HudViewDelegate&) {
      return std::make_unique<FakeView>(view);
    };
    p.makeStatusItem = [tray = tray_](const StatusItemLook& look, StatusItemDelegate&) {
      tray->look = look;
      return std::make_unique<FakeStatusItem>(tray);
    };
    p.picker = std::make_unique<FakePicker>(dialogs_);
    p.alerts = std::make_unique<FakeAlerts>(dialogs_);
    p.keySettings = std::make_unique<FakeKeySettings>(dialogs_);
    p.notifier = std::make_unique<FakeNotifier>(dialogs_);
    p.quit = [this] { ++quits_; };
    // Looked up at each call, so a test can change the answer while the controller runs. Values
    // assigned directly, such as ctlPath and desktopShortcuts, are copied here and have to be set
    // before make().
    p.keysAvailable = [this] { return keysAvailable_; };
    p.defaults = std::make_unique<FakeDefaults>(defaults_);
    p.autostart = std::make_unique<FakeAutostart>(autostart_);
    p.loginSettings = std::make_unique<FakeLoginSettings>(autostart_);
    p.makeWelcome = [welcome = welcome_](WelcomeCallbacks callbacks) {
      ++welcome->made;
      welcome->callbacks = std::move(callbacks);
      return std::make_unique<FakeWelcome>(welcome);
    };
    p.desktopAutostartId = autostartId_;
    p.updateDesktopFiles = updateDesktopFiles_;
    p.keysBoundByCompositor = [this] { return compositorBindsKeys_; };
    // Withdraws the factory assigned above, leaving the controller on a platform without a tray
    // item.
    if (noStatusItem_) p.makeStatusItem = nullptr;
    p.ctlPath = ctlPath_;
    p.desktopShortcuts = desktopShortcuts_;
    p.report = [this](const std::string& line) { reported_.push_back(line); };
    if (gnome_) p.desktopKeys = std::make_unique<FakeDesktopKeys>(gnome_);
    p.resourceDir = root_ / "res";
    p.sceneFolder = root_ / "scenes";
    if (withUpdater_) {
      p.updaterParts = [this](MainLoop&) {
        AppUpdaterParts parts;
        parts.check = std::make_unique<FakeUpdateCheck>(updateCheck_);
        // Wall time follows the fake clock, so advance(60) moves both by 60. Changing wallClock_
        // alone shifts the wall time without making any timer due.
        parts.wallClock = [this] { return wallClock_ + loop_->now(); };
        parts.makeWindow = [window = updateWindow_] {
          ++window->made;
          return std::make_unique<FakeUpdateWindow>(window);
        };
        parts.bringToFront = [this] { ++broughtToFront_; };
        parts.checksEnabled = updateChecksEnabled_;
        return parts;
      };
    }
    app_ = VolumeApp::create(std::move(p), std::move(args));
  }
  void startReady() {
    make();
    app_->startUp();
    // Sent after startUp(), in the order a real page would: started first, then reporting that it
    // has loaded.
    app_->receiveMessage(json{{"type", "ready"}});
  }
  // Presses a key through the installed tap, as the X adapter would.
  bool press(VolumeKey key, bool fine = false) {
    const auto mods = fine ? aux_key::kShift | aux_key::kOption : 0;
    // Without a handler the result is false, meaning the press was left to the system. A fine
    // press carries both modifiers, and only the key-down's result is returned.
    const bool removed =
        tap_->handler && tap_->handler(aux_key::make(rawValue(key), aux_key::kDown, false, mods));
    // Checked again because handling the key-down may have removed the tap.
    if (tap_->handler) tap_->handler(aux_key::make(rawValue(key), aux_key::kUp));
    return removed;
  }
  std::vector<json> volumesSent() const {
    std::vector<json> out;
    for (auto& a : view_->calls("setKeshVolume")) out.push_back(json::parse(a));
    return out;
  }
  void message(const json& body) { app_->receiveMessage(body); }

  std::filesystem::path root_;
  std::shared_ptr<DeviceState> device_ = std::make_shared<DeviceState>();
  std::shared_ptr<TapState> tap_ = std::make_shared<TapState>();
  std::shared_ptr<PanelState> panel_ = std::make_shared<PanelState>();
  std::shared_ptr<ViewState> view_ = std::make_shared<ViewState>();
  std::shared_ptr<TrayState> tray_ = std::make_shared<TrayState>();
  std::shared_ptr<DialogState> dialogs_ = std::make_shared<DialogState>();
  int quits_ = 0;
  bool keysAvailable_ = true;
  // Read through a callback, so a test may flip it after make() as well.
  bool compositorBindsKeys_ = false;
  // make() gives the controller no tray item.
  bool noStatusItem_ = false;
  std::filesystem::path ctlPath_ = "/opt/kesh volume/bin/kesh-volume-ctl";
  DesktopShortcuts desktopShortcuts_ = DesktopShortcuts::other;
  // The lines written for the terminal.
  std::vector<std::string> reported_;
  // Set: the session is GNOME's, with these volume-key settings.
  std::shared_ptr<DesktopKeysState> gnome_;
  std::optional<std::string> autostartId_;
  // Stands for the desktop files' update; absent: the platform has none.
  std::function<void()> updateDesktopFiles_;
  std::shared_ptr<std::map<std::string, double>> defaults_ =
      std::make_shared<std::map<std::string, double>>();
  std::shared_ptr<AutostartState> autostart_ = std::make_shared<AutostartState>();
  std::shared_ptr<WelcomeState> welcome_ = std::make_shared<WelcomeState>();
  // The updater is made only for the tests that ask for it, so the others
  // see no update timer.
  bool withUpdater_ = false;
  bool updateChecksEnabled_ = true;
  double wallClock_ = 1.8e9;
  int broughtToFront_ = 0;
  std::shared_ptr<UpdateCheckState> updateCheck_ = std::make_shared<UpdateCheckState>();
  std::shared_ptr<UpdateWindowState> updateWindow_ = std::make_shared<UpdateWindowState>();
  // Not owned: it is valid only as long as the controller made by the last make() lives.
  FakeLoop* loop_ = nullptr;
  std::shared_ptr<VolumeApp> app_;
};

}  // namespace kesh
