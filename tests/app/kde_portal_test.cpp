// The real program against the real KDE portal: KWin 5.27 with the
// kglobalaccel it runs, xdg-desktop-portal 1.16 and xdg-desktop-portal-kde
// 5.27 (tests/harness/wayland-session --compositor kde), the keys typed on
// KWin's input display, so they go through KWin's own pipeline as a user's
// would. Also the real frontend with a backend of this test's own that
// cancels, and sway on a machine where the KDE portal is installed. What
// KDE bound is read from kglobalaccel, what the program's window says through
// AT-SPI, the volume from the sound server.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gobject_ptr.h"
#include "support/bus_name_owner.h"
#include "support/command_run.h"
#include "support/default_sink.h"
#include "support/spawned_process.h"
#include "support/window_text.h"
#include "tray/test_tray_host.h"

namespace kesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::SpawnedProcess;

constexpr const char* kAppId = "com.quorbel.keshvolume";
constexpr const char* kWelcomeTitle = "柯什音量 · 设置与使用";
// The kglobalaccel component xdp-kde 5.27 makes for the program: without an
// app id it is named after the session's handle token.
constexpr const char* kComponent = "/component/KeshVolume";
constexpr std::size_t kShortcutCount = 5;
// The program's steps in pa_volume_t (65536 = 100 %), from half volume.
constexpr long kStep = 65536 / 16, kFine = 65536 / 64, kHalf = 65536 / 2;

// With its error output, which the failures quote.
test::CommandResult run(const std::string& command) { return test::runCommand(command + " 2>&1"); }

fs::path ctlPath() { return test::sessionTree() / "bin" / "kesh-volume-ctl"; }
fs::path sessionDir() { return std::getenv("KESH_TEST_SESSION_DIR"); }
// Where logs go: kept after the session with --output.
fs::path outputFolder() {
  const char* out = std::getenv("KESH_TEST_OUTPUT_DIR");
  return out && *out ? fs::path(out) : sessionDir();
}
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Polls `done`, running `meanwhile` between looks (a main loop to serve).
bool waitUntil(
    const std::function<bool()>& done, std::chrono::milliseconds timeout,
    const std::function<void()>& meanwhile = [] { std::this_thread::sleep_for(50ms); }) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (done()) return true;
    meanwhile();
  }
  return done();
}

using kesh::test::sinkMuted;
using kesh::test::sinkVolume;
std::string sinkState() {
  return std::to_string(sinkVolume().value_or(-1)) + (sinkMuted() ? " (muted)" : "");
}
bool sinkAt(long volume, bool muted) { return sinkVolume() == volume && sinkMuted() == muted; }

desktop::GObjectPtr<GDBusConnection> sessionBus() {
  return desktop::GObjectPtr<GDBusConnection>::adopt(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
}

// The real program from the session's tree, with its output in a log.
class Program {
 public:
  // `accessible`: with its accessibility bridge on, so that its window can be
  // read (the harness turns it off for the session).
  void start(const std::string& log, bool atLogin, bool accessible = false) {
    if (accessible) {
      unsetenv("NO_AT_BRIDGE");
      unsetenv("GTK_A11Y");
    }
    std::vector<std::string> argv{(test::sessionTree() / "bin" / "kesh-volume").string()};
    if (atLogin) argv.push_back("--login");
    log_ = log;
    const auto failed = process_.start(argv, outputFolder() / log);
    ASSERT_FALSE(failed) << *failed;
    ASSERT_TRUE(waitUntil(
        [&] {
          return test::busNameOwner(bus_.get(), kAppId) == process_.pid() || process_.ended();
        },
        20s))
        << "the program never owned " << kAppId;
    ASSERT_FALSE(process_.ended()) << process_.howItEnded();
  }
  // Ends it and waits until its name is free for the next start.
  void stop() {
    EXPECT_TRUE(process_.stop()) << "the program did not end on SIGTERM";
    EXPECT_TRUE(waitUntil([&] { return !test::busNameOwner(bus_.get(), kAppId); }, 10s));
  }
  std::string output() const { return process_.output(); }
  pid_t pid() const { return process_.pid(); }

  // The text of its welcome window once it names `wanted`; what it said last
  // (or why nothing) in the failure otherwise.
  ::testing::AssertionResult welcomeSays(const std::string& wanted,
                                         const std::function<void()>& meanwhile) {
    std::optional<std::string> text;
    if (waitUntil(
            [&] {
              text = test::windowText(process_.pid(), kWelcomeTitle);
              return text && text->find(wanted) != std::string::npos;
            },
            20s, meanwhile)) {
      // For a person to read.
      std::ofstream(outputFolder() / (log_ + ".welcome.txt")) << *text;
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "the welcome window does not name " << wanted << "; "
           << (text ? "it says:\n" + *text
                    : "no window titled " + std::string(kWelcomeTitle) +
                          " is readable through AT-SPI")
           << "\nthe program's output:\n"
           << output();
  }

 private:
  desktop::GObjectPtr<GDBusConnection> bus_ = sessionBus();
  SpawnedProcess process_;
  std::string log_;
};

// ---- on KDE ----

class KdePortal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(test::sessionTree().empty()) << "run inside tests/harness/wayland-session --tree";
    ASSERT_TRUE(std::getenv("KESH_KDE_PORTAL") && std::getenv("KESH_KDE_INPUT_DISPLAY"))
        << "run inside tests/harness/wayland-session --compositor kde";
    ASSERT_EQ(run("pactl set-sink-volume @DEFAULT_SINK@ 50% && pactl set-sink-mute "
                  "@DEFAULT_SINK@ 0")
                  .status,
              0);
  }
  void TearDown() override {
    program_.stop();
    EXPECT_NO_FATAL_FAILURE(waitForComponentIdle());
  }

  // What kglobalaccel holds of the program: shortcut name -> its active keys.
  static std::map<std::string, std::size_t> componentKeys() {
    std::map<std::string, std::size_t> keys;
    const auto bus = sessionBus();
    desktop::GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.kde.kglobalaccel", kComponent, "org.kde.kglobalaccel.Component",
        "allShortcutInfos", nullptr, G_VARIANT_TYPE("(a(ssssssaiai))"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr));
    if (!reply) return keys;
    desktop::GVariantPtr infos(g_variant_get_child_value(reply.get(), 0));
    for (gsize i = 0; i < g_variant_n_children(infos.get()); ++i) {
      desktop::GVariantPtr info(g_variant_get_child_value(infos.get(), i));
      desktop::GVariantPtr name(g_variant_get_child_value(info.get(), 0));
      desktop::GVariantPtr active(g_variant_get_child_value(info.get(), 7));
      keys[g_variant_get_string(name.get(), nullptr)] = g_variant_n_children(active.get());
    }
    return keys;
  }
  static std::size_t boundCount() {
    const auto keys = componentKeys();
    return std::count_if(keys.begin(), keys.end(), [](const auto& k) { return k.second > 0; });
  }
  // Whether a live portal session has the component's shortcuts: kglobalaccel
  // keeps the component and its keys after the program ends, inactive.
  static bool componentActive() {
    const auto bus = sessionBus();
    desktop::GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.kde.kglobalaccel", kComponent, "org.kde.kglobalaccel.Component", "isActive",
        nullptr, G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    gboolean active = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &active);
    return active;
  }
  static void waitForComponentIdle() {
    ASSERT_TRUE(waitUntil([] { return !componentActive(); }, 10s))
        << kComponent << " stayed active after the program ended";
  }
  // Waits until this start of the program has its shortcuts in kglobalaccel,
  // each with a key.
  void waitForKeys() {
    ASSERT_TRUE(waitUntil([] { return componentActive() && boundCount() == kShortcutCount; }, 20s))
        << kComponent << (componentActive() ? " is active" : " is not active")
        << "; kglobalaccel holds keys for " << boundCount() << " of the program's "
        << kShortcutCount << " shortcuts\nxdg-desktop-portal-kde's log:\n"
        << readFile(sessionDir() / "xdg-desktop-portal-kde.log") << "\nthe program's output:\n"
        << program_.output();
    // kglobalaccel has them; the portal's answer to the program is on its way.
    std::this_thread::sleep_for(300ms);
  }

  // Types `keys` (xdotool's names) on KWin's input display.
  static void type(const std::string& keys) {
    const auto r = run(std::string("DISPLAY=") + std::getenv("KESH_KDE_INPUT_DISPLAY") +
                       " xdotool key " + keys);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  void press(const std::string& keys, long volume, bool muted) {
    SCOPED_TRACE(keys);
    ASSERT_NO_FATAL_FAILURE(type(keys));
    EXPECT_TRUE(waitUntil([&] { return sinkAt(volume, muted); }, 5s))
        << "sink at " << sinkState() << ", expected " << volume << (muted ? " (muted)" : "")
        << "\nthe program's output:\n"
        << program_.output();
  }
  // kglobalaccel's own invocation of a shortcut, as scripts do: an
  // Activated with no Deactivated after it.
  static void invoke(const std::string& shortcut) {
    const auto r =
        run(std::string("gdbus call --session --dest org.kde.kglobalaccel "
                        "--object-path ") +
            kComponent + " --method org.kde.kglobalaccel.Component.invokeShortcut " + shortcut);
    ASSERT_EQ(r.status, 0) << r.out;
  }

  // How often xdp-kde's log says `what`.
  static long xdpKdeSaid(const std::string& what) {
    const std::string log = readFile(sessionDir() / "xdg-desktop-portal-kde.log");
    long count = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++count;
    return count;
  }
  // Its attempts to open System Settings on the program's shortcuts.
  static long settingsLaunches() { return xdpKdeSaid("systemsettings://"); }

  Program program_;
};

TEST_F(KdePortal, RealKeysStepTheSinkAndMuteToggles) {
  ASSERT_NO_FATAL_FAILURE(program_.start("keys.log", true));
  ASSERT_NO_FATAL_FAILURE(waitForKeys());
  press("XF86AudioRaiseVolume", kHalf + kStep, false);
  press("XF86AudioLowerVolume", kHalf, false);
  press("shift+alt+XF86AudioRaiseVolume", kHalf + kFine, false);
  press("shift+alt+XF86AudioLowerVolume", kHalf, false);
  press("XF86AudioMute", kHalf, true);
  press("XF86AudioMute", kHalf, false);
}

TEST_F(KdePortal, SecondStartOpensNoSettingsWindow) {
  ASSERT_NO_FATAL_FAILURE(program_.start("first-start.log", true));
  ASSERT_NO_FATAL_FAILURE(waitForKeys());
  press("XF86AudioRaiseVolume", kHalf + kStep, false);
  const long afterFirst = settingsLaunches();
  program_.stop();
  ASSERT_NO_FATAL_FAILURE(waitForComponentIdle());

  ASSERT_NO_FATAL_FAILURE(program_.start("second-start.log", true));
  ASSERT_NO_FATAL_FAILURE(waitForKeys());
  press("XF86AudioLowerVolume", kHalf, false);
  EXPECT_EQ(settingsLaunches(), afterFirst)
      << "the second start made xdg-desktop-portal-kde open System Settings";
}

TEST_F(KdePortal, KeysWorkAgainWithin15SecondsOfAPortalRestart) {
  ASSERT_NO_FATAL_FAILURE(program_.start("restart.log", true));
  ASSERT_NO_FATAL_FAILURE(waitForKeys());
  press("XF86AudioRaiseVolume", kHalf + kStep, false);
  const long launches = settingsLaunches();
  const long sessions = xdpKdeSaid("CreateSession called");

  const auto restarted = run(std::string(std::getenv("KESH_KDE_PORTAL")) + " restart");
  ASSERT_EQ(restarted.status, 0) << restarted.out;
  const auto at = Clock::now();
  // A press a second until one steps the sink: presses before the program
  // has its new session reach nobody.
  const bool stepped = waitUntil([&] { return sinkVolume() != kHalf + kStep; }, 15s,
                                 [&] {
                                   type("XF86AudioRaiseVolume");
                                   waitUntil([&] { return sinkVolume() != kHalf + kStep; }, 1s);
                                 });
  EXPECT_TRUE(stepped) << "no key worked in the 15 s after the portal restarted; the program's "
                          "output:\n"
                       << program_.output();
  EXPECT_EQ(sinkVolume(), kHalf + 2 * kStep);
  if (stepped)
    std::cerr << "keys worked again "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at).count()
              << " ms after the restart\n";
  EXPECT_GT(xdpKdeSaid("CreateSession called"), sessions) << "no new session after the restart";
  EXPECT_EQ(settingsLaunches(), launches)
      << "binding again after the restart opened System Settings";
}

TEST_F(KdePortal, TwoInvokedMutesMuteThenUnmute) {
  ASSERT_NO_FATAL_FAILURE(program_.start("invoke.log", true));
  ASSERT_NO_FATAL_FAILURE(waitForKeys());
  ASSERT_NO_FATAL_FAILURE(invoke("mute"));
  EXPECT_TRUE(waitUntil([] { return sinkAt(kHalf, true); }, 5s)) << "first: " << sinkState();
  // Apart by more than a key repeat: a second invocation, not a held key.
  std::this_thread::sleep_for(1s);
  ASSERT_NO_FATAL_FAILURE(invoke("mute"));
  EXPECT_TRUE(waitUntil([] { return sinkAt(kHalf, false); }, 5s)) << "second: " << sinkState();
  // And a real press after them still counts.
  std::this_thread::sleep_for(1s);
  press("XF86AudioMute", kHalf, true);
}

// ---- on KDE, with Plasma's own volume shortcuts holding the keys ----

// Qt's codes of the three volume keys, as kglobalaccel stores them.
constexpr gint32 kQtVolumeDown = 0x01000070, kQtVolumeMute = 0x01000071, kQtVolumeUp = 0x01000072;
constexpr const char* kHeldSaid = "桌面自带的音量快捷键仍占着这些键";
constexpr const char* kKdeSettingsSaid = "系统设置 › 快捷键";

// A call on kglobalaccel's /kglobalaccel with its error, as the failures quote it.
::testing::AssertionResult callKGlobalAccel(const char* method, GVariant* args) {
  const auto bus = sessionBus();
  GError* raw = nullptr;
  desktop::GVariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), "org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel", method, args,
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
  desktop::GErrorPtr error(raw);
  if (reply) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "kglobalaccel's " << method << " failed: " << (error ? error->message : "?");
}

// The four names kglobalaccel knows an action by: component, action, and
// their names for people.
GVariant* actionId(const std::array<std::string, 4>& names) {
  const char* strv[] = {names[0].c_str(), names[1].c_str(), names[2].c_str(), names[3].c_str()};
  return g_variant_new_strv(strv, 4);
}
// A list of one-key sequences as the client library sends them: each
// sequence is four Qt key codes, unused places 0.
GVariant* keySequences(std::initializer_list<gint32> keys) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(ai)"));
  for (const gint32 key : keys) {
    const gint32 sequence[4] = {key, 0, 0, 0};
    GVariant* codes[] = {
        g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, sequence, 4, sizeof(gint32))};
    g_variant_builder_add_value(&list, g_variant_new_tuple(codes, 1));
  }
  return g_variant_builder_end(&list);
}

// A component's actions as kglobalaccel holds them: action -> its active key
// codes (a 0 where kglobalaccel refused a key), and the four names of each.
struct ComponentActions {
  std::map<std::string, std::vector<gint32>> keys;
  std::map<std::string, std::array<std::string, 4>> ids;
};
ComponentActions componentActions(const std::string& path) {
  ComponentActions actions;
  const auto bus = sessionBus();
  desktop::GVariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), "org.kde.kglobalaccel", path.c_str(), "org.kde.kglobalaccel.Component",
      "allShortcutInfos", nullptr, G_VARIANT_TYPE("(a(ssssssaiai))"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr));
  if (!reply) return actions;
  desktop::GVariantPtr infos(g_variant_get_child_value(reply.get(), 0));
  for (gsize i = 0; i < g_variant_n_children(infos.get()); ++i) {
    desktop::GVariantPtr info(g_variant_get_child_value(infos.get(), i));
    const auto text = [&](gsize at) {
      desktop::GVariantPtr value(g_variant_get_child_value(info.get(), at));
      return std::string(g_variant_get_string(value.get(), nullptr));
    };
    desktop::GVariantPtr active(g_variant_get_child_value(info.get(), 6));
    gsize count = 0;
    const auto* codes =
        static_cast<const gint32*>(g_variant_get_fixed_array(active.get(), &count, sizeof(gint32)));
    actions.keys[text(0)] = std::vector<gint32>(codes, codes + count);
    // allShortcutInfos: action, its name, component, its name.
    actions.ids[text(0)] = {text(2), text(0), text(3), text(1)};
  }
  return actions;
}
std::string describe(const ComponentActions& actions) {
  std::string out;
  for (const auto& [action, codes] : actions.keys) {
    out += "\n  " + action + ":";
    for (const gint32 code : codes) out += " " + std::to_string(code);
  }
  return out.empty() ? " (none)" : out;
}

// Plasma 5.27's volume handler (plasma-pa) registers the keys in the
// component "kmix", named "Audio Volume", before any application asks for
// them. This session has it registered the way KGlobalAccel's client library
// does for plasma-pa, before the program starts.
class KdeHeldKeys : public KdePortal {
 protected:
  static constexpr const char* kPlasmaComponent = "kmix";
  static std::array<std::string, 4> plasmaAction(const char* action, const char* name) {
    return {kPlasmaComponent, action, "Audio Volume", name};
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(KdePortal::SetUp());
    const struct {
      const char* action;
      const char* name;
      gint32 key;
    } plasma[] = {{"increase_volume", "Increase Volume", kQtVolumeUp},
                  {"decrease_volume", "Decrease Volume", kQtVolumeDown},
                  {"mute", "Mute", kQtVolumeMute}};
    for (const auto& a : plasma) {
      const auto id = plasmaAction(a.action, a.name);
      ASSERT_TRUE(callKGlobalAccel("doRegister", g_variant_new("(@as)", actionId(id))));
      // The active keys, present (2), then the defaults (8).
      ASSERT_TRUE(callKGlobalAccel("setShortcutKeys", g_variant_new("(@as@a(ai)u)", actionId(id),
                                                                    keySequences({a.key}), 2u)));
      ASSERT_TRUE(callKGlobalAccel("setShortcutKeys", g_variant_new("(@as@a(ai)u)", actionId(id),
                                                                    keySequences({a.key}), 8u)));
    }
    const auto held = componentActions("/component/kmix");
    ASSERT_EQ(held.keys.size(), 3u) << describe(held);
    for (const auto& a : plasma)
      ASSERT_EQ(held.keys.at(a.action), std::vector<gint32>{a.key}) << describe(held);
  }

  // The welcome window's text, for the log and for a person to read.
  std::optional<std::string> welcomeText() const {
    return test::windowText(program_.pid(), kWelcomeTitle);
  }
  // Over `span`, every look at the window finds `wanted`; at least one look.
  ::testing::AssertionResult keepsSaying(const std::string& wanted,
                                         std::chrono::milliseconds span) const {
    int looks = 0;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      const auto text = welcomeText();
      if (text) {
        ++looks;
        if (text->find(wanted) == std::string::npos)
          return ::testing::AssertionFailure()
                 << "the window stopped naming " << wanted << "; it says:\n"
                 << *text;
      }
      std::this_thread::sleep_for(200ms);
    }
    if (!looks) return ::testing::AssertionFailure() << "the window could not be read";
    return ::testing::AssertionSuccess();
  }
};

TEST_F(KdeHeldKeys, WindowSaysTheDesktopHoldsTheKeysAndTheFreeOnesStillWork) {
  ASSERT_NO_FATAL_FAILURE(program_.start("held.log", false, true));
  const auto idle = [] { std::this_thread::sleep_for(200ms); };
  // The terminal says it too. The portal is asked once the HUD's page is
  // ready, which a loaded machine makes slow.
  ASSERT_TRUE(waitUntil(
      [&] {
        return program_.output().find("desktop's own volume shortcuts still hold them") !=
               std::string::npos;
      },
      60s))
      << "the program's output:\n"
      << program_.output();
  ASSERT_TRUE(program_.welcomeSays(kHeldSaid, idle));
  EXPECT_TRUE(program_.welcomeSays(kKdeSettingsSaid, idle));
  std::cerr << "the welcome window says:\n" << welcomeText().value_or("(unreadable)") << "\n";

  // kglobalaccel gave the program only the keys nobody held.
  const auto ours = componentActions(kComponent);
  const auto active = [&](const char* id) {
    const auto it = ours.keys.find(id);
    return it != ours.keys.end() &&
           std::any_of(it->second.begin(), it->second.end(), [](gint32 k) { return k != 0; });
  };
  EXPECT_TRUE(active("volume-up-fine") && active("volume-down-fine")) << describe(ours);
  EXPECT_FALSE(active("volume-up") || active("volume-down") || active("mute")) << describe(ours);

  // A key of the program's own comes through and proves its own binding only.
  press("shift+alt+XF86AudioRaiseVolume", kHalf + kFine, false);
  EXPECT_TRUE(keepsSaying(kHeldSaid, 2s));
  // Volume Up is still Plasma's: it does not reach the program.
  ASSERT_NO_FATAL_FAILURE(type("XF86AudioRaiseVolume"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sinkVolume(), kHalf + kFine) << "Volume Up stepped the sink while Plasma held it";
  // Back on the step grid, with the other key of the program's own.
  press("shift+alt+XF86AudioLowerVolume", kHalf, false);

  // The user gives Volume Up to the program in System Settings: taken from
  // Plasma's volume handler, then given to the program's shortcut.
  ASSERT_TRUE(ours.ids.contains("volume-up")) << describe(ours);
  ASSERT_TRUE(callKGlobalAccel(
      "setForeignShortcutKeys",
      g_variant_new("(@as@a(ai))", actionId(plasmaAction("increase_volume", "Increase Volume")),
                    keySequences({}))));
  ASSERT_TRUE(callKGlobalAccel("setForeignShortcutKeys",
                               g_variant_new("(@as@a(ai))", actionId(ours.ids.at("volume-up")),
                                             keySequences({kQtVolumeUp}))));
  ASSERT_TRUE(waitUntil(
      [] {
        const auto now = componentActions(kComponent);
        return now.keys.contains("volume-up") &&
               now.keys.at("volume-up") == std::vector<gint32>{kQtVolumeUp};
      },
      5s))
      << describe(componentActions(kComponent));
  press("XF86AudioRaiseVolume", kHalf + kStep, false);
  // Volume Down and Mute are still Plasma's.
  EXPECT_TRUE(keepsSaying(kHeldSaid, 2s));
  std::cerr << "after Volume Up was given to the program, the welcome window says:\n"
            << welcomeText().value_or("(unreadable)") << "\n";
}

// ---- the real frontend, a backend of the test's own ----

// An org.freedesktop.impl.portal.GlobalShortcuts backend that answers every
// CreateSession with `response` (1: the user cancelled), on a connection and
// main loop of its own in a thread, as a separate program would.
class StandInShortcutsBackend {
 public:
  static constexpr const char* kBusName = "org.freedesktop.impl.portal.desktop.keshtest";

  explicit StandInShortcutsBackend(guint32 response) : response_(response) {
    std::promise<std::optional<std::string>> started;
    ready_ = started.get_future();
    thread_ = std::thread([this, p = std::move(started)]() mutable { run(p); });
  }
  ~StandInShortcutsBackend() {
    g_main_context_invoke(
        context_.get(),
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_.get());
    thread_.join();
  }
  // Why it does not serve, once it is up or failed.
  std::optional<std::string> failure() { return ready_.get(); }
  int sessionsAsked() const { return sessions_; }

 private:
  struct ContextUnref {
    void operator()(GMainContext* c) const { g_main_context_unref(c); }
  };
  struct LoopUnref {
    void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
  };
  struct NodeUnref {
    void operator()(GDBusNodeInfo* n) const { g_dbus_node_info_unref(n); }
  };

  void run(std::promise<std::optional<std::string>>& started) {
    g_main_context_push_thread_default(context_.get());
    const auto fail = [&](std::string why) {
      g_main_context_pop_thread_default(context_.get());
      started.set_value(std::move(why));
    };
    desktop::GCharPtr address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    GError* raw = nullptr;
    auto connection = desktop::GObjectPtr<GDBusConnection>::adopt(
        address
            ? g_dbus_connection_new_for_address_sync(
                  address.get(),
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &raw)
            : nullptr);
    desktop::GErrorPtr error(raw);
    if (!connection) return fail("no session bus: " + std::string(error ? error->message : "?"));
    std::unique_ptr<GDBusNodeInfo, NodeUnref> node(g_dbus_node_info_new_for_xml(
        R"(<node><interface name="org.freedesktop.impl.portal.GlobalShortcuts">
             <method name="CreateSession">
               <arg type="o" direction="in"/><arg type="o" direction="in"/>
               <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
               <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
             </method>
             <property name="version" type="u" access="read"/>
           </interface></node>)",
        nullptr));
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer self) {
          auto* backend = static_cast<StandInShortcutsBackend*>(self);
          ++backend->sessions_;
          g_dbus_method_invocation_return_value(
              invocation, g_variant_new("(u@a{sv})", backend->response_,
                                        g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
           gpointer) -> GVariant* { return g_variant_new_uint32(1); },
        nullptr,
        {}};
    const guint object =
        g_dbus_connection_register_object(connection.get(), "/org/freedesktop/portal/desktop",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
    if (!object) return fail("cannot export the backend's object");
    desktop::GVariantPtr owned(g_dbus_connection_call_sync(
        connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kBusName, 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    guint32 reply = 0;
    if (owned) g_variant_get(owned.get(), "(u)", &reply);
    if (reply != 1) {
      g_dbus_connection_unregister_object(connection.get(), object);
      return fail(std::string("cannot own ") + kBusName);
    }
    started.set_value(std::nullopt);
    g_main_loop_run(loop_.get());
    g_dbus_connection_unregister_object(connection.get(), object);
    g_main_context_pop_thread_default(context_.get());
  }

  const guint32 response_;
  std::atomic<int> sessions_{0};
  std::unique_ptr<GMainContext, ContextUnref> context_{g_main_context_new()};
  std::unique_ptr<GMainLoop, LoopUnref> loop_{g_main_loop_new(context_.get(), FALSE)};
  std::future<std::optional<std::string>> ready_;
  std::thread thread_;
};

TEST(KdeStandInBackend, CancelledMeansTheCompositorPathWithTheCtlPathShown) {
  ASSERT_TRUE(std::getenv("KESH_KDE_PORTAL") && std::getenv("XDG_DESKTOP_PORTAL_DIR"))
      << "run inside tests/harness/wayland-session --compositor kde";
  StandInShortcutsBackend backend(1);
  const auto failed = backend.failure();
  ASSERT_FALSE(failed) << *failed;
  // The frontend takes its backends from the folder when it starts: this
  // one in place of KDE's.
  const fs::path portals = std::getenv("XDG_DESKTOP_PORTAL_DIR");
  fs::remove(portals / "kde.portal");
  std::ofstream(portals / "keshtest.portal")
      << "[portal]\nDBusName=" << StandInShortcutsBackend::kBusName
      << "\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts\nUseIn=KDE\n";
  const auto restarted = run(std::string(std::getenv("KESH_KDE_PORTAL")) + " restart");
  ASSERT_EQ(restarted.status, 0) << restarted.out;

  Program program;
  ASSERT_NO_FATAL_FAILURE(program.start("stand-in.log", false, true));
  EXPECT_TRUE(program.welcomeSays(ctlPath().string(), [] { std::this_thread::sleep_for(200ms); }));
  EXPECT_GE(backend.sessionsAsked(), 1) << "the frontend never asked the stand-in backend";
  program.stop();
}

// ---- sway, with the KDE portal installed on the machine ----

TEST(SwayWithKdePortal, BindingsPathAndOneWarningWhateverTheMenuOpenings) {
  ASSERT_FALSE(test::sessionTree().empty()) << "run inside tests/harness/wayland-session --tree";
  ASSERT_STREQ(std::getenv("XDG_CURRENT_DESKTOP"), "sway");
  auto host = test::TestTrayHost::start();
  ASSERT_TRUE(host) << host.error();
  const auto serve = [&] { (*host)->pump(200ms); };
  ASSERT_EQ(run("pactl set-sink-volume @DEFAULT_SINK@ 50% && pactl set-sink-mute @DEFAULT_SINK@ 0")
                .status,
            0);

  Program program;
  ASSERT_NO_FATAL_FAILURE(program.start("sway.log", false, true));
  ASSERT_TRUE((*host)->waitForRegistrations(1, 10s)) << "the item never registered";
  // The portal's answer has come once the window names the commands.
  EXPECT_TRUE(program.welcomeSays(ctlPath().string(), serve));
  const auto up = run(ctlPath().string() + " up");
  EXPECT_EQ(up.status, 0) << up.out;
  EXPECT_TRUE(waitUntil([] { return sinkAt(kHalf + kStep, false); }, 5s)) << sinkState();

  const auto portalLines = [&] {
    std::istringstream lines(program.output());
    std::vector<std::string> found;
    for (std::string line; std::getline(lines, line);)
      if (line.find("portal") != std::string::npos) found.push_back(line);
    return found;
  };
  const auto before = portalLines();
  for (int opening = 0; opening < 5; ++opening) {
    auto shown = (*host)->aboutToShow(0);
    EXPECT_TRUE(shown) << shown.error();
    auto layout = (*host)->getLayout();
    EXPECT_TRUE(layout) << layout.error();
    serve();
  }
  (*host)->pump(1s);
  const auto after = portalLines();
  std::string said;
  for (const auto& line : after) said += "\n  " + line;
  EXPECT_EQ(after.size(), before.size()) << "the menu openings added portal lines:" << said;
  std::vector<std::string> distinct = after;
  std::sort(distinct.begin(), distinct.end());
  EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end())
      << "a portal line came twice:" << said;
  program.stop();
}

}  // namespace
}  // namespace kesh
