// The real program on GNOME Shell 43 itself, headless, with its AppIndicator
// extension, its Xwayland and gnome-settings-daemon's media keys
// (tests/harness/wayland-session --compositor gnome): the tray item in the top
// bar, the wheel over it, XInput 2 device changes on the Shell's Xwayland, and
// GNOME's volume keys taken over and given back. The input is real input
// through mutter's RemoteDesktop interface (one session for the whole run,
// renewed only where devices are meant to come and go); what the Shell shows
// is read through its Eval interface, the volume from the sound server.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/gobject_ptr.h"
#include "support/bus_name_owner.h"
#include "support/command_run.h"
#include "support/default_sink.h"
#include "support/gnome_shell.h"
#include "support/mutter_remote_desktop.h"
#include "support/process_tree.h"
#include "support/spawned_process.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace kesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::GnomeShell;
using test::PanelItem;
using test::RemoteDesktopSession;
using test::SpawnedProcess;
namespace keysym = test::keysym;
namespace keycode = test::keycode;

constexpr const char* kAppId = "com.quorbel.keshvolume";
constexpr const char* kHudTitle = "柯什音量";
// The harness's virtual monitor.
constexpr int kScreenWidth = 1280, kScreenHeight = 800;
// The program's steps in pa_volume_t (65536 = 100 %), and the sink's level
// each case starts from.
constexpr long kStep = 65536 / 16, kFine = 65536 / 64, kHalf = 65536 / 2;
// GNOME's own step: gsd-media-keys' volume-step (6 %) of PA_VOLUME_NORM,
// truncated to pa_volume_t.
constexpr long kGnomeStep = 65536L * 6 / 100;
constexpr const char* kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kMediaKeysPath = "/org/gnome/settings-daemon/plugins/media-keys/";

// With its error output, which the failures quote.
test::CommandResult run(const std::string& command) { return test::runCommand(command + " 2>&1"); }

std::string ctl(const std::string& args) {
  return (test::sessionTree() / "bin" / "kesh-volume-ctl").string() + " " + args;
}

// Where logs and screenshots go: kept after the session with --output.
fs::path outputFolder() {
  const char* out = std::getenv("KESH_TEST_OUTPUT_DIR");
  return out && *out ? fs::path(out) : fs::path(std::getenv("KESH_TEST_SESSION_DIR"));
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every = 50ms) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

using kesh::test::sinkMuted;
using kesh::test::sinkVolume;
std::string sinkState() {
  return std::to_string(sinkVolume().value_or(-1)) + (sinkMuted() ? " (muted)" : "");
}

// XInput 2 device changes that the X server announces to its clients: the
// hierarchy and device property events on the root window.
class XInputDeviceEvents {
 public:
  XInputDeviceEvents() : display_(XOpenDisplay(nullptr)) {
    int event = 0, error = 0, major = 2, minor = 0;
    if (!display_ ||
        !XQueryExtension(display_.get(), "XInputExtension", &opcode_, &event, &error) ||
        XIQueryVersion(display_.get(), &major, &minor) != Success) {
      display_.reset();
      return;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_HierarchyChanged);
    XISetMask(bits, XI_PropertyEvent);
    XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display_.get(), DefaultRootWindow(display_.get()), &mask, 1);
    XSync(display_.get(), False);
  }

  bool open() const { return static_cast<bool>(display_); }

  // The events that came since the last call.
  int take() {
    int count = 0;
    XSync(display_.get(), False);
    while (XPending(display_.get())) {
      XEvent e;
      XNextEvent(display_.get(), &e);
      if (e.xcookie.type == GenericEvent && e.xcookie.extension == opcode_ &&
          (e.xcookie.evtype == XI_HierarchyChanged || e.xcookie.evtype == XI_PropertyEvent))
        ++count;
    }
    return count;
  }

 private:
  struct Close {
    void operator()(Display* d) const { XCloseDisplay(d); }
  };
  std::unique_ptr<Display, Close> display_;
  int opcode_ = 0;
};

// gsd-media-keys' settings as the user sees them: each key's value and
// whether the user has one of their own (dconf holds it) rather than the
// default, and the custom keybindings' own settings.
struct MediaKeysState {
  std::map<std::string, std::pair<std::string, bool>> keys;
  std::string customBindings;

  bool operator==(const MediaKeysState&) const = default;
  std::string describe() const {
    std::ostringstream out;
    for (const auto& [key, state] : keys)
      out << "  " << key << " = " << state.first << (state.second ? " (user's)" : "") << "\n";
    out << "  custom keybindings:\n" << customBindings;
    return out.str();
  }
};
MediaKeysState mediaKeysState() {
  MediaKeysState state;
  // One line a key: its name, `gsettings get` and `dconf read` (empty when
  // the user has no value of their own), tab-separated.
  std::istringstream lines(run(std::string("for key in $(gsettings list-keys ") + kMediaKeys +
                               "); do printf '%s\\t%s\\t%s\\n' " + "\"$key\" \"$(gsettings get " +
                               kMediaKeys + " \"$key\")\" \"$(dconf read " + kMediaKeysPath +
                               "\"$key\")\"; done")
                               .out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string key, value, stored;
    std::getline(fields, key, '\t');
    std::getline(fields, value, '\t');
    std::getline(fields, stored);
    if (!key.empty()) state.keys[key] = {value, !stored.empty()};
  }
  state.customBindings =
      run(std::string("dconf dump ") + kMediaKeysPath + "custom-keybindings/").out;
  return state;
}

// The keys the cases press, and how gsd-media-keys' grabs of them read in the
// Shell.
struct VolumeGrabs {
  long raise = 0, lower = 0, mute = 0, fineRaise = 0, fineLower = 0;

  bool operator==(const VolumeGrabs&) const = default;
};

class GnomeShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = desktop::GObjectPtr<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    shell_ = std::make_unique<GnomeShell>();
    input_ = std::make_unique<RemoteDesktopSession>();
  }
  static void TearDownTestSuite() {
    input_.reset();
    shell_.reset();
    bus_.reset();
  }

  void SetUp() override {
    ASSERT_FALSE(test::sessionTree().empty())
        << "run inside tests/harness/wayland-session --compositor gnome --tree";
    ASSERT_TRUE(std::getenv("KESH_GNOME_MEDIA_KEYS") && std::getenv("DISPLAY"))
        << "run inside tests/harness/wayland-session --compositor gnome";
    ASSERT_TRUE(bus_) << "no session bus";
    const auto version = shell_->eval("imports.misc.config.PACKAGE_VERSION");
    ASSERT_TRUE(version && version->is_string()) << (version ? version->dump() : version.error());
    ASSERT_EQ(version->get<std::string>().substr(0, 3), "43.") << "not GNOME Shell 43";
    ASSERT_TRUE(input_->open()) << input_->error();
    ASSERT_EQ(
        run("pactl set-sink-volume @DEFAULT_SINK@ 50% && pactl set-sink-mute @DEFAULT_SINK@ 0")
            .status,
        0);
    ASSERT_FALSE(test::busNameOwner(bus_.get(), kAppId)) << "a program from an earlier case runs";
  }

  void TearDown() override {
    if (keysTaken_) {
      const auto r = run(ctl("keys give-back"));
      EXPECT_EQ(r.status, 0) << "giving the keys back after the case: " << r.out;
    }
    EXPECT_TRUE(program_.stop()) << "the program did not end on SIGTERM";
    // Whatever a case set of GNOME's: its defaults again for the next.
    run(std::string("dconf reset -f ") + kMediaKeysPath);
    EXPECT_TRUE(waitUntil([&] { return !test::busNameOwner(bus_.get(), kAppId); }, 10s));
  }

  // ---- the program and its item ----

  // Starts the program as the session does at login (quietly: the tray item
  // only) and waits until it owns its name on the bus.
  void startProgram(const std::string& logName) {
    const auto failed =
        program_.start({(test::sessionTree() / "bin" / "kesh-volume").string(), "--login"},
                       outputFolder() / logName);
    ASSERT_FALSE(failed) << *failed;
    ASSERT_TRUE(waitUntil(
        [&] {
          return test::busNameOwner(bus_.get(), kAppId) == program_.pid() || program_.ended();
        },
        20s))
        << "the program never owned " << kAppId;
    ASSERT_FALSE(program_.ended()) << program_.howItEnded();
  }

  // The program's item in the top bar, found by the process behind its bus
  // name (what the extension names it by depends on how the item registers).
  std::optional<PanelItem> programItem() {
    const auto items = test::panelItems(*shell_);
    if (!items) return std::nullopt;
    for (const auto& item : *items)
      if (!item.bus.empty() && test::busNameOwner(bus_.get(), item.bus.c_str()) == program_.pid())
        return item;
    return std::nullopt;
  }
  // Waits until the item is in the top bar with its own icon drawn.
  std::optional<PanelItem> waitForItemShown(std::chrono::milliseconds timeout) {
    std::optional<PanelItem> item;
    const auto drawn = [&] { return item && item->shown && !item->icon.empty(); };
    waitUntil(
        [&] {
          item = programItem();
          return drawn();
        },
        timeout);
    return drawn() ? item : std::nullopt;
  }
  // Whether the HUD is up: GNOME puts it on Xwayland, where it is an
  // override-redirect window that the Shell draws like any other.
  static bool hudShown() {
    const auto shown = shell_->eval(
        std::string(
            "global.get_window_actors().some(a => a.visible && a.meta_window.get_title() === '") +
        kHudTitle + "')");
    return shown && *shown == true;
  }

  static std::string panelDescription() {
    const auto items = test::panelItems(*shell_);
    if (!items) return items.error();
    std::string out = "items in the top bar:";
    for (const auto& i : *items)
      out += " [" + i.key + " id '" + i.id + "' icon '" + i.icon + "'" +
             (i.shown ? "" : ", hidden") + "]";
    return out;
  }

  // ---- sink and OSD ----

  struct Outcome {
    bool reached = false;  // the sink came to `volume` and `muted`
    bool osdSeen = false;  // GNOME's OSD was up at some point meanwhile
  };
  // Waits until the sink reads `volume` and `muted`, and 0.5 s more, looking
  // for GNOME's OSD all along.
  Outcome watchSink(long volume, bool muted, std::chrono::milliseconds timeout = 5s) {
    Outcome o;
    const auto look = [&] {
      if (const auto shown = test::osdShown(*shell_); shown && *shown) o.osdSeen = true;
    };
    o.reached = waitUntil(
        [&] {
          look();
          return sinkVolume() == volume && sinkMuted() == muted;
        },
        timeout);
    waitUntil(
        [&] {
          look();
          return false;
        },
        500ms);
    o.reached = o.reached && sinkVolume() == volume && sinkMuted() == muted;
    return o;
  }

  // ---- GNOME's volume keys ----

  static VolumeGrabs volumeGrabs() {
    const auto action = [](int code, unsigned mask) {
      const auto a = test::keyBindingAction(*shell_, code, mask);
      return a ? *a : -1;
    };
    constexpr unsigned kShiftAlt = keycode::kShiftMask | keycode::kAltMask;
    return {action(keycode::kRaiseVolume, 0), action(keycode::kLowerVolume, 0),
            action(keycode::kMute, 0), action(keycode::kRaiseVolume, kShiftAlt),
            action(keycode::kLowerVolume, kShiftAlt)};
  }

  // Runs `kesh-volume-ctl keys VERB` and waits until gsd-media-keys has
  // grabbed the three volume keys anew (and, taking, the fine steps too).
  void handKeys(const std::string& verb) {
    // Settled first: an earlier change of the settings may still be regrabbing.
    VolumeGrabs before = volumeGrabs();
    waitUntil(
        [&] {
          const VolumeGrabs now = volumeGrabs();
          return std::exchange(before, now) == now;
        },
        3s, 300ms);
    const auto r = run(ctl("keys " + verb));
    ASSERT_EQ(r.status, 0) << "kesh-volume-ctl keys " << verb << ": " << r.out;
    keysTaken_ = verb == "take";
    VolumeGrabs now;
    const bool regrabbed = waitUntil(
        [&] {
          now = volumeGrabs();
          const bool fine = verb != "take" || (now.fineRaise > 0 && now.fineLower > 0);
          return now.raise > 0 && now.lower > 0 && now.mute > 0 && now.raise != before.raise &&
                 now.lower != before.lower && now.mute != before.mute && fine;
        },
        10s);
    ASSERT_TRUE(regrabbed) << "after keys " << verb << " gsd-media-keys did not grab the keys anew"
                           << " (actions raise " << before.raise << " -> " << now.raise
                           << ", lower " << before.lower << " -> " << now.lower << ", mute "
                           << before.mute << " -> " << now.mute << ", fine " << now.fineRaise << "/"
                           << now.fineLower << ")";
  }

  // Presses `sym` (with `held` keys down) and checks where the sink goes and
  // that GNOME's OSD stays away (`osd` false) or shows (`osd` true).
  void press(const char* what, std::uint32_t sym, std::initializer_list<std::uint32_t> held,
             long volume, bool muted, bool osd) {
    SCOPED_TRACE(what);
    const auto failed = input_->tap(sym, held);
    ASSERT_FALSE(failed) << *failed;
    const Outcome o = watchSink(volume, muted);
    EXPECT_TRUE(o.reached) << "sink at " << sinkState() << ", expected " << volume
                           << (muted ? " (muted)" : "");
    EXPECT_EQ(o.osdSeen, osd) << (osd ? "GNOME's OSD never showed"
                                      : "GNOME's OSD showed: GNOME handled the key too");
  }

  static desktop::GObjectPtr<GDBusConnection> bus_;
  static std::unique_ptr<GnomeShell> shell_;
  static std::unique_ptr<RemoteDesktopSession> input_;
  SpawnedProcess program_;
  bool keysTaken_ = false;
};

desktop::GObjectPtr<GDBusConnection> GnomeShellTest::bus_;
std::unique_ptr<GnomeShell> GnomeShellTest::shell_;
std::unique_ptr<RemoteDesktopSession> GnomeShellTest::input_;

// The AppIndicator extension (46) now and then drops an item that registers
// by its bus name, in a race of its own while it sets the item up ("Argument
// two may not be null" in the Shell's log): about one start in eight. The
// item has to be there after every start all the same.
TEST_F(GnomeShellTest, TrayItemIsInTheTopBarAfterEveryStart) {
  constexpr int kStarts = 10;
  int shown = 0;
  bool screenshot = false;
  for (int start = 1; start <= kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    ASSERT_NO_FATAL_FAILURE(startProgram("tray-start-" + std::to_string(start) + ".log"));
    const auto item = waitForItemShown(5s);
    EXPECT_TRUE(item) << "the item is not in the top bar with its icon 5 s after the program "
                         "owned its name; "
                      << panelDescription();
    if (item) ++shown;
    if (item && !screenshot) {
      // The top bar with the item, for a person to look at.
      screenshot = true;
      const auto height = shell_->eval("Main.panel.height");
      ASSERT_TRUE(height && height->is_number()) << (height ? height->dump() : height.error());
      const fs::path file = outputFolder() / "gnome-top-bar.png";
      const auto failed =
          shell_->screenshotArea(0, 0, kScreenWidth, height->get<int>(), file.string());
      EXPECT_FALSE(failed) << *failed;
      std::ifstream png(file, std::ios::binary);
      char signature[8] = {};
      png.read(signature, sizeof signature);
      EXPECT_EQ(std::string(signature + 1, 3), "PNG") << file << " is no PNG";
    }
    EXPECT_TRUE(program_.stop()) << "the program did not end on SIGTERM";
    EXPECT_TRUE(waitUntil([&] { return !test::busNameOwner(bus_.get(), kAppId); }, 5s));
    // Its item goes with it.
    if (item) {
      EXPECT_TRUE(waitUntil(
          [&] {
            const auto items = test::panelItems(*shell_);
            return items && std::none_of(items->begin(), items->end(),
                                         [&](const PanelItem& i) { return i.key == item->key; });
          },
          5s))
          << "the ended program's item stays: " << panelDescription();
    }
  }
  RecordProperty("shown", shown);
  std::cout << "[ figures  ] item in the top bar after " << shown << " of " << kStarts
            << " starts\n";
}

TEST_F(GnomeShellTest, WheelOverTheItemStepsOneStepPerNotch) {
  ASSERT_NO_FATAL_FAILURE(startProgram("wheel.log"));
  const auto item = waitForItemShown(10s);
  ASSERT_TRUE(item) << panelDescription();
  // The wheel steps only once the program's page is ready; the first HUD
  // shows when it is.
  ASSERT_EQ(run(ctl("up")).status, 0);
  ASSERT_TRUE(waitUntil([] { return sinkVolume() == kHalf + kStep; }, 5s)) << sinkState();
  ASSERT_TRUE(waitUntil([] { return hudShown(); }, 20s)) << "the HUD never came up";
  // The item's place once the top bar has settled: it moves while items and
  // indicators come and go (a remote desktop indicator shows while the input
  // session runs) and as icons load.
  std::optional<PanelItem> place;
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto now = programItem();
        const bool still = now && place && now->x == place->x && now->y == place->y &&
                           now->width == place->width && now->height == place->height;
        place = now;
        return still && now->shown;
      },
      5s, 200ms))
      << panelDescription();
  const auto moved = input_->moveTo(place->x + place->width / 2, place->y + place->height / 2,
                                    kScreenWidth, kScreenHeight);
  ASSERT_FALSE(moved) << *moved;
  const auto over = shell_->eval(
      "(() => { const [x, y] = global.get_pointer(); return Main.panel.statusArea['" + place->key +
      "'].contains(global.stage.get_actor_at_pos(imports.gi.Clutter.PickMode.REACTIVE, x, "
      "y)); })()");
  ASSERT_TRUE(over && *over == true)
      << "the pointer is not over the item: " << (over ? over->dump() : over.error()) << " at "
      << place->x << "," << place->y << " " << place->width << "x" << place->height << "; "
      << panelDescription();

  struct Notch {
    const char* what;
    int steps;  // of the wheel: negative is up
    long expected;
  };
  for (const Notch& n :
       {Notch{"one notch up", -1, kHalf + 2 * kStep}, Notch{"one notch down", 1, kHalf + kStep}}) {
    SCOPED_TRACE(n.what);
    const long before = sinkVolume().value_or(-1);
    const auto failed = input_->wheel(n.steps);
    ASSERT_FALSE(failed) << *failed;
    ASSERT_TRUE(waitUntil([&] { return sinkVolume() != before; }, 3s))
        << "the sink did not move from " << before;
    std::this_thread::sleep_for(500ms);  // room for a second step that should not come
    EXPECT_EQ(sinkVolume(), n.expected) << "from " << before;
  }
}

TEST_F(GnomeShellTest, ProgramOutlivesInputDevicesComingAndGoingOnXwayland) {
  ASSERT_NO_FATAL_FAILURE(startProgram("xi2.log"));
  ASSERT_TRUE(waitForItemShown(10s)) << panelDescription();
  // A first step brings the HUD up on Xwayland, where GNOME puts it.
  ASSERT_EQ(run(ctl("up")).status, 0);
  ASSERT_TRUE(waitUntil([] { return sinkVolume() == kHalf + kStep; }, 5s)) << sinkState();
  ASSERT_TRUE(waitUntil([] { return hudShown(); }, 20s)) << "the HUD never came up";
  const auto huds = test::descendants(program_.pid(), "kesh-volume-hud");
  ASSERT_EQ(huds.size(), 1u) << "expected one HUD process";

  XInputDeviceEvents xi2;
  ASSERT_TRUE(xi2.open()) << "cannot open the Xwayland display " << std::getenv("DISPLAY")
                          << " with XInput 2";
  // The run's own input session keeps a virtual keyboard and pointer, and
  // while it does, a second session's devices change nothing that Xwayland
  // shows. So that one goes first: then each session's devices, coming and
  // going, are the seat's only ones.
  auto closed = input_->close();
  ASSERT_FALSE(closed) << *closed;
  {
    RemoteDesktopSession second;
    ASSERT_TRUE(second.open()) << second.error();
    for (int round = 0; round < 2; ++round) {
      auto failed = second.tap(keysym::kShiftL);
      if (!failed) failed = second.moveBy(1, 1);
      ASSERT_FALSE(failed) << *failed;
      std::this_thread::sleep_for(300ms);
    }
    closed = second.close();
    ASSERT_FALSE(closed) << *closed;
  }
  input_ = std::make_unique<RemoteDesktopSession>();
  ASSERT_TRUE(input_->open()) << input_->error();
  const auto failed = input_->tap(keysym::kShiftL);
  ASSERT_FALSE(failed) << *failed;

  int events = 0;
  waitUntil(
      [&] {
        events += xi2.take();
        return false;
      },
      1500ms);
  EXPECT_GT(events, 0) << "Xwayland announced no device change: the case shows nothing";
  std::cout << "[ figures  ] " << events << " XInput 2 hierarchy and property events\n";

  ASSERT_FALSE(program_.ended()) << program_.howItEnded();
  EXPECT_TRUE(test::alive(huds[0])) << "the HUD process " << huds[0] << " ended";
  EXPECT_EQ(test::descendants(program_.pid(), "kesh-volume-hud"), huds);
  const auto r = run(ctl("up"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(waitUntil([] { return sinkVolume() == kHalf + 2 * kStep; }, 5s)) << sinkState();
  EXPECT_FALSE(program_.ended()) << program_.howItEnded();
}

// GNOME names a window's application from its Wayland app_id or X11
// WM_CLASS: the program's windows must carry the desktop entry's id, or the
// Shell shows "kesh-volume" with a generic icon.
TEST_F(GnomeShellTest, TheProgramsWindowsCarryItsApplicationId) {
  // A first launch, but one that has made its offer already: no question.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const fs::path folder =
      (config && *config ? fs::path(config) : fs::path(std::getenv("HOME")) / ".config") /
      "kesh-volume";
  fs::create_directories(folder);
  std::ofstream(folder / "defaults.ini")
      << "[Defaults]\nKeyboardPermissionOnboardingPrompted=true\n";
  const auto failed = program_.start({(test::sessionTree() / "bin" / "kesh-volume").string()},
                                     outputFolder() / "app-id.log");
  ASSERT_FALSE(failed) << *failed;
  ASSERT_TRUE(
      waitUntil([&] { return test::busNameOwner(bus_.get(), kAppId) == program_.pid(); }, 20s));
  ASSERT_EQ(run(ctl("up")).status, 0);
  ASSERT_TRUE(waitUntil([] { return hudShown(); }, 20s)) << "the HUD never came up";

  const std::string script =
      "JSON.stringify(global.get_window_actors().map(a => a.meta_window)"
      ".filter(w => (w.get_title() || '').startsWith('柯什音量'))"
      ".map(w => ({title: w.get_title(), wmClass: w.get_wm_class(),"
      " instance: w.get_wm_class_instance(), x11: w.get_client_type() === 1})))";
  nlohmann::json windows;
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto got = shell_->eval(script);
        if (!got || !got->is_string()) return false;
        windows = nlohmann::json::parse(got->get<std::string>(), nullptr, false);
        return windows.is_array() && windows.size() >= 2;
      },
      10s))
      << "expected the welcome window and the HUD: " << windows.dump();
  for (const auto& w : windows) {
    SCOPED_TRACE(w.dump());
    // Wayland: the app_id. X11 (the HUD on Xwayland): the WM_CLASS instance,
    // which the Shell matches against desktop entries first.
    const std::string id = w["x11"].get<bool>() ? w.value("instance", "") : w.value("wmClass", "");
    EXPECT_EQ(id, kAppId);
  }
}

TEST_F(GnomeShellTest, VolumeKeysTakenFromGnomeAndGivenBack) {
  // What a user may have set beforehand: a volume key of their own (with the
  // default's value, which must stay theirs), a changed fixed binding and a
  // custom keybinding of their own. The rest is GNOME's default.
  const std::string mine = std::string(kMediaKeysPath) + "custom-keybindings/custom0/";
  for (const std::string& set : {
           std::string("gsettings set ") + kMediaKeys + " volume-up \"['']\"",
           std::string("gsettings set ") + kMediaKeys +
               " volume-mute-static \"['XF86AudioMute', '<Super>F10']\"",
           std::string("gsettings set ") + kMediaKeys + " custom-keybindings \"['" + mine + "']\"",
           "gsettings set " + std::string(kMediaKeys) + ".custom-keybinding:" + mine + " name Mine",
           "gsettings set " + std::string(kMediaKeys) + ".custom-keybinding:" + mine +
               " command true",
           "gsettings set " + std::string(kMediaKeys) + ".custom-keybinding:" + mine +
               " binding '<Super>F12'",
       })
    ASSERT_EQ(run(set).status, 0) << set;
  const MediaKeysState before = mediaKeysState();

  ASSERT_NO_FATAL_FAILURE(startProgram("keys.log"));
  ASSERT_NO_FATAL_FAILURE(handKeys("take"));
  {
    SCOPED_TRACE("keys taken");
    press("raise", keysym::kRaiseVolume, {}, kHalf + kStep, false, false);
    press("lower", keysym::kLowerVolume, {}, kHalf, false, false);
    press("shift+alt+raise", keysym::kRaiseVolume, {keysym::kShiftL, keysym::kAltL}, kHalf + kFine,
          false, false);
    press("mute", keysym::kMute, {}, kHalf + kFine, true, false);
    press("mute again", keysym::kMute, {}, kHalf + kFine, false, false);
  }
  {
    SCOPED_TRACE("after gsd-media-keys restarted, as at a new login");
    const auto r = run(std::string(std::getenv("KESH_GNOME_MEDIA_KEYS")) + " restart");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(run("pactl set-sink-volume @DEFAULT_SINK@ 50%").status, 0);
    press("raise", keysym::kRaiseVolume, {}, kHalf + kStep, false, false);
  }

  ASSERT_NO_FATAL_FAILURE(handKeys("give-back"));
  const MediaKeysState after = mediaKeysState();
  EXPECT_TRUE(after == before) << "before the take:\n"
                               << before.describe() << "after giving back:\n"
                               << after.describe();
  {
    SCOPED_TRACE("keys given back");
    ASSERT_EQ(run("pactl set-sink-volume @DEFAULT_SINK@ 50%").status, 0);
    press("raise", keysym::kRaiseVolume, {}, kHalf + kGnomeStep, false, true);
  }
}

TEST_F(GnomeShellTest, HeldKeyStepsWhileHeldAndNotAfterTheRelease) {
  // GNOME repeats a held key (after 500 ms, every 30 ms: about 50 times in
  // 2 s), and gsd-media-keys starts the binding's command each time. The fine
  // step is held, so that every step counts: 2 s of repeats stay below the
  // 64 fine steps that fill the sink. With the HUD drawing all the while, this
  // is also the load under which commands once piled up behind the release.
  ASSERT_NO_FATAL_FAILURE(startProgram("held.log"));
  ASSERT_NO_FATAL_FAILURE(handKeys("take"));
  ASSERT_EQ(run("pactl set-sink-volume @DEFAULT_SINK@ 0").status, 0);

  // The Shell's activations of the binding, each one the command started once.
  SpawnedProcess monitor;
  const fs::path monitorLog = outputFolder() / "held-activations.log";
  auto failed = monitor.start({"/usr/bin/dbus-monitor", "--session",
                               "type='signal',interface='org.gnome.Shell',"
                               "member='AcceleratorActivated'"},
                              monitorLog);
  ASSERT_FALSE(failed) << *failed;
  // It has become a monitor once its own name is gone.
  ASSERT_TRUE(waitUntil([&] { return monitor.output().find("NameLost") != std::string::npos; }, 5s))
      << monitor.output();

  for (const auto sym : {keysym::kShiftL, keysym::kAltL, keysym::kRaiseVolume}) {
    failed = input_->key(sym, true);
    ASSERT_FALSE(failed) << *failed;
  }
  std::this_thread::sleep_for(2s);
  failed = input_->key(keysym::kRaiseVolume, false);
  ASSERT_FALSE(failed) << *failed;
  const auto released = Clock::now();
  for (const auto sym : {keysym::kAltL, keysym::kShiftL}) {
    failed = input_->key(sym, false);
    ASSERT_FALSE(failed) << *failed;
  }

  std::this_thread::sleep_for(released + 1s - Clock::now());
  const long atOne = sinkVolume().value_or(-1);
  std::this_thread::sleep_for(released + 3s - Clock::now());
  const long atThree = sinkVolume().value_or(-1);
  monitor.stop();
  std::size_t activations = 0;
  const std::string seen = monitor.output();
  for (auto at = seen.find("member=AcceleratorActivated"); at != std::string::npos;
       at = seen.find("member=AcceleratorActivated", at + 1))
    ++activations;

  EXPECT_EQ(atThree, atOne) << "the sink moved between 1 s and 3 s after the release";
  EXPECT_EQ(atOne % kFine, 0) << "the sink is not on a whole fine step: " << atOne;
  const long steps = atOne / kFine;
  EXPECT_GE(activations, 20u) << "GNOME did not repeat the held key";
  EXPECT_GE(steps, 2) << "the held key stepped once or not at all";
  EXPECT_LE(steps, static_cast<long>(activations)) << "more steps than presses";
  RecordProperty("activations", static_cast<int>(activations));
  RecordProperty("steps", static_cast<int>(steps));
  std::cout << "[ figures  ] held 2 s: " << activations << " activations, " << steps << " steps\n";
}

}  // namespace
}  // namespace kesh
