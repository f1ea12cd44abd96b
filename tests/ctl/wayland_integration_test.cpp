// The compositor's key-binding path on a real wlroots compositor (sway,
// headless, in tests/harness/wayland-session): kesh-volume-ctl and
// `gapplication action` reach the real program through its application
// actions on the session bus, the real sink moves, and the HUD comes up as a
// layer surface at the bottom of the output without taking the focus. With
// two outputs (wayland-session --outputs 2), the HUD comes up on the output
// that has the focus, which only the compositor knows: a Wayland client is
// never told where the pointer is.
//
// The HUD's place is read back from the compositor: sway lists no layer
// surfaces, so the test follows the output through wlroots' screencopy and
// takes the box the compositor damaged when the HUD was mapped, and the
// pixels that changed, on each output. The focus is sway's own (get_tree),
// with a window of this test holding it.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gobject_ptr.h"
#include "screen_watch.h"
#include "support/bus_name_owner.h"
#include "support/command_run.h"
#include "support/default_sink.h"

namespace kesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ScreenBox;
using test::ScreenFrame;
using test::ScreenWatch;

constexpr const char* kAppId = "com.quorbel.keshvolume";
// The HUD window's size and its distance from the output's bottom edge, and
// the output the harness configures.
constexpr int kHudWidth = 348, kHudHeight = 148, kHudMargin = 14;
constexpr int kOutputWidth = 1280, kOutputHeight = 800;
constexpr ScreenBox kHudBox{(kOutputWidth - kHudWidth) / 2, kOutputHeight - kHudMargin - kHudHeight,
                            kHudWidth, kHudHeight};

using test::CommandResult;
using test::sessionTree;

CommandResult run(const std::string& command) { return test::runCommand(command); }

std::string ctl(const std::string& args) {
  return (sessionTree() / "bin" / "kesh-volume-ctl").string() + " " + args;
}

// The default sink's volume in pa_volume_t units (65536 = 100 %), and its mute.
using kesh::test::sinkMuted;
using kesh::test::sinkVolume;

// Runs the main context (this test's own window) until `done` or the time is up.
bool pumpUntil(const std::function<bool()>& done, double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// The session bus (GIO's shared connection).
desktop::GObjectPtr<GDBusConnection> bus() {
  return desktop::GObjectPtr<GDBusConnection>::adopt(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
}

// The process that owns the program's bus name, if any.
std::optional<pid_t> programPid() { return test::busNameOwner(bus().get(), kAppId); }

// sway's tree, flattened: every container and window, with the focused one.
struct SwayNode {
  long id = 0;
  std::string type, appId, name;
  std::string output;  // the output it is on
  pid_t pid = 0;
  bool focused = false;
};
std::vector<SwayNode> swayNodes() {
  std::vector<SwayNode> out;
  const auto tree = nlohmann::json::parse(run("swaymsg -r -t get_tree").out, nullptr, false);
  std::function<void(const nlohmann::json&, const std::string&)> walk =
      [&](const nlohmann::json& n, const std::string& output) {
        SwayNode s;
        s.id = n.value("id", 0L);
        s.type = n.value("type", "");
        s.name = n["name"].is_string() ? n["name"].get<std::string>() : "";
        s.appId =
            n.contains("app_id") && n["app_id"].is_string() ? n["app_id"].get<std::string>() : "";
        s.pid = n.value("pid", 0);
        s.focused = n.value("focused", false);
        s.output = s.type == "output" ? s.name : output;
        out.push_back(s);
        for (const char* key : {"nodes", "floating_nodes"})
          if (n.contains(key))
            for (const auto& c : n[key]) walk(c, s.output);
      };
  if (!tree.is_discarded()) walk(tree, "");
  return out;
}
std::optional<SwayNode> focusedNode() {
  for (const auto& n : swayNodes())
    if (n.focused) return n;
  return std::nullopt;
}

// What the compositor showed, frame by frame, against a baseline taken while
// the screen was still.
class Screen {
 public:
  // `output`: sway's name of the output to follow; empty: the first.
  explicit Screen(std::string output = {})
      : name_(output.empty() ? "the output" : output),
        watch_([this](const ScreenFrame& f) { onFrame(f); }, true, std::move(output)) {}

  struct Seen {
    Clock::time_point at;
    ScreenBox damage;
    ScreenBox changed;  // pixels that differ from the baseline
  };

  std::optional<std::string> start() { return watch_.start(); }

  // Waits until no frame has come for `quiet` seconds and takes the last
  // frame as the baseline.
  bool settle(double quiet, double timeout) {
    const bool still = pumpUntil(
        [&] {
          std::lock_guard lock(mutex_);
          return latest_ && Clock::now() - latest_->at > std::chrono::duration<double>(quiet);
        },
        timeout);
    std::lock_guard lock(mutex_);
    if (latest_) baseline_ = *latest_;
    seen_.clear();
    return still;
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::optional<std::string> failure() const { return watch_.failure(); }
  const std::string& name() const { return name_; }

 private:
  void onFrame(const ScreenFrame& f) {
    std::lock_guard lock(mutex_);
    seen_.push_back({f.at, f.damage, baseline_ ? test::changedBox(*baseline_, f) : ScreenBox{}});
    latest_ = f;
  }

  std::string name_;
  mutable std::mutex mutex_;
  std::optional<ScreenFrame> latest_;
  std::optional<ScreenFrame> baseline_;
  std::vector<Seen> seen_;
  // Last: its thread, which calls onFrame, stops before the members above go.
  ScreenWatch watch_;
};

// A window of this test's own that holds the focus, as the user's would.
class FocusProbe {
 public:
  // Opens the window on `output` (sway's focused output when empty) and
  // waits until it has the focus there.
  std::optional<std::string> open(const std::string& output) {
    if (!output.empty() && run("swaymsg focus output " + output).status != 0)
      return "sway cannot focus the output " + output;
    // Titled apart from the other probes of the test.
    const std::string title = "focus probe " + (output.empty() ? "here" : output);
    window_.reset(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(GTK_WINDOW(window_.get()), title.c_str());
    gtk_widget_show_all(window_.get());
    std::optional<SwayNode> mine;
    pumpUntil(
        [&] {
          mine = focusedNode();
          return mine && mine->pid == getpid() && mine->name == title;
        },
        5);
    if (!mine || mine->pid != getpid() || mine->name != title)
      return "the probe window never got the focus";
    if (!output.empty() && mine->output != output)
      return "the probe window opened on " + mine->output + ", not " + output;
    id_ = mine->id;
    return std::nullopt;
  }
  // Gives the focus back to the window.
  std::optional<std::string> focus() const {
    if (run("swaymsg '[con_id=" + std::to_string(id_) + "] focus'").status != 0)
      return "sway cannot focus the probe";
    const bool focused = pumpUntil(
        [&] {
          const auto f = focusedNode();
          return f && f->id == id_;
        },
        5);
    if (!focused) return std::string("the probe never got the focus back");
    return std::nullopt;
  }
  long id() const { return id_; }
  void close() { window_.reset(); }

 private:
  struct WidgetDestroyer {
    void operator()(GtkWidget* w) const { gtk_widget_destroy(w); }
  };
  std::unique_ptr<GtkWidget, WidgetDestroyer> window_;
  long id_ = 0;
};

class WaylandBinding : public ::testing::Test {
 protected:
  // `output`: the output the probe opens on and the screen follows; empty:
  // the one sway focuses and the first it lists, which are one and the same
  // in a session of one output.
  explicit WaylandBinding(std::string output = {}) : output_(output), screen_(std::move(output)) {}

  static void SetUpTestSuite() {
    ASSERT_FALSE(sessionTree().empty()) << "run inside tests/harness/wayland-session --tree";
    ASSERT_TRUE(std::getenv("WAYLAND_DISPLAY") && std::getenv("SWAYSOCK")) << "no compositor";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no Wayland display for GTK";
    ASSERT_TRUE(bus()) << "no session bus";
  }

  void SetUp() override {
    const fs::path data = fs::path(std::getenv("KESH_TEST_SESSION_DIR")) /
                          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(data);
    // What the programs this test starts read and write.
    setenv("XDG_DATA_HOME", (data / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (data / "config").c_str(), 1);
    ASSERT_EQ(
        run("pactl set-sink-volume @DEFAULT_SINK@ 50% && pactl set-sink-mute @DEFAULT_SINK@ 0")
            .status,
        0);
    ASSERT_FALSE(programPid()) << "a program from an earlier test still runs";

    const auto opened = probe_.open(output_);
    ASSERT_FALSE(opened) << *opened;

    const auto error = screen_.start();
    ASSERT_FALSE(error) << *error;
    ASSERT_TRUE(screen_.settle(0.3, 5)) << "the screen never came to rest";
  }

  void TearDown() override {
    // The program was started by this test (by the command or the bus): end it.
    if (const auto pid = programPid()) {
      kill(*pid, SIGTERM);
      EXPECT_TRUE(pumpUntil([] { return !programPid(); }, 10)) << "the program did not end";
    }
    probe_.close();
    pumpUntil([] { return false; }, 0.1);
  }

  bool sinkReaches(long volume, double seconds) {
    return pumpUntil([&] { return sinkVolume() == volume; }, seconds);
  }

  // Waits for the HUD to come up on `screen` after `since`, then checks that
  // the first box the compositor damaged there is the HUD's place at the
  // bottom centre, that what changed on screen lies in it, that `probe` kept
  // the focus (a layer surface that took the keyboard leaves sway with no
  // focused node) and that the program has no window of sway's (a layer
  // surface is none).
  void expectHudAtTheBottom(Screen& screen, const FocusProbe& probe, Clock::time_point since,
                            double seconds) {
    std::optional<ScreenBox> mapped, drawn;
    pumpUntil(
        [&] {
          for (const auto& s : screen.seen()) {
            if (s.at < since) continue;
            if (!mapped && !s.damage.empty()) mapped = s.damage;
            if (!s.changed.empty()) drawn = s.changed;
          }
          return mapped && drawn;
        },
        seconds);
    ASSERT_FALSE(screen.failure()) << *screen.failure();
    ASSERT_TRUE(mapped) << "nothing changed on " << screen.name();
    EXPECT_EQ(*mapped, kHudBox) << "mapped at " << test::toString(*mapped) << ", expected "
                                << test::toString(kHudBox) << " on " << screen.name();
    ASSERT_TRUE(drawn) << "the HUD showed nothing on " << screen.name();
    EXPECT_EQ(drawn->unite(kHudBox), kHudBox)
        << "pixels changed outside the HUD: " << test::toString(*drawn) << " on " << screen.name();

    const auto focused = focusedNode();
    ASSERT_TRUE(focused) << "no focused node: a layer surface took the keyboard";
    EXPECT_EQ(focused->id, probe.id()) << "focus moved to " << focused->name;
    const auto pid = programPid();
    ASSERT_TRUE(pid);
    for (const auto& n : swayNodes())
      EXPECT_NE(n.pid, *pid) << "the program has a window " << n.name;
  }
  void expectHudAtTheBottom(Clock::time_point since, double seconds) {
    expectHudAtTheBottom(screen_, probe_, since, seconds);
  }

  // Waits until the HUD has gone from `screen` and it is back at rest.
  static bool hudHidden(Screen& screen, double seconds) {
    const bool gone = pumpUntil(
        [&] {
          const auto seen = screen.seen();
          return !seen.empty() && seen.back().changed.empty() &&
                 Clock::now() - seen.back().at > 300ms;
        },
        seconds);
    return gone && screen.settle(0.3, 2);
  }
  bool hudHidden(double seconds) { return hudHidden(screen_, seconds); }

  const std::string output_;
  FocusProbe probe_;
  Screen screen_;
};

// 1/16 and 1/64 of the full scale in pa_volume_t.
constexpr long kStep = 65536 / 16, kFine = 65536 / 64, kHalf = 65536 / 2;

TEST_F(WaylandBinding, FirstUpStartsTheProgramStepsTheSinkAndShowsTheHud) {
  const auto pressed = Clock::now();
  const auto r = run(ctl("up"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(sinkReaches(kHalf + kStep, 5)) << "sink at " << sinkVolume().value_or(-1);
  ASSERT_TRUE(programPid()) << "the program is not on the bus";
  // The page loads first; the HUD it owes comes up when it is ready.
  expectHudAtTheBottom(pressed, 20);
}

TEST_F(WaylandBinding, EachCommandStepsTheRunningProgramsSink) {
  ASSERT_EQ(run(ctl("up")).status, 0);
  ASSERT_TRUE(sinkReaches(kHalf + kStep, 5));

  struct Case {
    const char* command;
    bool viaCtl;
    long expected;
    bool muted;
  };
  const Case cases[] = {
      {"up", true, kHalf + 2 * kStep, false},
      {"down", true, kHalf + kStep, false},
      {"up --fine", true, kHalf + kStep + kFine, false},
      {"down --fine", true, kHalf + kStep, false},
      {"volume-up", false, kHalf + 2 * kStep, false},
      {"volume-down-fine", false, kHalf + 2 * kStep - kFine, false},
      {"volume-up-fine", false, kHalf + 2 * kStep, false},
      {"volume-down", false, kHalf + kStep, false},
      {"mute", true, kHalf + kStep, true},
      {"mute", false, kHalf + kStep, false},
  };
  for (const Case& c : cases) {
    const std::string command =
        c.viaCtl ? ctl(c.command) : std::string("gapplication action ") + kAppId + " " + c.command;
    const auto r = run(command + " 2>&1");
    EXPECT_EQ(r.status, 0) << command << ": " << r.out;
    EXPECT_TRUE(pumpUntil([&] { return sinkVolume() == c.expected && sinkMuted() == c.muted; }, 5))
        << command << ": sink at " << sinkVolume().value_or(-1) << (sinkMuted() ? " muted" : "");
  }
}

TEST_F(WaylandBinding, CtlAndGapplicationShowTheHudOfTheRunningProgram) {
  // Started and ready: the HUD of this first press comes and goes.
  ASSERT_EQ(run(ctl("up")).status, 0);
  ASSERT_TRUE(sinkReaches(kHalf + kStep, 5));
  ASSERT_TRUE(hudHidden(25)) << "the first HUD never went";

  for (const std::string& command :
       {ctl("up"), std::string("gapplication action ") + kAppId + " volume-up"}) {
    SCOPED_TRACE(command);
    const long before = sinkVolume().value_or(-1);
    const auto pressed = Clock::now();
    ASSERT_EQ(run(command).status, 0);
    EXPECT_TRUE(sinkReaches(before + kStep, 2));
    expectHudAtTheBottom(pressed, 5);
    ASSERT_TRUE(hudHidden(10)) << "the HUD never went";
  }
}

TEST_F(WaylandBinding, GapplicationStartsTheProgramThroughTheServiceFile) {
  // Nothing of ours runs: the bus starts the program from the D-Bus service
  // file it finds under the installation's share folder, then delivers.
  const auto r = run(std::string("gapplication action ") + kAppId + " volume-up 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(sinkReaches(kHalf + kStep, 10)) << "sink at " << sinkVolume().value_or(-1);
  EXPECT_TRUE(programPid());
}

TEST_F(WaylandBinding, PressesRacingTheStartLeaveOneQuietProgram) {
  // Three presses before anything runs: each command starts a program, one
  // becomes the program and takes all three steps; the others end without
  // opening the welcome window.
  std::vector<std::thread> presses;
  std::vector<int> statuses(3, -1);
  for (int i = 0; i < 3; ++i) presses.emplace_back([&, i] { statuses[i] = run(ctl("up")).status; });
  for (auto& t : presses) t.join();
  for (int s : statuses) EXPECT_EQ(s, 0);
  EXPECT_TRUE(sinkReaches(kHalf + 3 * kStep, 5)) << "sink at " << sinkVolume().value_or(-1);
  const auto pid = programPid();
  ASSERT_TRUE(pid);
  // Give a stray welcome window time to map.
  pumpUntil([] { return false; }, 1.5);
  for (const auto& n : swayNodes()) EXPECT_NE(n.pid, *pid) << "a window opened: " << n.name;
  // Zombies of the ended ones may stay: nothing here reaps orphans.
  EXPECT_EQ(run("ps -u \"$(id -u)\" -o stat=,comm= | grep -v '^Z' | grep -c ' kesh-volume$'").out,
            "1\n");
}

// Two outputs side by side, as wayland-session --outputs 2 lays them out.
class WaylandTwoOutputs : public WaylandBinding {
 protected:
  WaylandTwoOutputs() : WaylandBinding("HEADLESS-1") {}

  void SetUp() override {
    const auto outputs =
        nlohmann::json::parse(run("swaymsg -r -t get_outputs").out, nullptr, false);
    std::vector<std::string> laid;
    if (outputs.is_array())
      for (const auto& o : outputs)
        laid.push_back(o.value("name", "") + " " + std::to_string(o["rect"].value("width", 0)) +
                       "x" + std::to_string(o["rect"].value("height", 0)) + "+" +
                       std::to_string(o["rect"].value("x", 0)) + "+" +
                       std::to_string(o["rect"].value("y", 0)));
    ASSERT_EQ(laid,
              (std::vector<std::string>{"HEADLESS-1 1280x800+0+0", "HEADLESS-2 1280x800+1280+0"}))
        << "run inside tests/harness/wayland-session --outputs 2";

    ASSERT_NO_FATAL_FAILURE(WaylandBinding::SetUp());
    const auto opened = secondProbe_.open("HEADLESS-2");
    ASSERT_FALSE(opened) << *opened;
    const auto error = secondScreen_.start();
    ASSERT_FALSE(error) << *error;
  }

  void TearDown() override {
    WaylandBinding::TearDown();
    secondProbe_.close();
  }

  // Checks that nothing changed on `screen` since `since`.
  static void expectNothingShown(const Screen& screen, Clock::time_point since) {
    ScreenBox changed;
    for (const auto& s : screen.seen())
      if (s.at >= since) changed = changed.unite(s.changed);
    EXPECT_TRUE(changed.empty()) << "the HUD showed on " << screen.name() << " at "
                                 << test::toString(changed);
  }

  FocusProbe secondProbe_;
  Screen secondScreen_{"HEADLESS-2"};
};

TEST_F(WaylandTwoOutputs, HudComesUpOnTheOutputThatHasTheFocus) {
  struct Step {
    const FocusProbe& focus;
    Screen& shows;
    Screen& stays;
    double seconds;  // the first press starts the program and loads the page
  };
  const Step steps[] = {
      {secondProbe_, secondScreen_, screen_, 20},
      {probe_, screen_, secondScreen_, 5},
      {secondProbe_, secondScreen_, screen_, 5},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE("focus on " + step.shows.name());
    const auto focused = step.focus.focus();
    ASSERT_FALSE(focused) << *focused;
    // The probes redraw as the focus moves between them.
    ASSERT_TRUE(step.shows.settle(0.3, 5) && step.stays.settle(0.3, 5))
        << "the screens never came to rest";

    const auto pressed = Clock::now();
    ASSERT_EQ(run(ctl("up")).status, 0);
    expectHudAtTheBottom(step.shows, step.focus, pressed, step.seconds);
    pumpUntil([] { return false; }, 0.3);  // time for a stray HUD to draw elsewhere
    expectNothingShown(step.stays, pressed);
    if (HasFailure()) return;
    ASSERT_TRUE(hudHidden(step.shows, 10)) << "the HUD never went";
  }
}

}  // namespace
}  // namespace kesh
