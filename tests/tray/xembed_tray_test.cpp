// The program in an XEmbed-only tray: trayer, Debian's own, in the headless
// session, with no StatusNotifierWatcher on the bus. The XEmbed icon must be
// embedded in trayer, the wheel over it (XTest) must step the volume, a right
// click must open its menu with the program's entries (read through AT-SPI,
// as a screen reader would), and the quit entry must end the program.
#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gobject_ptr.h"
#include "support/session_support.h"
#include "support/spawned_process.h"

// Last: Xlib's macros (None among them) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace kesh {
namespace {

namespace fs = std::filesystem;
using Node = desktop::GObjectPtr<AtspiAccessible>;

constexpr const char* kIconClass = "com.quorbel.keshvolume";

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

fs::path outputFolder() {
  const char* session = std::getenv("KESH_TEST_SESSION_DIR");
  return session ? fs::path(session) : fs::temp_directory_path();
}

bool trayManagerPresent(Display* d) {
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d));
  return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != None;
}

bool hasProperty(Display* d, Window w, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const bool read =
      XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 0, False, AnyPropertyType, &type,
                         &format, &items, &after, &data) == Success;
  if (data) XFree(data);
  return read && type != None;
}

// The program's XEmbed icon below `w`: a window of its class that speaks
// XEmbed (the program's other windows share the class).
Window findIcon(Display* d, Window w, int depth = 0) {
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint)) {
    const bool match = hint.res_name && std::string(hint.res_name) == kIconClass;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (match && hasProperty(d, w, "_XEMBED_INFO")) return w;
  }
  if (depth > 12) return None;
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return None;
  Window found = None;
  for (unsigned i = 0; i < count && found == None; ++i) found = findIcon(d, children[i], depth + 1);
  if (children) XFree(children);
  return found;
}

// The icon's window while a tray has it embedded: mapped inside another
// window, not a top-level of its own.
struct Embedded {
  Window window;
  int x, y, width, height;  // on the root
};

std::optional<Embedded> embeddedIcon(Display* d) {
  const Window root = DefaultRootWindow(d);
  const Window icon = findIcon(d, root);
  if (icon == None) return std::nullopt;
  Window r = None, parent = None;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, icon, &r, &parent, &children, &count)) return std::nullopt;
  if (children) XFree(children);
  XWindowAttributes a{};
  if (parent == root || !XGetWindowAttributes(d, icon, &a) || a.map_state != IsViewable)
    return std::nullopt;
  int x = 0, y = 0;
  Window child = None;
  XTranslateCoordinates(d, icon, root, 0, 0, &x, &y, &child);
  return Embedded{icon, x, y, a.width, a.height};
}

void click(Display* d, int x, int y, unsigned button) {
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  XTestFakeButtonEvent(d, button, True, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  XTestFakeButtonEvent(d, button, False, CurrentTime);
  XSync(d, False);
}

// The showing accessibles of process `pid` and their names, in tree order.
void showing(AtspiAccessible* a, int depth, std::vector<std::pair<std::string, Node>>& out) {
  if (depth > 40) return;
  const gint count = atspi_accessible_get_child_count(a, nullptr);
  for (gint i = 0; i < count; ++i) {
    Node child = Node::adopt(atspi_accessible_get_child_at_index(a, i, nullptr));
    if (!child) continue;
    desktop::GObjectPtr<AtspiStateSet> states =
        desktop::GObjectPtr<AtspiStateSet>::adopt(atspi_accessible_get_state_set(child.get()));
    if (!states || !atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING)) continue;
    desktop::GCharPtr name(atspi_accessible_get_name(child.get(), nullptr));
    AtspiAccessible* raw = child.get();
    out.emplace_back(name ? name.get() : "", child);
    showing(raw, depth + 1, out);
  }
}

std::vector<std::pair<std::string, Node>> showingOf(pid_t pid) {
  std::vector<std::pair<std::string, Node>> out;
  atspi_init();
  const Node desktop = Node::adopt(atspi_get_desktop(0));
  if (!desktop) return out;
  atspi_accessible_clear_cache(desktop.get());
  const gint apps = atspi_accessible_get_child_count(desktop.get(), nullptr);
  for (gint i = 0; i < apps; ++i) {
    const Node app = Node::adopt(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
    if (app && atspi_accessible_get_process_id(app.get(), nullptr) == static_cast<guint>(pid))
      showing(app.get(), 0, out);
  }
  return out;
}

class XEmbedTray : public ::testing::Test {
 protected:
  void SetUp() override {
    display_.reset(XOpenDisplay(nullptr));
    ASSERT_TRUE(display_) << "no X display";
    // Windows come and go while the tree is walked: a window gone in between
    // is no error of the test's.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const fs::path home = outputFolder() / "xembed-home";
    fs::create_directories(home);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    // The program's accessibility bridge reads the menu out.
    unsetenv("NO_AT_BRIDGE");
    unsetenv("GTK_A11Y");
    // The accessibility bus's launcher puts its socket in the runtime folder
    // it is started with, else in the user's cache, where every other session
    // on the machine puts its own: this session's folders, before it starts.
    // Then it is started, before anyone looks for it.
    const fs::path cache = outputFolder() / "xembed-cache";
    fs::create_directories(cache);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(runtime) << "the session has no runtime folder";
    const std::string updated = test::run(
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.UpdateActivationEnvironment "
        "\"{'XDG_RUNTIME_DIR': '" +
        std::string(runtime) + "', 'XDG_CACHE_HOME': '" + cache.string() + "'}\"");
    ASSERT_EQ(updated, "()\n");
    const std::string address = test::run(
        "gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus "
        "--method org.a11y.Bus.GetAddress");
    ASSERT_NE(address.find("unix:path=" + std::string(runtime)), std::string::npos)
        << "no accessibility bus of this session's: " << address;
    ASSERT_FALSE(trayManagerPresent(display_.get())) << "a tray is there before trayer";
  }

  void startTrayer() {
    auto failed = trayer_.start(
        {"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
         "120", "--heighttype", "pixel", "--height", "32", "--SetDockType", "true"},
        outputFolder() / "trayer.log");
    ASSERT_FALSE(failed) << *failed;
    ASSERT_TRUE(test::waitUntil([&] { return trayManagerPresent(display_.get()); }, 10))
        << "trayer never took the tray selection: " << trayer_.howItEnded();
  }

  DisplayPtr display_;
  test::SpawnedProcess trayer_;
  test::SpawnedProcess program_;
};

TEST_F(XEmbedTray, TheIconIsEmbeddedTheWheelStepsItsMenuOpensAndQuitEndsTheProgram) {
  ASSERT_NO_FATAL_FAILURE(startTrayer());
  auto failed = program_.start({KESH_BUILD_DIR "/bin/kesh-volume", "--login"},
                               outputFolder() / "kesh-volume.log");
  ASSERT_FALSE(failed) << *failed;
  // No StatusNotifierItem host: the icon comes a few seconds after the start.
  std::optional<Embedded> icon;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        icon = embeddedIcon(display_.get());
        return icon.has_value();
      },
      20))
      << "trayer shows no icon of the program; " << program_.howItEnded();
  EXPECT_GT(icon->width, 0);
  EXPECT_GT(icon->height, 0);
  const int x = icon->x + icon->width / 2, y = icon->y + icon->height / 2;

  // The wheel: one notch up is one step louder, one down one step softer.
  // Steps count only once the HUD's page is ready, so the first notch is
  // repeated until one comes through.
  test::setSinkPercent(50);
  const bool raised = test::waitUntil(
      [&] {
        click(display_.get(), x, y, 4);
        return test::waitUntil([] { return test::sinkLevel() > 0.51; }, 1.5);
      },
      20);
  ASSERT_TRUE(raised) << "the wheel never raised the volume; " << program_.howItEnded();
  EXPECT_NEAR(test::sinkLevel(), 0.5625, 0.002) << "one notch, one step";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  click(display_.get(), x, y, 5);
  EXPECT_TRUE(test::waitUntil([] { return test::sinkLevel() < 0.53; }, 5));
  EXPECT_NEAR(test::sinkLevel(), 0.5, 0.002);

  click(display_.get(), x, y, 3);
  const std::vector<std::string> wanted = {"打开音量浮窗", "设置与使用说明…", "场景", "登录时启动",
                                           "退出柯什音量"};
  std::vector<std::pair<std::string, Node>> seen;
  const bool open = test::waitUntil(
      [&] {
        seen = showingOf(program_.pid());
        for (const auto& name : wanted) {
          bool found = false;
          for (const auto& [n, node] : seen) found = found || n == name;
          if (!found) return false;
        }
        return true;
      },
      10);
  std::string names;
  for (const auto& [n, node] : seen) names += n + "\n";
  ASSERT_TRUE(open) << "the menu shows:\n" << names << program_.howItEnded();

  // The quit entry, clicked where the screen shows it.
  Node quit;
  for (const auto& [n, node] : seen)
    if (n == "退出柯什音量") quit = node;
  AtspiComponent* component = atspi_accessible_get_component_iface(quit.get());
  ASSERT_TRUE(component) << "the quit entry has no extents";
  desktop::GObjectPtr<AtspiComponent> held = desktop::GObjectPtr<AtspiComponent>::adopt(component);
  std::unique_ptr<AtspiRect, decltype(&g_free)> rect(
      atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr), &g_free);
  ASSERT_TRUE(rect && rect->width > 0 && rect->height > 0);
  click(display_.get(), rect->x + rect->width / 2, rect->y + rect->height / 2, 1);
  ASSERT_TRUE(test::waitUntil([&] { return program_.ended(); }, 10))
      << "the quit entry did not end the program";
  EXPECT_NE(program_.howItEnded().find("exited with status 0"), std::string::npos)
      << program_.howItEnded();
  EXPECT_FALSE(embeddedIcon(display_.get())) << "the icon stayed in the tray";
}

// A tray that starts after the program has looked for one (a panel started
// later in the session) still gets the icon.
TEST_F(XEmbedTray, ATrayStartedLaterGetsTheIcon) {
  auto failed = program_.start({KESH_BUILD_DIR "/bin/kesh-volume", "--login"},
                               outputFolder() / "kesh-volume-late.log");
  ASSERT_FALSE(failed) << *failed;
  std::this_thread::sleep_for(std::chrono::seconds(5));
  ASSERT_FALSE(program_.ended()) << program_.howItEnded();
  EXPECT_EQ(findIcon(display_.get(), DefaultRootWindow(display_.get())), None)
      << "an icon without a tray";
  ASSERT_NO_FATAL_FAILURE(startTrayer());
  EXPECT_TRUE(test::waitUntil([&] { return embeddedIcon(display_.get()).has_value(); }, 10))
      << "trayer shows no icon of the program; " << program_.howItEnded();
}

}  // namespace
}  // namespace kesh
