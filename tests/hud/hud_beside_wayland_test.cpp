// The real program on a Wayland compositor without layer-shell, beside an X
// display, as on GNOME: weston, headless, and an X server standing in for
// Xwayland (tests/harness/wayland-session --compositor weston). The HUD is
// the override-redirect window titled "柯什音量" on the X display. XInput 2
// device property changes on that display (GNOME's Xwayland announces one
// whenever a virtual input device comes or goes) must leave the program
// running and the HUD coming up.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gobject_ptr.h"
#include "support/bus_name_owner.h"
#include "support/command_run.h"
#include "support/spawned_process.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAppId = "com.quorbel.keshvolume";
constexpr const char* kHudTitle = "柯什音量";

using test::CommandResult;
using test::sessionTree;

// With its error output, which the failures quote.
CommandResult run(const std::string& command) { return test::runCommand(command + " 2>&1"); }

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The interfaces the Wayland compositor offers, or nothing without one.
std::optional<std::set<std::string>> waylandGlobals() {
  struct Disconnect {
    void operator()(wl_display* d) const { wl_display_disconnect(d); }
  };
  struct Destroy {
    void operator()(wl_registry* r) const { wl_registry_destroy(r); }
  };
  std::unique_ptr<wl_display, Disconnect> display(wl_display_connect(nullptr));
  if (!display) return std::nullopt;
  std::set<std::string> names;
  std::unique_ptr<wl_registry, Destroy> registry(wl_display_get_registry(display.get()));
  static constexpr wl_registry_listener listener{
      [](void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
        static_cast<std::set<std::string>*>(data)->insert(interface);
      },
      [](void*, wl_registry*, std::uint32_t) {}};
  wl_registry_add_listener(registry.get(), &listener, &names);
  if (wl_display_roundtrip(display.get()) < 0) return std::nullopt;
  return names;
}

// The process owning the program's bus name, if any.
std::optional<pid_t> busNameOwner(GDBusConnection* bus) { return test::busNameOwner(bus, kAppId); }

// Ignores the X errors of windows that go while they are looked at, for as
// long as it lives.
class IgnoreXErrors {
 public:
  IgnoreXErrors() : previous_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
  ~IgnoreXErrors() { XSetErrorHandler(previous_); }
  IgnoreXErrors(const IgnoreXErrors&) = delete;
  IgnoreXErrors& operator=(const IgnoreXErrors&) = delete;

 private:
  XErrorHandler previous_;
};

struct XDisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

class HudBesideWayland : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(sessionTree().empty()) << "run inside tests/harness/wayland-session --tree";
    const auto globals = waylandGlobals();
    ASSERT_TRUE(globals) << "no Wayland compositor (WAYLAND_DISPLAY)";
    ASSERT_TRUE(globals->count("wl_compositor"));
    ASSERT_FALSE(globals->count("zwlr_layer_shell_v1"))
        << "the compositor offers layer-shell; this is the case of one that does not "
           "(run inside tests/harness/wayland-session --compositor weston)";
  }

  void SetUp() override {
    x11_.reset(XOpenDisplay(nullptr));
    ASSERT_TRUE(x11_) << "no X display (DISPLAY) beside the compositor";
    bus_ = desktop::GObjectPtr<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    ASSERT_TRUE(bus_) << "no session bus";
    const fs::path data = fs::path(std::getenv("KESH_TEST_SESSION_DIR")) /
                          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(data);
    setenv("XDG_DATA_HOME", (data / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (data / "config").c_str(), 1);
    log_ = data / "program.log";
  }

  // The HUD window on the X display, if one is mapped and viewable there.
  std::optional<XWindowAttributes> viewableHud() {
    IgnoreXErrors ignore;
    const Atom netWmName = XInternAtom(x11_.get(), "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(x11_.get(), "UTF8_STRING", False);
    std::function<std::optional<XWindowAttributes>(Window)> search =
        [&](Window w) -> std::optional<XWindowAttributes> {
      // GTK names every window it maps in _NET_WM_NAME, popups too.
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* value = nullptr;
      if (XGetWindowProperty(x11_.get(), w, netWmName, 0, 256, False, utf8, &type, &format, &count,
                             &after, &value) == Success &&
          value) {
        const std::string name(reinterpret_cast<char*>(value), count);
        XFree(value);
        XWindowAttributes attrs{};
        if (name == kHudTitle && XGetWindowAttributes(x11_.get(), w, &attrs) &&
            attrs.map_state == IsViewable)
          return attrs;
      }
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(x11_.get(), w, &root, &parent, &children, &n)) return std::nullopt;
      std::unique_ptr<Window, int (*)(void*)> owned(children, XFree);
      for (unsigned int i = 0; i < n; ++i)
        if (auto found = search(children[i])) return found;
      return std::nullopt;
    };
    return search(DefaultRootWindow(x11_.get()));
  }

  CommandResult press() {
    return run((sessionTree() / "bin" / "kesh-volume-ctl").string() + " up");
  }

  std::unique_ptr<Display, XDisplayCloser> x11_;
  desktop::GObjectPtr<GDBusConnection> bus_;
  fs::path log_;
};

TEST_F(HudBesideWayland, XInputPropertyChangesLeaveTheProgramRunningAndTheHudComingUp) {
  // Started as the compositor's autostart would: a quiet launch.
  test::SpawnedProcess program;
  const auto error =
      program.start({(sessionTree() / "bin" / "kesh-volume").string(), "--login"}, log_);
  ASSERT_FALSE(error) << *error;
  ASSERT_TRUE(waitUntil([&] { return program.ended() || busNameOwner(bus_.get()); }, 20s))
      << "the program never took its bus name";
  ASSERT_FALSE(program.ended()) << "the program ended at start: " << program.howItEnded();
  EXPECT_EQ(busNameOwner(bus_.get()), program.pid());

  // The HUD comes up once the page is ready.
  auto r = press();
  ASSERT_EQ(r.status, 0) << r.out;
  std::optional<XWindowAttributes> hud;
  ASSERT_TRUE(waitUntil([&] { return program.ended() || (hud = viewableHud()); }, 20s))
      << "no viewable window titled " << kHudTitle << " on the X display";
  ASSERT_TRUE(hud) << "the program ended: " << program.howItEnded();
  EXPECT_TRUE(hud->override_redirect) << "the HUD is a managed window";

  // Device properties changing under it, as Xwayland announces them when
  // GNOME adds or removes a virtual input device.
  const char* changes[] = {
      R"(xinput set-prop "Virtual core XTEST pointer" "Device Enabled" 1)",
      R"(xinput set-prop "Virtual core XTEST keyboard" "Device Enabled" 1)",
      R"(xinput set-prop "Virtual core XTEST pointer" "Coordinate Transformation Matrix" )"
      "1 0 0 0 1 0 0 0 1",
      "xinput create-master kesh-test",
      R"(xinput remove-master "kesh-test pointer")",
  };
  for (const char* change : changes) {
    r = run(change);
    ASSERT_EQ(r.status, 0) << change << ": " << r.out;
    waitUntil([&] { return program.ended(); }, 1s);
    ASSERT_FALSE(program.ended()) << "after `" << change << "`, " << program.howItEnded();
  }

  // A further key brings the HUD up again, from hidden.
  ASSERT_TRUE(waitUntil([&] { return !viewableHud(); }, 15s)) << "the HUD never went";
  r = press();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(waitUntil([&] { return program.ended() || viewableHud(); }, 5s) && viewableHud())
      << "the HUD did not come up again";
  EXPECT_FALSE(program.ended()) << program.howItEnded();
  EXPECT_EQ(busNameOwner(bus_.get()), program.pid());
  EXPECT_TRUE(program.stop()) << "the program did not end on SIGTERM";
}

}  // namespace
}  // namespace kesh
