// The HUD page's life on the real parts, in the headless session: the page
// sleeps after the hidden delay and its HUD process ends with its WebKit
// processes, leaving no process of the program with WebKit mapped; a volume
// key steps the sink at once and wakes it; a HUD process that is killed or
// hangs is replaced while the keys keep stepping the sink; a scene that hangs
// or allocates without bound is stopped and, ending its page twice, gives way
// to room with one desktop notification. The controller runs in this process
// on the real adapters, its HUD in the test build of the HUD process (so the
// page can be read back, and the helper and its WebKit processes, this
// process's descendants, watched by PID), or as the real program in a child
// process where the notification is what is tested.
// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/platform_factory.h"
#include "app/volume_app.h"
#include "desktop/gobject_ptr.h"
#include "hud/gio_hud_link.h"
#include "hud/helper_hud.h"
#include "support/hud_inspector.h"
#include "support/process_tree.h"
#include "support/session_support.h"

namespace kesh {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace kesh::test;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

bool sinkAt(double fraction) { return std::abs(sinkLevel() - fraction) < 1e-6; }

// ---- processes, by PID -----------------------------------------------------

// WebKit's processes below this one: the HUD process's children.
std::vector<pid_t> ourWebProcesses() { return descendants(getpid(), "WebKitWebProcess"); }
std::vector<pid_t> ourNetworkProcesses() { return descendants(getpid(), "WebKitNetworkProcess"); }

// The processes of the program that map WebKitGTK: this one (the controller)
// by "self", and its descendants by PID.
constexpr const char kWebKitLibrary[] = "libwebkit2gtk";
std::vector<std::string> processesMappingWebKit() {
  std::vector<std::string> found;
  if (mapsLibrary("self", kWebKitLibrary)) found.push_back("self");
  for (pid_t pid : descendants(getpid()))
    if (mapsLibrary(std::to_string(pid), kWebKitLibrary))
      found.push_back(std::to_string(pid) + " " + programOf(pid));
  return found;
}

// Processor time of all of a process's threads, in seconds.
double cpuSeconds(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (fs::directory_iterator t("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && t != end;
       t.increment(ec))
    ns += std::atof(readFile(t->path() / "schedstat").c_str());
  return ns / 1e9;
}

// Anonymous memory in RAM and swap, in MB, as the view measures it; 0 once gone.
double anonymousMB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long kb = 0;
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("RssAnon:") || line.starts_with("VmSwap:"))
      kb += std::stol(line.substr(line.find(':') + 1));
  return kb / 1024.0;
}

// A second X client that injects input like a user would.
class Injector {
 public:
  Injector() : dpy_(XOpenDisplay(nullptr), &XCloseDisplay) {}
  bool ok() const { return dpy_ != nullptr; }
  void key(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(dpy_.get(), sym);
    XTestFakeKeyEvent(dpy_.get(), code, True, 0);
    XTestFakeKeyEvent(dpy_.get(), code, False, 0);
    XFlush(dpy_.get());
  }
  bool viewable(Window xid) {
    XWindowAttributes a;
    return xid && XGetWindowAttributes(dpy_.get(), xid, &a) && a.map_state == IsViewable;
  }

 private:
  std::unique_ptr<Display, decltype(&XCloseDisplay)> dpy_;
};

// ---- the controller in this process ----------------------------------------

// Passes the view's reports on to the controller and keeps how each content
// process ended, and when.
class RecordingDelegate final : public HudViewDelegate {
 public:
  struct End {
    WebProcessEnd why;
    Clock::time_point at;
  };
  HudViewDelegate* inner = nullptr;
  std::vector<End> ends;

  bool allowNavigation(const NavigationAction& a) override { return inner->allowNavigation(a); }
  void receiveMessage(const nlohmann::json& body) override { inner->receiveMessage(body); }
  void webProcessTerminated(WebProcessEnd why) override {
    ends.push_back({why, Clock::now()});
    inner->webProcessTerminated(why);
  }
  void webProcessResponsive(bool responsive) override { inner->webProcessResponsive(responsive); }
};

// The real view, reporting to the fixture when the controller destroys it.
class TrackedView final : public HudView {
 public:
  TrackedView(std::unique_ptr<HudView> inner, HudView** current)
      : inner_(std::move(inner)), current_(current) {
    *current_ = inner_.get();
  }
  ~TrackedView() override { *current_ = nullptr; }
  void loadPage(const std::string& html) override { inner_->loadPage(html); }
  void setVolume(const nlohmann::json& value) override { inner_->setVolume(value); }
  void setScene(const nlohmann::json& scene) override { inner_->setScene(scene); }
  void setSceneVisibility(bool visible) override { inner_->setSceneVisibility(visible); }
  void removeMessageHandler() override { inner_->removeMessageHandler(); }
  void ping(std::function<void()> answered) override { inner_->ping(std::move(answered)); }
  void terminateWebProcess() override { inner_->terminateWebProcess(); }

 private:
  std::unique_ptr<HudView> inner_;
  HudView** current_;
};

// An imported scene's file name: a UUID, the title, ".html".
std::string sceneName(const std::string& title) {
  return "3f9c1e2a-7b4d-4c8e-9a61-5d2b8e7f4c30-" + title + ".html";
}

class PageLifecycle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  void SetUp() override {
    ASSERT_TRUE(injector_.ok());
    ASSERT_TRUE(inspector_.listening());
    data_ =
        fs::path(getenv("KESH_TEST_SESSION_DIR")) /
        ("life-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(data_ / "config" / "kesh-volume");
    fs::create_directories(scenes());
    setenv("XDG_DATA_HOME", (data_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (data_ / "config").c_str(), 1);
    run("pactl set-sink-volume @DEFAULT_SINK@ 50%; pactl set-sink-mute @DEFAULT_SINK@ 0");
  }
  void TearDown() override {
    if (app_) app_->shutDown();
    app_.reset();
    pumpFor(0.3);
  }

  fs::path scenes() const { return data_ / "data" / "KeshVolume" / "Scenes"; }
  void setSleepSeconds(int seconds) {
    std::ofstream(data_ / "config" / "kesh-volume" / "defaults.ini")
        << "[Defaults]\nHudSleepSeconds=" << seconds << "\n";
  }
  // Stores an imported scene and makes it the chosen one; its id.
  std::string chooseImported(const std::string& title, const std::string& html) {
    const std::string name = sceneName(title);
    std::ofstream(scenes() / name) << html;
    std::ofstream(scenes() / "selected") << name;
    return name;
  }

  void startReady() {
    AppPlatform p = makePlatform(KESH_BUILD_DIR "/bin/kesh-volume");
    p.resourceDir = fs::path(KESH_BUILD_DIR) / "share" / "kesh-volume";
    p.makePanel = [] {
      return std::make_unique<HelperHudPanel>(
          makeGioHudLinkFactory(KESH_TEST_BIN "/kesh-volume-hud-inspectable"));
    };
    auto makeView = std::move(p.makeView);
    p.makeView = [this, makeView](HudPanel& panel, HudViewDelegate& d) {
      recorder_.inner = &d;
      return std::make_unique<TrackedView>(makeView(panel, recorder_), &view_);
    };
    app_ = VolumeApp::create(std::move(p), {"kesh-volume"});
    app_->startUp();
    ASSERT_TRUE(pumpUntil([&] { return app_->pageReady(); }, 30)) << "the page never said ready";
  }

  // Whether the current HUD process's panel is on screen.
  bool hudShown() { return injector_.viewable(inspector_.panelXid()); }

  // Evaluates `script` in the page and returns its value as text ("" while
  // the page sleeps or does not answer).
  std::string eval(const std::string& script) {
    if (!view_) return "";
    return inspector_.eval(script);
  }
  std::string pageLevel() { return eval("document.documentElement.dataset.keshLevel || ''"); }
  std::string pageScene() { return eval("document.documentElement.dataset.keshScene || ''"); }

  pid_t onlyWebProcess() {
    const auto pids = ourWebProcesses();
    EXPECT_EQ(pids.size(), 1u);
    return pids.empty() ? 0 : pids.front();
  }

  Injector injector_;
  HudInspector inspector_{fs::path(getenv("KESH_TEST_SESSION_DIR")) / "hud-inspect"};
  fs::path data_;
  RecordingDelegate recorder_;
  std::shared_ptr<VolumeApp> app_;
  HudView* view_ = nullptr;
};

TEST_F(PageLifecycle, AfterTheDelayTheHudProcessEndsNoneMapsWebKitAndAVolumeKeyWakesThePage) {
  setSleepSeconds(3);
  startReady();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t helper = inspector_.helperPid();
    ASSERT_NE(helper, 0) << "no HUD process introduced itself";
    const auto web = ourWebProcesses();
    const auto network = ourNetworkProcesses();
    ASSERT_EQ(web.size(), 1u);
    ASSERT_EQ(network.size(), 1u);
    // The look below finds WebKit where it is mapped.
    EXPECT_TRUE(mapsLibrary(std::to_string(helper), kWebKitLibrary));
    ASSERT_TRUE(pumpUntil([&] { return app_->asleep(); }, 30)) << "the page never slept";
    EXPECT_TRUE(
        pumpUntil([&] { return !alive(helper) && !alive(web[0]) && !alive(network[0]); }, 10))
        << "HUD process " << (alive(helper) ? "still runs" : "ended") << ", web process "
        << (alive(web[0]) ? "still runs" : "ended") << ", network process "
        << (alive(network[0]) ? "still runs" : "ended");
    EXPECT_TRUE(ourWebProcesses().empty());
    EXPECT_TRUE(ourNetworkProcesses().empty());
    const auto mapping = processesMappingWebKit();
    EXPECT_TRUE(mapping.empty()) << "asleep, WebKit is mapped by "
                                 << ::testing::PrintToString(mapping);
    // Asleep counts as ready: the keys stay taken, the panel stays hidden.
    EXPECT_TRUE(app_->ready());
    EXPECT_TRUE(app_->keys().active());
    EXPECT_FALSE(hudShown());

    // Each press steps the sink at once, long before the woken page is back;
    // the HUD then shows the latest level.
    run("pactl set-sink-volume @DEFAULT_SINK@ 50%");
    injector_.key(XF86XK_AudioRaiseVolume);
    ASSERT_TRUE(pumpUntil([] { return sinkAt(0.5625); }, 5)) << "sink at " << sinkLevel();
    EXPECT_FALSE(app_->pageReady()) << "the sink waited for the page";
    injector_.key(XF86XK_AudioRaiseVolume);
    ASSERT_TRUE(pumpUntil([] { return sinkAt(0.625); }, 5)) << "sink at " << sinkLevel();
    injector_.key(XF86XK_AudioLowerVolume);
    ASSERT_TRUE(pumpUntil([] { return sinkAt(0.5625); }, 5)) << "sink at " << sinkLevel();
    ASSERT_TRUE(pumpUntil([&] { return hudShown(); }, 30)) << "the HUD never came back";
    EXPECT_TRUE(pumpUntil([&] { return pageLevel() == "56"; }, 5)) << pageLevel();
    const auto woken = ourWebProcesses();
    ASSERT_EQ(woken.size(), 1u);
    EXPECT_NE(woken[0], web[0]);
    EXPECT_NE(inspector_.helperPid(), helper);
    EXPECT_TRUE(pumpUntil([&] { return !hudShown(); }, 10));
  }
  EXPECT_TRUE(recorder_.ends.empty()) << "a content process ended on its own";
}

// While no HUD process answers, the volume keys stay with the program: each
// press steps the sink at once, and the HUD comes back in a new process.
TEST_F(PageLifecycle, AKilledHudProcessLeavesTheKeysSteppingTheSinkAndTheHudComesBack) {
  startReady();
  const pid_t helper = inspector_.helperPid();
  ASSERT_NE(helper, 0) << "no HUD process introduced itself";
  const auto web = ourWebProcesses();
  ASSERT_EQ(web.size(), 1u);
  ASSERT_EQ(kill(helper, SIGKILL), 0);
  ASSERT_TRUE(pumpUntil([&] { return !app_->pageReady(); }, 5))
      << "the controller never heard that the HUD process ended";

  const bool keysTaken = app_->keys().active();
  injector_.key(XF86XK_AudioRaiseVolume);
  ASSERT_TRUE(pumpUntil([] { return sinkAt(0.5625); }, 5))
      << "sink at " << sinkLevel() << "; at the press the keys were "
      << (keysTaken ? "taken" : "given back");
  EXPECT_FALSE(app_->pageReady()) << "the sink waited for the new HUD process";
  injector_.key(XF86XK_AudioRaiseVolume);
  ASSERT_TRUE(pumpUntil([] { return sinkAt(0.625); }, 5)) << "sink at " << sinkLevel();
  injector_.key(XF86XK_AudioLowerVolume);
  ASSERT_TRUE(pumpUntil([] { return sinkAt(0.5625); }, 5)) << "sink at " << sinkLevel();

  ASSERT_TRUE(inspector_.waitForHelper(30, helper)) << "no new HUD process";
  EXPECT_TRUE(pumpUntil([&] { return !alive(helper) && !alive(web[0]); }, 10))
      << "the killed HUD process left its content process behind";
  ASSERT_TRUE(pumpUntil([&] { return hudShown(); }, 30)) << "the HUD never came back";
  EXPECT_TRUE(pumpUntil([&] { return pageLevel() == "56"; }, 5)) << pageLevel();
  EXPECT_TRUE(app_->keys().active());
}

// A HUD process that stops answering (here: stopped by a signal) is killed by
// the controller's ping watch and replaced; the keys step the sink meanwhile.
TEST_F(PageLifecycle, AHungHudProcessIsReplacedWithinSecondsAndTheKeysStepTheSinkMeanwhile) {
  startReady();
  const pid_t helper = inspector_.helperPid();
  ASSERT_NE(helper, 0) << "no HUD process introduced itself";
  const auto hungAt = Clock::now();
  ASSERT_EQ(kill(helper, SIGSTOP), 0);

  injector_.key(XF86XK_AudioRaiseVolume);
  ASSERT_TRUE(pumpUntil([] { return sinkAt(0.5625); }, 2)) << "sink at " << sinkLevel();
  injector_.key(XF86XK_AudioLowerVolume);
  ASSERT_TRUE(pumpUntil([] { return sinkAt(0.5); }, 2)) << "sink at " << sinkLevel();
  EXPECT_TRUE(recorder_.ends.empty()) << "the presses came only after the HUD process was stopped";

  ASSERT_TRUE(pumpUntil([&] { return !recorder_.ends.empty(); }, 15))
      << "the hung HUD process was never stopped";
  const double stoppedAfter =
      std::chrono::duration<double>(recorder_.ends.front().at - hungAt).count();
  EXPECT_EQ(recorder_.ends.front().why, WebProcessEnd::stopped);
  EXPECT_LE(stoppedAfter, VolumeApp::kHangSeconds + 2 * VolumeApp::kPingSeconds);
  EXPECT_TRUE(pumpUntil([&] { return !alive(helper); }, 5)) << "the hung HUD process still runs";
  ASSERT_TRUE(inspector_.waitForHelper(15, helper)) << "no new HUD process";
  ASSERT_TRUE(pumpUntil([&] { return app_->pageReady(); }, 30)) << "the page did not come back";
  std::printf("hung HUD process: stopped after %.2f s, replaced and ready after %.2f s\n",
              stoppedAfter, secondsSince(hungAt));

  injector_.key(XF86XK_AudioRaiseVolume);
  ASSERT_TRUE(pumpUntil([] { return sinkAt(0.5625); }, 5)) << "sink at " << sinkLevel();
  ASSERT_TRUE(pumpUntil([&] { return hudShown(); }, 5)) << "the HUD never came back";
  EXPECT_TRUE(pumpUntil([&] { return pageLevel() == "56"; }, 5)) << pageLevel();
  EXPECT_EQ(recorder_.ends.size(), 1u);
}

// Hangs its page's main thread as soon as the HUD shows it, from the
// sandboxed frame, as a scene with an endless loop would.
constexpr const char kHangWhenShown[] = R"(<!doctype html><body style="background:#246">spin
<script>
addEventListener('message', (event) => {
  if (event.data && event.data.type === 'kesh-visibility' && event.data.visible) { for (;;) {} }
});
</script></body>)";

TEST_F(PageLifecycle, AHungSceneIsStoppedWithinFiveSecondsTwiceThenRoomTakesOverAndAllIsIdle) {
  const std::string id = chooseImported("Spin", kHangWhenShown);
  startReady();
  for (int strike = 1; strike <= 2; ++strike) {
    SCOPED_TRACE("hang " + std::to_string(strike));
    ASSERT_TRUE(pumpUntil([&] { return pageScene() == "html"; }, 10)) << pageScene();
    const pid_t hung = onlyWebProcess();
    // A healthy page answers a ping; the hung one never does, not even once
    // its process has been ended.
    std::optional<double> answeredAfter;
    const auto pingedAt = Clock::now();
    view_->ping([&] { answeredAfter = secondsSince(pingedAt); });
    ASSERT_TRUE(pumpUntil([&] { return answeredAfter.has_value(); }, 5)) << "no answer";
    std::printf("hang %d: a healthy page answered a ping in %.1f ms\n", strike,
                *answeredAfter * 1000);
    const auto shownAt = Clock::now();
    app_->openVolume();  // the page hangs as soon as the scene hears it is shown
    pumpFor(0.5);
    auto hungAnswered = std::make_shared<bool>(false);
    view_->ping([hungAnswered] { *hungAnswered = true; });
    ASSERT_TRUE(pumpUntil([&] { return recorder_.ends.size() == size_t(strike); }, 30))
        << "the hung page was never stopped";
    const double stoppedAfter =
        std::chrono::duration<double>(recorder_.ends.back().at - shownAt).count();
    std::printf("hang %d: stopped %.2f s after the page was shown\n", strike, stoppedAfter);
    EXPECT_EQ(recorder_.ends.back().why, WebProcessEnd::stopped);
    EXPECT_LE(stoppedAfter, 5.0);
    EXPECT_TRUE(pumpUntil([&] { return !alive(hung); }, 10)) << "the hung process still runs";
    EXPECT_TRUE(pumpUntil([&] { return !hudShown(); }, 5));
    ASSERT_TRUE(pumpUntil([&] { return app_->pageReady(); }, 30)) << "the page did not come back";
    EXPECT_FALSE(*hungAnswered) << "a ping was answered by a hung page";
  }
  // Set aside for this run; the stored choice stays.
  EXPECT_EQ(app_->sceneID(), "room");
  EXPECT_TRUE(pumpUntil([&] { return pageScene() == "room"; }, 10)) << pageScene();
  EXPECT_EQ(readFile(scenes() / "selected"), id);

  // The new content process rests while the HUD is hidden.
  const pid_t fresh = onlyWebProcess();
  pumpFor(1.0);
  const double before = cpuSeconds(fresh);
  const auto from = Clock::now();
  pumpFor(3.0);
  const double used = cpuSeconds(fresh) - before;
  std::printf("content process: %.3f s of processor time in %.1f s\n", used, secondsSince(from));
  EXPECT_LT(used, 0.3);
  EXPECT_EQ(recorder_.ends.size(), 2u);
}

// Grows without bound (to a cap far past the limit, should the limit fail)
// once the HUD shows it.
std::string bloatWhenShown(int capMB) {
  return R"(<!doctype html><body style="background:#642">grow<script>
const hoard = [];
let growing = false;
function grow() {
  hoard.push(new Array(1 << 20).fill(Math.random()));  // 8 MB of doubles
  if (hoard.length * 8 < )" +
         std::to_string(capMB) + R"() setTimeout(grow, 50);
}
addEventListener('message', (event) => {
  if (growing || !(event.data && event.data.type === 'kesh-visibility' && event.data.visible)) return;
  growing = true;
  grow();
});
</script></body>)";
}

TEST_F(PageLifecycle, ASceneThatAllocatesWithoutBoundIsStoppedAtTheLimit) {
  // Far past the limit: the HUD process tells the limit only once it runs.
  constexpr int capMB = 1536;
  chooseImported("Hoard", bloatWhenShown(capMB));
  startReady();
  const double limit = inspector_.memoryLimitMB();
  ASSERT_GT(limit, 0) << "the HUD process did not tell its limit";
  ASSERT_GE(capMB, 3 * limit) << "the scene could not outgrow twice the limit";
  ASSERT_TRUE(pumpUntil([&] { return pageScene() == "html"; }, 10)) << pageScene();
  const pid_t bloated = onlyWebProcess();
  const double atRest = anonymousMB(bloated);
  app_->openVolume();
  double peak = 0;
  ASSERT_TRUE(pumpUntil(
      [&] {
        peak = std::max(peak, anonymousMB(bloated));
        return !recorder_.ends.empty();
      },
      60))
      << "still running at " << anonymousMB(bloated) << " MB";
  std::printf("content process: %.0f MB at rest, %.0f MB at the last look before its end\n", atRest,
              peak);
  EXPECT_EQ(recorder_.ends.front().why, WebProcessEnd::memoryLimit);
  EXPECT_LT(atRest, limit / 4);
  // Sampled between the view's own looks, so the last sample may fall a
  // little short of the limit; it must never reach the scene's cap.
  EXPECT_GE(peak, 0.9 * limit);
  EXPECT_LT(peak, 2 * limit);
  EXPECT_TRUE(pumpUntil([&] { return !alive(bloated); }, 10)) << "the bloated process still runs";
  ASSERT_TRUE(pumpUntil([&] { return app_->pageReady(); }, 30)) << "the page did not come back";
}

// ---- the real program and a notification server ----------------------------

constexpr const char kNotificationsXml[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// A desktop notification server on the session bus that records what it is
// asked to show. Runs on this thread's main context.
class NotificationServer {
 public:
  struct Notice {
    std::string app, summary, body;
  };

  ~NotificationServer() {
    if (owner_) g_bus_unown_name(owner_);
    if (object_) g_dbus_connection_unregister_object(bus_.get(), object_);
  }

  // Empty on success, else why it could not start.
  std::string start() {
    GError* raw = nullptr;
    bus_ = desktop::GObjectPtr<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    desktop::GErrorPtr error(raw);
    if (!bus_) return "no session bus: " + std::string(error->message);
    info_.reset(g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr));
    static const GDBusInterfaceVTable table = {&NotificationServer::onMethod, nullptr, nullptr, {}};
    object_ =
        g_dbus_connection_register_object(bus_.get(), "/org/freedesktop/Notifications",
                                          info_->interfaces[0], &table, this, nullptr, nullptr);
    if (!object_) return "cannot export the server";
    owner_ = g_bus_own_name_on_connection(
        bus_.get(), "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<NotificationServer*>(self)->owned_ = 1;
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<NotificationServer*>(self)->owned_ = -1;
        },
        this, nullptr);
    if (!pumpUntil([&] { return owned_ != 0; }, 10) || owned_ < 0) return "the name is not ours";
    return "";
  }

  const std::vector<Notice>& notices() const { return notices_; }

 private:
  struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* i) const { g_dbus_node_info_unref(i); }
  };

  static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                       gpointer self) {
    auto* server = static_cast<NotificationServer*>(self);
    const std::string_view name = method;
    if (name == "Notify") {
      const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
      g_variant_get_child(args, 0, "&s", &app);
      g_variant_get_child(args, 3, "&s", &summary);
      g_variant_get_child(args, 4, "&s", &body);
      server->notices_.push_back({app, summary, body});
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u)", static_cast<guint32>(server->notices_.size())));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "kesh-test", "kesh", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  desktop::GObjectPtr<GDBusConnection> bus_;
  std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> info_;
  guint object_ = 0;
  guint owner_ = 0;
  int owned_ = 0;
  std::vector<Notice> notices_;
};

TEST_F(PageLifecycle, TheProgramTellsOnceThatAHangingSceneIsSetAside) {
  NotificationServer server;
  const std::string started = server.start();
  ASSERT_EQ(started, "");
  // As a new user would write it: an endless loop a moment after the scene
  // starts, in every page the scene is loaded into.
  chooseImported("无尽循环", R"(<!doctype html><body style="background:#224">loop<script>
setTimeout(() => { for (;;) {} }, 1500);
</script></body>)");

  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    const char* exe = KESH_BUILD_DIR "/bin/kesh-volume";
    execl(exe, exe, static_cast<char*>(nullptr));
    _exit(127);
  }
  // Two hangs of about 1.5 s + 3 to 4 s each, and two page loads.
  const bool told = pumpUntil([&] { return !server.notices().empty(); }, 90);
  if (told) pumpFor(5.0);  // a second notice would come now if at all

  // The hung pages were ended: the program's content process rests now.
  double used = -1;
  if (const auto web = descendants(program, "WebKitWebProcess"); web.size() == 1) {
    pumpFor(1.0);
    const double before = cpuSeconds(web[0]);
    pumpFor(3.0);
    used = cpuSeconds(web[0]) - before;
  }
  kill(program, SIGTERM);
  int status = -1;
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end && waitpid(program, &status, WNOHANG) != program)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  ASSERT_TRUE(told) << "no notification arrived";
  ASSERT_EQ(server.notices().size(), 1u);
  EXPECT_EQ(server.notices()[0].summary, "柯什音量");
  EXPECT_EQ(server.notices()[0].body, "导入场景「无尽循环」停止响应，本次运行改用「柯什房间」。");
  EXPECT_GE(used, 0) << "no single content process after the fallback";
  EXPECT_LT(used, 0.3);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace kesh
