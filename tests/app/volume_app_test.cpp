// The controller driven through fake ports: a fake clock and timers, a fake
// output device, key tap, panel and web view, and a real scene library and
// page resources in temporary folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/volume_app.h"

namespace kesh {
namespace {

using nlohmann::json;

class FakeLoop final : public MainLoop {
 public:
  struct Entry {
    double due;
    double interval;  // 0: once
    std::function<void()> work;
    bool cancelled = false;
  };
  class Handle final : public Timer {
   public:
    explicit Handle(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
    ~Handle() override { e_->cancelled = true; }

   private:
    std::shared_ptr<Entry> e_;
  };

  double now() const override { return now_; }
  void post(std::function<void()> work) override { posted_.push_back(std::move(work)); }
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
    auto work = std::move(posted_);
    posted_.clear();
    for (auto& w : work) w();
  }
  // Moves the clock forward, firing timers in order as they fall due.
  void advance(double seconds) {
    const double end = now_ + seconds;
    for (;;) {
      std::erase_if(entries_, [](const auto& e) { return e->cancelled; });
      auto next = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a->due < b->due; });
      if (next == entries_.end() || (*next)->due > end) break;
      auto e = *next;
      now_ = e->due;
      if (e->interval > 0)
        e->due += e->interval;
      else
        e->cancelled = true;
      e->work();
    }
    now_ = end;
  }
  size_t liveTimers() const {
    return std::count_if(entries_.begin(), entries_.end(), [](auto& e) { return !e->cancelled; });
  }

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
  bool present = true;
  bool hasMute = true;
  float level = 0.5f;
  bool muted = false;
  // What a write of `x` reads back as (a device that settles elsewhere).
  std::function<float(float)> settle = [](float x) { return x; };
  int volumeWrites = 0;
};

class FakeDevice final : public OutputDevice {
 public:
  explicit FakeDevice(std::shared_ptr<DeviceState> s) : s_(std::move(s)) {}
  std::optional<DeviceId> defaultDevice() override {
    return s_->present ? std::optional<DeviceId>(7) : std::nullopt;
  }
  bool isSettable(DeviceId, Control c) override { return c != Control::mute || s_->hasMute; }
  std::optional<float> readVolume(DeviceId, Control) override { return s_->level; }
  std::optional<std::uint32_t> readMute(DeviceId) override {
    if (!s_->hasMute) return std::nullopt;
    return s_->muted ? 1u : 0u;
  }
  bool writeVolume(DeviceId, Control, float level) override {
    ++s_->volumeWrites;
    s_->level = s_->settle(level);
    return true;
  }
  bool writeMute(DeviceId, std::uint32_t v) override {
    s_->muted = v != 0;
    return true;
  }

 private:
  std::shared_ptr<DeviceState> s_;
};

struct TapState {
  KeyTap::Handler handler;
  int installs = 0;
  int removes = 0;
};

class FakeTap final : public KeyTap {
 public:
  explicit FakeTap(std::shared_ptr<TapState> s) : s_(std::move(s)) {}
  bool install(Handler h) override {
    ++s_->installs;
    s_->handler = std::move(h);
    return true;
  }
  void remove() override {
    if (s_->handler) ++s_->removes;
    s_->handler = nullptr;
  }
  bool enabled() const override { return static_cast<bool>(s_->handler); }

 private:
  std::shared_ptr<TapState> s_;
};

struct PanelState {
  bool visible = false;
  std::optional<Rect> area = Rect{1280, 0, 1280, 800};
  int x = -1, y = -1;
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

struct ViewState {
  std::vector<std::string> loads;
  std::vector<std::string> scripts;
  bool handlerRemoved = false;
  // The scripts that call `fn`, with their argument text.
  std::vector<std::string> calls(const std::string& fn) const {
    std::vector<std::string> out;
    const std::string prefix = "window." + fn + "(";
    for (const auto& s : scripts)
      if (s.rfind(prefix, 0) == 0)
        out.push_back(s.substr(prefix.size(), s.size() - prefix.size() - 1));
    return out;
  }
};

class FakeView final : public HudView {
 public:
  explicit FakeView(std::shared_ptr<ViewState> s) : s_(std::move(s)) {}
  void loadPage(const std::string& html) override { s_->loads.push_back(html); }
  void evaluate(const std::string& script) override { s_->scripts.push_back(script); }
  void removeMessageHandler() override { s_->handlerRemoved = true; }

 private:
  std::shared_ptr<ViewState> s_;
};

class VolumeAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("kesh-app-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "res");
    for (const char* name : {"Village.bundle.js", "VillagePosters.js", "SceneHost.html",
                             "SliderResident.html", "DesktopBridge.html"})
      std::ofstream(root_ / "res" / name) << "<!-- " << name << " -->";
  }
  void TearDown() override {
    if (loop_) loop_->dropPosted();
    std::filesystem::remove_all(root_);
  }

  void make(std::vector<std::string> args = {"kesh-volume"}) {
    if (loop_) loop_->dropPosted();
    auto loop = std::make_unique<FakeLoop>();
    loop_ = loop.get();
    AppPlatform p;
    p.loop = std::move(loop);
    p.outputDevice = std::make_unique<FakeDevice>(device_);
    p.makeKeyTap = [tap = tap_] { return std::make_unique<FakeTap>(tap); };
    p.makePanel = [panel = panel_] { return std::make_unique<FakePanel>(panel); };
    p.makeView = [view = view_](HudPanel&, HudViewDelegate&) {
      return std::make_unique<FakeView>(view);
    };
    p.resourceDir = root_ / "res";
    p.sceneFolder = root_ / "scenes";
    app_ = VolumeApp::create(std::move(p), std::move(args));
  }
  void startReady() {
    make();
    app_->startUp();
    app_->receiveMessage(json{{"type", "ready"}});
  }
  // Presses a key through the installed tap, as the X adapter would.
  bool press(VolumeKey key, bool fine = false) {
    const auto mods = fine ? aux_key::kShift | aux_key::kOption : 0;
    const bool removed =
        tap_->handler && tap_->handler(aux_key::make(rawValue(key), aux_key::kDown, false, mods));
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
  FakeLoop* loop_ = nullptr;
  std::shared_ptr<VolumeApp> app_;
};

TEST_F(VolumeAppTest, CreatingTouchesNothingAndStartUpLoadsTheComposedPage) {
  make();
  EXPECT_FALSE(std::filesystem::exists(root_ / "scenes"));
  EXPECT_TRUE(view_->loads.empty());
  app_->startUp();
  ASSERT_EQ(view_->loads.size(), 1u);
  EXPECT_NE(view_->loads[0].find("<!-- SliderResident.html --><!-- DesktopBridge.html -->"),
            std::string::npos);
  EXPECT_EQ(tap_->installs, 0) << "keys wait for the page";
}

TEST_F(VolumeAppTest, AMissingResourceLeavesNoPageAndTheKeysWithTheSystem) {
  std::filesystem::remove(root_ / "res" / "DesktopBridge.html");
  make();
  app_->startUp();
  EXPECT_TRUE(view_->loads.empty());
  EXPECT_FALSE(app_->pageLoaded());
  EXPECT_EQ(tap_->installs, 0);
  app_->openVolume();
  EXPECT_FALSE(panel_->visible);
}

TEST_F(VolumeAppTest, ReadySendsTheSceneAndStartsTheKeysOnce) {
  startReady();
  EXPECT_TRUE(app_->ready());
  EXPECT_EQ(view_->calls("setKeshScene"), std::vector<std::string>{R"({"kind":"room"})"});
  EXPECT_EQ(app_->sceneID(), "room");
  EXPECT_EQ(tap_->installs, 1);
  message(json{{"type", "ready"}});
  EXPECT_EQ(view_->calls("setKeshScene").size(), 1u);
  EXPECT_EQ(tap_->installs, 1);
}

TEST_F(VolumeAppTest, RestoresTheRememberedSceneAndFallsBackToTheRoom) {
  std::filesystem::create_directories(root_ / "scenes");
  const std::string imported = "3f2b6c1e-8d4a-4f5b-9c2d-1a2b3c4d5e6f-mine.html";
  std::ofstream(root_ / "scenes" / imported) << "<p>mine</p>";
  struct Case {
    std::string selected;
    bool deleteFile;
    std::string scene;
    std::string id;
  };
  const Case cases[] = {
      {"village", false, R"({"kind":"village"})", "village"},
      {imported, false, R"({"html":"<p>mine</p>","kind":"html"})", imported},
      {imported, true, R"({"kind":"room"})", "room"},
  };
  for (const auto& c : cases) {
    std::ofstream(root_ / "scenes" / "selected") << c.selected;
    if (c.deleteFile) std::filesystem::remove(root_ / "scenes" / imported);
    view_->scripts.clear();
    startReady();
    EXPECT_EQ(view_->calls("setKeshScene"), std::vector<std::string>{c.scene}) << c.selected;
    EXPECT_EQ(app_->sceneID(), c.id);
  }
  std::ifstream in(root_ / "scenes" / "selected");
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, imported) << "the failing selection is kept for the next load";
}

TEST_F(VolumeAppTest, KeysBeforeReadyOrWithoutAnOutputAreLeftToTheSystem) {
  make();
  app_->startUp();
  EXPECT_FALSE(app_->handleKey(VolumeKey::up, false));
  EXPECT_EQ(device_->level, 0.5f);
  message(json{{"type", "ready"}});
  device_->present = false;
  EXPECT_FALSE(press(VolumeKey::up));
  device_->present = true;
  device_->hasMute = false;
  EXPECT_FALSE(press(VolumeKey::mute));
  loop_->runPosted();
  EXPECT_FALSE(panel_->visible);
}

TEST_F(VolumeAppTest, AKeyPressStepsAtOnceAndShowsTheHudOnALaterTurn) {
  startReady();
  EXPECT_TRUE(press(VolumeKey::up));
  EXPECT_EQ(device_->level, 0.5625f);
  EXPECT_FALSE(panel_->visible) << "the HUD waits for a later turn";
  loop_->runPosted();
  EXPECT_TRUE(panel_->visible);
  EXPECT_EQ(panel_->x, 1280 + 640 - 174);
  EXPECT_EQ(panel_->y, 800 - 14 - 148);
  EXPECT_EQ(volumesSent(),
            (std::vector<json>{{{"level", 56}, {"muted", false}, {"available", true}}}));
  EXPECT_EQ(view_->calls("setKeshSceneVisibility"), std::vector<std::string>{"true"});
  EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 2.5);

  // A second press extends the time, is sent, and does not move the panel.
  loop_->advance(1.0);
  panel_->area = Rect{0, 0, 1280, 800};
  press(VolumeKey::up);
  loop_->runPosted();
  EXPECT_EQ(panel_->x, 1280 + 640 - 174);
  EXPECT_EQ(volumesSent().size(), 2u);
  EXPECT_EQ(view_->calls("setKeshSceneVisibility").size(), 1u);

  loop_->advance(2.4);
  EXPECT_TRUE(panel_->visible);
  loop_->advance(0.2);
  EXPECT_FALSE(panel_->visible);
  EXPECT_EQ(view_->calls("setKeshSceneVisibility"), (std::vector<std::string>{"true", "false"}));
  EXPECT_FALSE(app_->timerRunning());
  EXPECT_EQ(loop_->liveTimers(), 0u);
}

TEST_F(VolumeAppTest, UnchangedStatesAreNotResentWhileUpButAlwaysWhenComingUp) {
  device_->level = 1.0f;
  startReady();
  press(VolumeKey::up);
  loop_->runPosted();
  press(VolumeKey::up);
  loop_->runPosted();
  loop_->advance(1.0);
  EXPECT_EQ(volumesSent().size(), 1u) << "volume-up at 1.0 sends nothing while up";
  loop_->advance(3.0);
  ASSERT_FALSE(panel_->visible);
  press(VolumeKey::up);
  loop_->runPosted();
  EXPECT_EQ(volumesSent().size(), 2u) << "a panel that comes up always gets its state";
}

TEST_F(VolumeAppTest, TheTickFollowsTheDeviceAndReportsItsLossOnce) {
  startReady();
  app_->openVolume();
  EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 8.0);
  device_->level = 0.25f;
  loop_->advance(0.18);
  EXPECT_EQ(volumesSent().back()["level"], 25);
  device_->present = false;
  loop_->advance(0.5);
  EXPECT_EQ(volumesSent().back(), (json{{"available", false}}));
  const auto sent = volumesSent().size();
  loop_->advance(0.5);
  EXPECT_EQ(volumesSent().size(), sent);
  device_->present = true;
  loop_->advance(0.18);
  EXPECT_EQ(volumesSent().back()["level"], 25);
  // A key press shortens the 8 s request to 2.5 s.
  press(VolumeKey::down);
  loop_->runPosted();
  EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 2.5);
}

TEST_F(VolumeAppTest, OpenVolumeBeforeReadyDoesNothing) {
  make();
  app_->startUp();
  app_->openVolume();
  EXPECT_FALSE(panel_->visible);
  EXPECT_TRUE(view_->scripts.empty());
}

TEST_F(VolumeAppTest, TheSliderSetsTheOutputAndEchoesOnlyWhatThePageCannotKnow) {
  struct Case {
    const char* what;
    float level;
    bool muted;
    std::function<float(float)> settle;
    json request;
    float levelAfter;
    bool mutedAfter;
    std::optional<json> echoed;  // the forced push, if any
  };
  auto same = [](float x) { return x; };
  const Case cases[] = {
      {"takes the level", 0.2f, false, same, 50, 0.5f, false, std::nullopt},
      {"settles close", 0.2f, false, [](float) { return 0.498f; }, 50, 0.498f, false, std::nullopt},
      {"settles elsewhere", 0.2f, false, [](float) { return 0.4f; }, 50, 0.4f, false,
       json{{"level", 40}, {"muted", false}, {"available", true}}},
      {"zero stays muted", 0.3f, true, same, 0, 0.0f, true,
       json{{"level", 0}, {"muted", true}, {"available", true}}},
      {"unmutes", 0.5f, true, same, 30, 0.3f, false, std::nullopt},
  };
  for (const auto& c : cases) {
    *device_ = DeviceState{};
    device_->level = c.level;
    device_->muted = c.muted;
    device_->settle = c.settle;
    view_->scripts.clear();
    startReady();
    app_->openVolume();
    const auto before = volumesSent().size();
    message(json{{"type", "volume"}, {"level", c.request}});
    EXPECT_FLOAT_EQ(device_->level, c.levelAfter) << c.what;
    EXPECT_EQ(device_->muted, c.mutedAfter) << c.what;
    auto sent = volumesSent();
    if (c.echoed) {
      ASSERT_EQ(sent.size(), before + 1) << c.what;
      EXPECT_EQ(sent.back(), *c.echoed) << c.what;
    } else {
      EXPECT_EQ(sent.size(), before) << c.what;
      EXPECT_EQ(app_->lastState(), (VolumeState{c.levelAfter, c.mutedAfter})) << c.what;
    }
    EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 2.5) << c.what;
  }
}

TEST_F(VolumeAppTest, TheSliderReportsAnUnavailableOutputAndIgnoresBadOrHiddenRequests) {
  startReady();
  message(json{{"type", "volume"}, {"level", 30}});
  EXPECT_EQ(device_->level, 0.5f) << "ignored while the panel is hidden";
  app_->openVolume();
  for (const json& bad : {json(101), json(-1), json(50.5), json("50")})
    message(json{{"type", "volume"}, {"level", bad}});
  EXPECT_EQ(device_->volumeWrites, 0);
  device_->present = false;
  message(json{{"type", "volume"}, {"level", 30}});
  EXPECT_EQ(volumesSent().back(), (json{{"available", false}}));
}

TEST_F(VolumeAppTest, DraggingHoldsTheHudAndPausesPolling) {
  startReady();
  message(json{{"type", "drag-start"}});
  EXPECT_FALSE(app_->dragging()) << "ignored while hidden";
  app_->openVolume();
  message(json{{"type", "drag-start"}});
  EXPECT_TRUE(app_->dragging());
  EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 20.0);
  message(json{{"type", "volume"}, {"level", 30}});
  EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 20.0);
  const auto sent = volumesSent().size();
  device_->level = 0.9f;
  loop_->advance(10.0);
  EXPECT_TRUE(panel_->visible);
  EXPECT_EQ(volumesSent().size(), sent) << "nothing is pushed while dragging";
  message(json{{"type", "drag-end"}});
  EXPECT_FALSE(app_->dragging());
  EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 2.5);
  loop_->advance(3.0);
  EXPECT_FALSE(panel_->visible);
}

TEST_F(VolumeAppTest, ACrashedPageHidesTheHudReturnsTheKeysAndComesBack) {
  startReady();
  press(VolumeKey::up);
  loop_->runPosted();
  ASSERT_TRUE(panel_->visible);
  app_->webProcessTerminated();
  EXPECT_FALSE(app_->ready());
  EXPECT_FALSE(panel_->visible);
  EXPECT_EQ(tap_->removes, 1);
  EXPECT_EQ(view_->loads.size(), 2u) << "the composed page is loaded again";
  EXPECT_TRUE(app_->allowNavigation({false, true, "about:blank"}));
  EXPECT_FALSE(press(VolumeKey::up)) << "keys are with the system until ready";
  message(json{{"type", "ready"}});
  EXPECT_EQ(view_->calls("setKeshScene").size(), 2u);
  EXPECT_EQ(tap_->installs, 2);
  EXPECT_TRUE(press(VolumeKey::up));
}

TEST_F(VolumeAppTest, APageThatKeepsCrashingIsRetriedWithGrowingDelaysThenLeftAlone) {
  startReady();
  for (int i = 0; i < 8; ++i) {
    app_->webProcessTerminated();
    loop_->advance(20.0);
    message(json{{"type", "ready"}});
  }
  EXPECT_EQ(view_->loads.size(), 1u + 5u);
}

TEST_F(VolumeAppTest, PreviewShowsTheHudForEightSecondsOnceReady) {
  make({"kesh-volume", "--preview"});
  app_->startUp();
  EXPECT_FALSE(panel_->visible);
  message(json{{"type", "ready"}});
  EXPECT_TRUE(panel_->visible);
  EXPECT_DOUBLE_EQ(app_->dismissAt(), loop_->now() + 8.0);
}

TEST_F(VolumeAppTest, OnlyTheOwnLoadMayNavigateToAboutBlank) {
  make();
  app_->startUp();
  EXPECT_TRUE(app_->allowNavigation({false, true, "about:blank"}));
  EXPECT_FALSE(app_->allowNavigation({false, true, "about:blank"}));
  EXPECT_TRUE(app_->allowNavigation({false, true, "about:srcdoc"}));
}

TEST_F(VolumeAppTest, ShutdownStopsTheKeysTheTimerAndTheHandler) {
  startReady();
  app_->openVolume();
  app_->shutDown();
  EXPECT_EQ(tap_->removes, 1);
  EXPECT_FALSE(app_->timerRunning());
  EXPECT_EQ(loop_->liveTimers(), 0u);
  EXPECT_TRUE(view_->handlerRemoved);
}

}  // namespace
}  // namespace kesh
