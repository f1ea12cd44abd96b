// The real program's tray icon on the real desktop panels that users run:
// xfce4-panel under xfwm4, lxqt-panel, mate-panel (StatusNotifierItem hosts),
// i3bar and trayer (XEmbed trays only), each started by tests/harness/tray-host
// in an Xvfb session of its own, and waybar on a headless sway. The icon is
// found where the host shows it (the host's own button read through AT-SPI,
// the embedded window's geometry, or the part of a screenshot that changed),
// the pointer really clicks and turns the wheel there (xdotool on X; sway's
// seat cursor with a virtual pointer on Wayland), the menu is read from the
// widgets that draw it, and the volume from the sound server.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gobject_ptr.h"
#include "support/atspi_widgets.h"
#include "support/bus_name_owner.h"
#include "support/command_run.h"
#include "support/default_sink.h"
#include "support/process_tree.h"
#include "support/screen_diff.h"
#include "support/spawned_process.h"
#include "support/virtual_pointer.h"

// Last: Xlib's macros (None, Bool, Status) break what follows them.
#include <X11/Xlib.h>

namespace kesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAppId = "com.quorbel.keshvolume";
constexpr const char* kHudTitle = "柯什音量";
// Two entries of the tray menu: the first and the last.
constexpr const char* kOpenEntry = "打开音量浮窗";
constexpr const char* kQuitEntry = "退出柯什音量";
// One volume step in pa_volume_t (65536 = 100 %), from half volume.
constexpr long kStep = 65536 / 16, kHalf = 65536 / 2;

test::CommandResult run(const std::string& command) { return test::runCommand(command + " 2>&1"); }

fs::path sessionDir() {
  const char* dir = std::getenv("KESH_TEST_SESSION_DIR");
  return dir ? fs::path(dir) : fs::temp_directory_path();
}
// Logs and screenshots: kept after the session when it has an output folder.
fs::path outputFolder() {
  const char* out = std::getenv("KESH_TEST_OUTPUT_DIR");
  const fs::path folder = out && *out ? fs::path(out) : sessionDir();
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  return folder;
}
fs::path programPath() {
  const fs::path tree = test::sessionTree();
  return (tree.empty() ? fs::path(KESH_STAGE_DIR) : tree) / "bin" / "kesh-volume";
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

using kesh::test::sinkVolume;

desktop::GObjectPtr<GDBusConnection> sessionBus() {
  return desktop::GObjectPtr<GDBusConnection>::adopt(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
}

// The watcher's say on whether a StatusNotifierHost is registered.
bool sniHostRegistered() {
  return run("gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path "
             "/StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get "
             "org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered")
             .out.find("true") != std::string::npos;
}

std::string describe(const std::vector<test::Widget>& widgets) {
  std::ostringstream out;
  for (const auto& w : widgets)
    out << "\n  " << w.program << " (" << w.pid << ") [" << w.role << "] \"" << w.name << "\" at "
        << w.x << "," << w.y << " " << w.width << "x" << w.height;
  return out.str();
}

std::vector<test::Widget> menuItems(const std::function<bool(const test::Widget&)>& whose) {
  std::vector<test::Widget> items;
  for (auto& w : test::widgetsOnScreen())
    if (w.role.find("menu item") != std::string::npos && !w.name.empty() && whose(w))
      items.push_back(w);
  return items;
}
const test::Widget* entryNamed(const std::vector<test::Widget>& items, const std::string& name) {
  for (const auto& w : items)
    if (w.name.find(name) != std::string::npos) return &w;
  return nullptr;
}

// The real program from the build tree, its accessibility bridge on so that
// the menu it draws itself can be read.
class Program {
 public:
  void start(const std::string& log) {
    unsetenv("NO_AT_BRIDGE");
    unsetenv("GTK_A11Y");
    const auto failed = process_.start({programPath().string(), "--login"}, outputFolder() / log);
    ASSERT_FALSE(failed) << *failed;
    ASSERT_TRUE(waitUntil(
        [&] {
          return test::busNameOwner(bus_.get(), kAppId) == process_.pid() || process_.ended();
        },
        20s))
        << "the program never owned " << kAppId;
    ASSERT_FALSE(process_.ended()) << process_.howItEnded();
  }
  void stop() {
    if (process_.pid() > 0 && !process_.ended()) {
      EXPECT_TRUE(process_.stop()) << "the program did not end on SIGTERM";
    }
  }
  pid_t pid() const { return process_.pid(); }
  bool ended() { return process_.ended(); }
  std::string howItEnded() { return process_.howItEnded(); }
  std::string output() const { return process_.output(); }

  // Whether its HUD panel is mapped: a viewable window of its HUD process.
  bool hudShown() {
    for (pid_t hud : test::descendants(process_.pid(), "kesh-volume-hud"))
      if (!run("xdotool search --onlyvisible --pid " + std::to_string(hud) + " --name '^" +
               kHudTitle + "$'")
               .out.empty())
        return true;
    return false;
  }

 private:
  desktop::GObjectPtr<GDBusConnection> bus_ = sessionBus();
  test::SpawnedProcess process_;
};

// ---- the X11 panels (tests/harness/tray-host) ----

struct HostTraits {
  std::string name;
  bool statusNotifier;  // a StatusNotifierItem host; otherwise an XEmbed tray
  // Whether the left button opens the menu (the host honours ItemIsMenu)
  // rather than activating the item.
  bool leftButtonOpensMenu;
  // Whether the menu's entries can be read through AT-SPI. xfce4-panel draws
  // the menu in its plugin's process, which shows AT-SPI its panel button
  // only; lxqt-panel's Qt bridge leaves its popup menus out. There the menu is
  // found as the region of the screen it covers, and its last entry chosen
  // with the keyboard.
  bool menuReadable;
};

HostTraits hostTraits(const std::string& host) {
  // xfce4-panel 4.18 honours ItemIsMenu: both buttons open the menu there.
  if (host == "xfce") return {host, true, true, false};
  if (host == "lxqt") return {host, true, false, false};
  if (host == "mate") return {host, true, false, true};
  // XEmbed trays hold the icon only: the menu is the program's own.
  return {host, false, false, true};
}

std::optional<test::Image> screenshot(const fs::path& file) {
  if (run("import -window root -depth 8 ppm:" + file.string()).status != 0) return std::nullopt;
  return test::readPpm(file);
}

// Xlib's display, closed when it goes.
struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct XWindowInfo {
  Window window = 0;
  Window parent = 0;
  int x = 0, y = 0, width = 0, height = 0;  // on the screen
  bool viewable = false;
};

// The XEmbed client window of process `pid`: a window carrying _XEMBED_INFO
// with the process's _NET_WM_PID.
std::optional<XWindowInfo> xembedWindowOf(pid_t pid) {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return std::nullopt;
  Display* d = display.get();
  const Atom xembedInfo = XInternAtom(d, "_XEMBED_INFO", False);
  const Atom wmPid = XInternAtom(d, "_NET_WM_PID", False);
  auto hasProperty = [&](Window w, Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(d, w, property, 0, 1, False, AnyPropertyType, &type,
                                          &format, &count, &after, &data) == Success &&
                       type != 0;
    std::optional<unsigned long> value;
    if (found && data && count > 0 && format == 32) value = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return std::make_pair(found, value);
  };
  std::vector<Window> pending{DefaultRootWindow(d)};
  while (!pending.empty()) {
    const Window w = pending.back();
    pending.pop_back();
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) continue;
    pending.insert(pending.end(), children, children + count);
    if (children) XFree(children);
    if (!hasProperty(w, xembedInfo).first) continue;
    const auto owner = hasProperty(w, wmPid).second;
    if (!owner || static_cast<pid_t>(*owner) != pid) continue;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, w, &attributes)) continue;
    XWindowInfo info;
    info.window = w;
    info.parent = parent == root ? 0 : parent;
    info.width = attributes.width, info.height = attributes.height;
    info.viewable = attributes.map_state == IsViewable;
    Window child = 0;
    XTranslateCoordinates(d, w, root, 0, 0, &info.x, &info.y, &child);
    return info;
  }
  return std::nullopt;
}

// The owner of the system tray's selection on screen 0, if any.
Window trayManager() {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return 0;
  return XGetSelectionOwner(display.get(),
                            XInternAtom(display.get(), "_NET_SYSTEM_TRAY_S0", False));
}

class RealTrayHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* host = std::getenv("KESH_TRAY_HOST");
    ASSERT_TRUE(host && std::getenv("DISPLAY"))
        << "run inside tests/harness/headless-session -- tests/harness/tray-host HOST";
    host_ = hostTraits(host);
    ASSERT_EQ(run("pactl set-sink-volume @DEFAULT_SINK@ 50% && pactl set-sink-mute "
                  "@DEFAULT_SINK@ 0")
                  .status,
              0);
    ASSERT_EQ(sinkVolume(), kHalf);
    // Parks the pointer away from the panel, so that no tooltip or hover
    // state of an earlier case lingers.
    pointerTo(640, 400);
    if (host_.statusNotifier) {
      ASSERT_TRUE(sniHostRegistered()) << "the panel's host is gone";
    }
    before_ = test::widgetsOnScreen();
  }
  void TearDown() override {
    run("xdotool key Escape");
    program_.stop();
    // The program's item is gone before the next case starts one.
    std::this_thread::sleep_for(500ms);
  }

  std::string log(const std::string& what) const { return host_.name + "-" + what + ".log"; }

  // Starts the program and finds its icon on the panel: `icon_` is where to
  // point.
  void startAndFindIcon(const std::string& what) {
    ASSERT_NO_FATAL_FAILURE(program_.start(log(what)));
    if (host_.statusNotifier) {
      ASSERT_NO_FATAL_FAILURE(findHostButton());
    } else {
      ASSERT_NO_FATAL_FAILURE(findEmbeddedIcon());
    }
    // Hover first, as a hand would. The hosts show the button before they
    // have read the item's properties and made its proxy (a click before then
    // is dropped, or taken as if ItemIsMenu were false): let them finish.
    pointerTo(iconX_, iconY_);
    std::this_thread::sleep_for(1500ms);
  }

  // The host's own button for the item: a push button on screen that was not
  // there before the program started, in a process other than the program's.
  void findHostButton() {
    std::vector<test::Widget> now;
    std::optional<test::Widget> found;
    waitUntil(
        [&] {
          now = test::widgetsOnScreen();
          for (const auto& w : now) {
            if (w.role != "push button" || w.pid == program_.pid() || w.width <= 0) continue;
            if (std::none_of(before_.begin(), before_.end(),
                             [&](const test::Widget& b) { return b.sameSpot(w); })) {
              found = w;
              return true;
            }
          }
          return false;
        },
        15s);
    ASSERT_TRUE(found) << "no new button of the panel's showed the item; on screen:"
                       << describe(now) << "\nthe program's output:\n"
                       << program_.output();
    iconX_ = found->centreX(), iconY_ = found->centreY();
    std::cerr << host_.name << " shows the item as " << describe({*found}) << "\n";
  }

  // The program's XEmbed icon, embedded: its window reparented into the tray
  // and shown.
  void findEmbeddedIcon() {
    ASSERT_NE(trayManager(), 0u) << "no tray manager owns _NET_SYSTEM_TRAY_S0";
    std::optional<XWindowInfo> icon;
    waitUntil(
        [&] {
          icon = xembedWindowOf(program_.pid());
          return icon && icon->parent && icon->viewable && icon->width > 1;
        },
        15s);
    ASSERT_TRUE(icon) << "the program made no XEmbed window; its output:\n" << program_.output();
    ASSERT_TRUE(icon->parent && icon->viewable && icon->width > 1)
        << "its XEmbed window " << icon->window << " is not embedded and shown (parent "
        << icon->parent << ", " << (icon->viewable ? "viewable" : "not viewable") << ", "
        << icon->width << "x" << icon->height << ")";
    iconX_ = icon->x + icon->width / 2, iconY_ = icon->y + icon->height / 2;
    std::cerr << host_.name << " embeds the icon at " << icon->x << "," << icon->y << " "
              << icon->width << "x" << icon->height << "\n";
  }

  static void pointerTo(int x, int y) {
    run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
  }
  // Presses and releases `button` where the pointer is (4 and 5: one notch of
  // the wheel up and down).
  static void click(int button) {
    const auto r = run("xdotool click " + std::to_string(button));
    ASSERT_EQ(r.status, 0) << r.out;
  }

  // One notch; the sink must end at `expected` and stay there.
  void notch(int button, long expected) {
    SCOPED_TRACE("wheel button " + std::to_string(button));
    ASSERT_NO_FATAL_FAILURE(click(button));
    EXPECT_TRUE(waitUntil([&] { return sinkVolume() == expected; }, 3s))
        << "the sink is at " << sinkVolume().value_or(-1) << ", not " << expected
        << "\nthe program's output:\n"
        << program_.output();
    // Apart by more than a touchpad stream's limit, and no more steps came.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(sinkVolume(), expected) << "more than one step for one notch";
  }

  // The menu that `button` on the icon opens: its entries on screen where
  // they can be read (the host's own widgets on a StatusNotifierItem host, the
  // program's own menu on an XEmbed tray, which only holds the icon), and the
  // region of the screen that it covers.
  struct OpenedMenu {
    std::vector<test::Widget> items;
    std::optional<test::Box> region;
  };
  OpenedMenu openMenu(int button) {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const fs::path shot = outputFolder() / (host_.name + "-" + test);
    const auto before = screenshot(shot.string() + "-before.ppm");
    const pid_t program = program_.pid();
    const bool own = !host_.statusNotifier;
    auto whose = [program, own](const test::Widget& w) { return (w.pid == program) == own; };
    click(button);
    OpenedMenu menu;
    waitUntil(
        [&] {
          if (host_.menuReadable) {
            menu.items = menuItems(whose);
            return entryNamed(menu.items, kQuitEntry) != nullptr;
          }
          // A menu's worth of the screen changed below the panel.
          const auto after = screenshot(shot.string() + ".ppm");
          if (before && after)
            menu.region = test::changedBox(*before, *after, {0, 0, after->width, after->height});
          return menu.region && menu.region->width >= 100 && menu.region->height >= 100;
        },
        8s);
    run("import -window root " + shot.string() + ".png");
    return menu;
  }

  // Chooses the menu's quit entry: with the pointer on its widget where it
  // can be read, otherwise with the keyboard (Up from a menu just opened is
  // its last entry).
  void chooseQuit(const OpenedMenu& menu) {
    if (const test::Widget* quit = entryNamed(menu.items, kQuitEntry)) {
      pointerTo(quit->centreX(), quit->centreY());
      std::this_thread::sleep_for(300ms);
      ASSERT_NO_FATAL_FAILURE(click(1));
      return;
    }
    const auto r = run("xdotool key Up sleep 0.3 key Return");
    ASSERT_EQ(r.status, 0) << r.out;
  }

  HostTraits host_;
  Program program_;
  std::vector<test::Widget> before_;
  int iconX_ = 0, iconY_ = 0;
};

// A notch counts as soon as the host shows the icon, as a volume key does:
// the sink steps even while the HUD's page is still loading.
TEST_F(RealTrayHost, WheelOverTheIconStepsOnceANotchAndUpIsLouder) {
  ASSERT_NO_FATAL_FAILURE(startAndFindIcon("wheel"));
  notch(4, kHalf + kStep);
  notch(5, kHalf);
  notch(5, kHalf - kStep);
}

::testing::AssertionResult menuShown(const HostTraits& host, const std::vector<test::Widget>& items,
                                     const std::optional<test::Box>& region) {
  if (host.menuReadable) {
    if (entryNamed(items, kOpenEntry) && entryNamed(items, kQuitEntry))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the menu's entries are not on screen; menu entries found:" << describe(items)
           << "\neverything on screen:" << describe(test::widgetsOnScreen());
  }
  if (region && region->width >= 100 && region->height >= 100) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no menu appeared on the screen";
}

TEST_F(RealTrayHost, LeftClickShowsTheHudOrTheMenuWhereTheHostSaysSo) {
  ASSERT_NO_FATAL_FAILURE(startAndFindIcon("left-click"));
  if (host_.leftButtonOpensMenu) {
    const auto menu = openMenu(1);
    EXPECT_TRUE(menuShown(host_, menu.items, menu.region));
    EXPECT_FALSE(program_.hudShown()) << "the left button activated the item as well";
    return;
  }
  ASSERT_NO_FATAL_FAILURE(click(1));
  EXPECT_TRUE(waitUntil([&] { return program_.hudShown(); }, 10s))
      << "no HUD window was mapped after a left click; the program's output:\n"
      << program_.output();
}

TEST_F(RealTrayHost, RightClickMenuShowsTheEntriesAndQuitEndsTheProgram) {
  ASSERT_NO_FATAL_FAILURE(startAndFindIcon("menu"));
  const auto menu = openMenu(3);
  std::cerr << host_.name << "'s menu:" << describe(menu.items) << "\n";
  ASSERT_TRUE(menuShown(host_, menu.items, menu.region));
  ASSERT_NO_FATAL_FAILURE(chooseQuit(menu));
  ASSERT_TRUE(waitUntil([&] { return program_.ended(); }, 10s))
      << "the quit entry did not end the program; its output:\n"
      << program_.output();
  EXPECT_EQ(program_.howItEnded().rfind("it exited with status 0", 0), 0u) << program_.howItEnded();
}

// ---- waybar on a headless sway (tests/harness/wayland-session) ----

class Waybar : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("SWAYSOCK") && std::getenv("WAYLAND_DISPLAY"))
        << "run inside tests/harness/wayland-session (sway)";
    ASSERT_EQ(run("pactl set-sink-volume @DEFAULT_SINK@ 50% && pactl set-sink-mute "
                  "@DEFAULT_SINK@ 0")
                  .status,
              0);
    // A bar at the top with its tray alone: nothing else in it changes.
    const fs::path config = sessionDir() / "waybar";
    fs::create_directories(config);
    std::ofstream(config / "config") << R"({"layer": "top", "position": "top", "height": 30,
  "modules-right": ["tray"], "tray": {"icon-size": 22, "spacing": 6}})";
    const auto failed = waybar_.start({"/usr/bin/waybar", "--config", (config / "config").string()},
                                      outputFolder() / "waybar.log");
    ASSERT_FALSE(failed) << *failed;
    ASSERT_TRUE(waitUntil([] { return sniHostRegistered(); }, 20s))
        << "waybar registered no StatusNotifierHost; its output:\n"
        << waybar_.output();
    const auto held = pointer_.hold();
    ASSERT_FALSE(held) << *held;
    seat("cursor set 640 400");
  }
  void TearDown() override { program_.stop(); }

  // The screen of the first output as a PPM, through grim.
  std::optional<test::Image> screenshot(const std::string& name) {
    const fs::path file = outputFolder() / (name + ".ppm");
    const auto r = run("grim -t ppm " + file.string());
    if (r.status != 0) {
      ADD_FAILURE() << "grim: " << r.out;
      return std::nullopt;
    }
    return test::readPpm(file);
  }
  static void seat(const std::string& command) {
    const auto r = run("swaymsg seat seat0 " + command);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  void notch(const std::string& button, long expected) {
    SCOPED_TRACE(button);
    // sway 1.7 turns both the press and the release of button4 and button5
    // into a wheel notch: a press alone is one.
    ASSERT_NO_FATAL_FAILURE(seat("cursor press " + button));
    EXPECT_TRUE(waitUntil([&] { return sinkVolume() == expected; }, 3s))
        << "the sink is at " << sinkVolume().value_or(-1) << ", not " << expected
        << "\nthe program's output:\n"
        << program_.output();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(sinkVolume(), expected) << "more than one step for one notch";
  }

  test::SpawnedProcess waybar_;
  test::VirtualPointer pointer_;
  Program program_;
};

TEST_F(Waybar, WheelOverTheIconStepsOnceANotchAndUpIsLouder) {
  std::this_thread::sleep_for(1s);  // the bar drawn
  const auto before = screenshot("waybar-before");
  ASSERT_TRUE(before);
  ASSERT_NO_FATAL_FAILURE(program_.start("waybar-wheel.log"));
  // The icon: what changed in the bar once the item registered.
  std::optional<test::Box> icon;
  waitUntil(
      [&] {
        const auto after = screenshot("waybar-after");
        if (after) icon = test::changedBox(*before, *after, {0, 0, before->width, 40});
        return icon.has_value();
      },
      15s);
  ASSERT_TRUE(icon) << "waybar drew nothing new in its bar; the program's output:\n"
                    << program_.output();
  std::cerr << "waybar draws the icon at " << icon->x << "," << icon->y << " " << icon->width << "x"
            << icon->height << "\n";
  seat("cursor set " + std::to_string(icon->centreX()) + " " + std::to_string(icon->centreY()));
  std::this_thread::sleep_for(400ms);
  notch("button4", kHalf + kStep);
  notch("button5", kHalf);
  notch("button5", kHalf - kStep);
}

}  // namespace
}  // namespace kesh
