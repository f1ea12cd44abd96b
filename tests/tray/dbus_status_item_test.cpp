// The tray item on the headless session's private bus, driven by the test tray
// host the way panel hosts drive it: registration with the watcher (by name or
// by path, and again after a drop), the item's properties and introspection,
// the menu layout and its ids, the refresh when a menu opens and the signals
// that follow, and the requests handed to the delegate with the name of the
// process that sent them.
#include "tray/dbus_status_item.h"
#include "tray/dbusmenu_export.h"
#include "tray/test_tray_host.h"
#include "tray/tray_icon_level.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

using namespace std::chrono_literals;
using test::Admission;
using test::DropNotice;
using test::MenuNode;
using test::MenuValue;
using test::TestTrayHost;

const StatusItemLook kLook{"com.quorbel.keshvolume", "Hardware", "柯什音量",
                           "audio-volume-medium-symbolic", "柯什音量 · Kesh Volume"};

MenuEntry action(std::string key, std::string label) {
  MenuEntry e;
  e.key = std::move(key);
  e.label = std::move(label);
  return e;
}
MenuEntry check(std::string key, std::string label, bool checked) {
  MenuEntry e = action(std::move(key), std::move(label));
  e.checkable = true;
  e.checked = checked;
  return e;
}
MenuEntry separator(std::string key) {
  MenuEntry e;
  e.key = std::move(key);
  e.separator = true;
  return e;
}
MenuEntry submenu(std::string key, std::string label, std::vector<MenuEntry> children) {
  MenuEntry e = action(std::move(key), std::move(label));
  e.children = std::move(children);
  return e;
}
MenuEntry scene(std::string id, std::string title, bool current) {
  MenuEntry e = check("scene:" + id, std::move(title), current);
  e.value = std::move(id);
  return e;
}

// The shape of the program's menu: plain entries, a submenu of checkable
// scenes, separators and a shortcut.
std::vector<MenuEntry> sampleMenu(bool villageCurrent = false) {
  MenuEntry quit = action("quit", "退出柯什音量");
  quit.shortcut = {{"Control", "q"}};
  return {action("open", "打开音量浮窗"),
          submenu("scenes", "场景",
                  {scene("room", "Room", !villageCurrent),
                   scene("village", "my_village", villageCurrent), separator("scenes-separator"),
                   action("import", "导入 HTML 场景…")}),
          check("permission", "启用键盘音量键…", false), separator("separator"), quit};
}

struct Scroll {
  int delta = 0;
  bool vertical = false;
  std::string host;
  friend bool operator==(const Scroll&, const Scroll&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Scroll& s) {
    return out << "{" << s.delta << ", " << s.vertical << ", " << s.host << "}";
  }
};

// Records what the item asks of it. At an opening it sets `nextMenu` (when
// given) on the item, as the controller does.
class FakeDelegate : public StatusItemDelegate {
 public:
  StatusItem* item = nullptr;
  std::optional<std::vector<MenuEntry>> nextMenu;
  int opens = 0;
  std::vector<MenuEntry> chosen;
  std::vector<Scroll> scrolls;
  int activations = 0;
  // The deliveries in the order they came: "chosen", "scrolled", "activated".
  std::vector<std::string> order;
  // Runs at the start of each delivery (menuEntryChosen, scrolled, activated).
  std::function<void()> onDelivery;

  void menuWillOpen() override {
    ++opens;
    if (item && nextMenu) item->setMenu(*nextMenu);
  }
  void menuEntryChosen(const MenuEntry& entry) override {
    delivered("chosen");
    chosen.push_back(entry);
  }
  void scrolled(int delta, bool vertical, const std::string& host) override {
    delivered("scrolled");
    scrolls.push_back({delta, vertical, host});
  }
  void activated() override {
    delivered("activated");
    ++activations;
  }
  int deliveries() const { return static_cast<int>(chosen.size() + scrolls.size()) + activations; }

 private:
  void delivered(const char* what) {
    order.push_back(what);
    if (onDelivery) onDelivery();
  }
};

std::string busName() { return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1"; }

// This process's name as the kernel keeps it (what the item reads of a host
// in this process).
std::string ownProcessName() {
  char name[16] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

// Gives this process another name for as long as it lives: the test host
// then passes for the process of that name.
class ProcessNamed {
 public:
  explicit ProcessNamed(const std::string& name) : before_(ownProcessName()) {
    prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
  }
  ~ProcessNamed() { prctl(PR_SET_NAME, before_.c_str(), 0, 0, 0); }
  ProcessNamed(const ProcessNamed&) = delete;
  ProcessNamed& operator=(const ProcessNamed&) = delete;

 private:
  std::string before_;
};

// Whether `name` has an owner on the session bus, asked on a connection of
// the test's own.
bool nameHasOwner(const std::string& name) {
  GError* error = nullptr;
  desktop::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!address) return false;
  auto bus = desktop::GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus) {
    g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    g_error_free(error);
    return false;
  }
  gboolean has = FALSE;
  g_variant_get(reply, "(b)", &has);
  g_variant_unref(reply);
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return has;
}

std::string printed(GVariant* value) {
  desktop::GCharPtr text(g_variant_print(value, FALSE));
  return text.get();
}

// Position of the first `entry` in `traffic`, or -1.
long indexOf(const std::vector<std::string>& traffic, const std::string& entry) {
  const auto it = std::find(traffic.begin(), traffic.end(), entry);
  return it == traffic.end() ? -1 : it - traffic.begin();
}

class TrayItemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  void SetUp() override {
    auto started = TestTrayHost::start();
    ASSERT_TRUE(started) << started.error();
    host = std::move(*started);
  }
  void TearDown() override {
    item.reset();
    host.reset();
  }

  // A fresh watcher on a connection of its own, which the item takes for a
  // process named `watcherProcess`, and the item registered with it.
  void makeItemBeside(const char* watcherProcess) {
    item.reset();
    host.reset();
    auto started = TestTrayHost::start();
    ASSERT_TRUE(started) << started.error();
    host = std::move(*started);
    ProcessNamed named(watcherProcess);
    makeItem();
  }

  // Makes the item and waits for its registration.
  void makeItem(const StatusItemLook& look = kLook) {
    const std::size_t before = host->registrations().size();
    item = makeDBusStatusItem(look, delegate);
    delegate.item = item.get();
    ASSERT_TRUE(host->waitForRegistrations(before + 1)) << "the item did not register";
  }

  test::Layout layout(std::int32_t parent = 0, std::int32_t depth = -1,
                      const std::vector<std::string>& names = {}) {
    auto result = host->getLayout(parent, depth, names);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : test::Layout{};
  }

  std::int32_t idOf(const std::string& label) {
    const test::Layout l = layout();
    const MenuNode* node = l.root.findLabel(label);
    EXPECT_NE(node, nullptr) << label;
    return node ? node->id : -1;
  }

  // Waits until the reply to `method` has reached the host, without running
  // the main loop: an item that called its delegate before answering would
  // never let the reply out.
  std::function<void()> expectReplyFirst(const std::string& method, bool* seen) {
    return [this, method, seen] {
      const auto deadline = std::chrono::steady_clock::now() + 2s;
      while (indexOf(host->traffic(), "reply:" + method) < 0 &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      *seen = indexOf(host->traffic(), "reply:" + method) >= 0;
    };
  }

  // Lets the time pass within which another opening shares the last refresh.
  void pastTheRefreshGap() { host->pump(tray::DBusMenuExport::kRefreshGap + 20ms); }

  std::unique_ptr<TestTrayHost> host;
  FakeDelegate delegate;
  std::unique_ptr<StatusItem> item;
};

// ---- registration --------------------------------------------------------

TEST_F(TrayItemTest, RegistersByNameAndAgainWheneverTheWatcherReturns) {
  makeItem();
  ASSERT_EQ(host->registrations().size(), 1u);
  EXPECT_EQ(host->registrations()[0].service, busName());
  // The registered name reaches the item.
  auto id = host->itemProperty("Id");
  ASSERT_TRUE(id) << id.error();

  for (int round = 2; round <= 3; ++round) {
    ASSERT_TRUE(host->releaseWatcher());
    host->pump(100ms);
    ASSERT_TRUE(host->ownWatcher());
    ASSERT_TRUE(host->waitForRegistrations(round)) << "round " << round;
    EXPECT_EQ(host->registrations().back().service, busName());
  }

  // An item made while no watcher is on the bus waits quietly for one.
  ASSERT_TRUE(host->releaseWatcher());
  item.reset();
  item = makeDBusStatusItem(kLook, delegate);
  delegate.item = item.get();
  EXPECT_TRUE(item->setMenu(sampleMenu()));
  host->pump(300ms);
  EXPECT_EQ(host->registrations().size(), 3u);
  ASSERT_TRUE(host->ownWatcher());
  ASSERT_TRUE(host->waitForRegistrations(4));
  auto title = host->itemProperty("Title");
  ASSERT_TRUE(title) << title.error();
  EXPECT_STREQ(g_variant_get_string(title->get(), nullptr), "柯什音量");
}

TEST_F(TrayItemTest, DestructionTakesTheItemOffTheBus) {
  makeItem();
  item.reset();
  host->pump(100ms);
  auto layout = host->getLayout();
  EXPECT_FALSE(layout) << "the menu still answers";
  auto id = host->itemProperty("Id");
  EXPECT_FALSE(id) << "the item still answers";
}

TEST_F(TrayItemTest, RegistersByPathWithGnomeShellsWatcherAndByNameWithTheOthers) {
  const struct {
    const char* watcherProcess;
    bool byPath;
  } cases[] = {
      {"gnome-shell", true}, {"plasmashell", false}, {"waybar", false}, {"gnome-shell-x", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.watcherProcess);
    // A watcher on a connection of its own each time: the item remembers the
    // process behind a connection.
    ASSERT_NO_FATAL_FAILURE(makeItemBeside(c.watcherProcess));
    const test::Registration r = host->registrations().back();
    if (c.byPath) {
      EXPECT_EQ(r.service, "/StatusNotifierItem");
      EXPECT_FALSE(nameHasOwner(busName())) << "the extension would list the item twice";
    } else {
      EXPECT_EQ(r.service, busName());
      EXPECT_TRUE(nameHasOwner(busName()));
    }
    EXPECT_EQ(host->listedItems(), std::vector<std::string>{r.id});
    auto id = host->itemProperty("Id");
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(host->registrations().size(), 1u);
  }
}

TEST_F(TrayItemTest, ADroppedItemIsListedAgainAtOnceByPath) {
  const struct {
    const char* what;
    const char* watcherProcess;
    DropNotice notice;
  } cases[] = {
      {"by name, the signal", "waybar", DropNotice::signal},
      {"by name, the list", "waybar", DropNotice::property},
      {"by path, both", "gnome-shell", DropNotice::both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(makeItemBeside(c.watcherProcess));
    ASSERT_TRUE(host->dropItem(c.notice));
    ASSERT_TRUE(host->listedItems().empty());
    ASSERT_TRUE(host->waitFor([&] { return !host->listedItems().empty(); }, 1s))
        << "not listed again within a second";
    ASSERT_EQ(host->registrations().size(), 2u);
    EXPECT_EQ(host->registrations().back().service, "/StatusNotifierItem");
    EXPECT_FALSE(nameHasOwner(busName()));
    auto title = host->itemProperty("Title");
    ASSERT_TRUE(title) << title.error();
    // Listed again, it stays so and asks nothing more.
    host->pump(500ms);
    EXPECT_EQ(host->registrations().size(), 2u);
  }
}

TEST_F(TrayItemTest, AWatcherThatKeepsRefusingIsAskedAgainLessAndLessOften) {
  const struct {
    const char* what;
    Admission admission;
  } cases[] = {{"an error", Admission::refuse}, {"a drop", Admission::acceptThenDrop}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    item.reset();
    host.reset();
    auto started = TestTrayHost::start();
    ASSERT_TRUE(started) << started.error();
    host = std::move(*started);
    host->setAdmission(c.admission, 50ms);
    makeItem();
    host->pump(3s);
    // Waits of 0.1, 0.2, 0.4, 0.8 and 1.6 s between the attempts.
    const std::size_t attempts = host->registrations().size();
    EXPECT_GE(attempts, 3u) << "the item gave up";
    EXPECT_LE(attempts, 7u) << "the item did not back off";
    host->setAdmission(Admission::accept);
    EXPECT_TRUE(host->waitFor([&] { return !host->listedItems().empty(); }, 10s))
        << "never listed once the watcher took it";
  }
}

// ---- whether a tray shows the item ----------------------------------------

// Records what an observer of shown() saw, and whether it was called from
// inside a call to the item.
struct ShownRecord {
  std::vector<std::optional<bool>> seen;
  bool insideItem = false;
  bool calledInside = false;

  std::function<void()> observer(StatusItem& item) {
    return [this, &item] {
      calledInside = calledInside || insideItem;
      seen.push_back(item.shown());
    };
  }
};

// Shown means a host shows the item: the watcher lists it and says a host is
// registered. A host that goes (while none stays), the watcher vanishing, and
// their return are each heard, by the observer from the main loop.
TEST_F(TrayItemTest, ShownFollowsTheWatchersHostAndItsList) {
  makeItem();
  ASSERT_TRUE(host->waitFor([&] { return item->shown() == true; })) << "never shown";
  ShownRecord record;
  item->observeShown(record.observer(*item));
  host->pump(50ms);
  EXPECT_TRUE(record.seen.empty()) << "an observer is told of changes, not of the present";

  const auto expectShown = [&](bool shown, std::size_t told, const char* what) {
    ASSERT_TRUE(host->waitFor([&] { return item->shown() == shown; })) << what;
    ASSERT_TRUE(host->waitFor([&] { return record.seen.size() == told; })) << what;
    EXPECT_EQ(record.seen.back(), shown) << what;
  };

  host->setHostRegistered(false);
  host->announceHost(false);
  expectShown(false, 1, "the last host went");

  host->setHostRegistered(true);
  host->announceHost(true);
  expectShown(true, 2, "a host came");

  // One host of two goes: the watcher still has one, and the item asks it.
  host->announceHost(false);
  host->pump(200ms);
  EXPECT_EQ(item->shown(), true);
  EXPECT_EQ(record.seen.size(), 2u);

  ASSERT_TRUE(host->releaseWatcher());
  expectShown(false, 3, "the watcher vanished");
  ASSERT_TRUE(host->ownWatcher());
  expectShown(true, 4, "the watcher came back and listed the item again");

  // Calls into the item never run the observer.
  host->setHostRegistered(false);
  host->announceHost(false);
  record.insideItem = true;
  item->setLevel(TrayLevel::high);
  item->setMenu(sampleMenu());
  (void)item->shown();
  record.insideItem = false;
  expectShown(false, 5, "the host went again");
  EXPECT_FALSE(record.calledInside);
}

// A watcher with no host (gnome-flashback's under i3, or a program that only
// claims the name) lists the item, yet nobody shows it.
TEST_F(TrayItemTest, AWatcherWithoutAHostDoesNotShowTheItem) {
  host->setHostRegistered(false);
  makeItem();
  ASSERT_TRUE(host->waitFor([&] { return item->shown().has_value(); })) << "never known";
  EXPECT_EQ(item->shown(), false);
  ASSERT_TRUE(host->waitFor([&] { return !host->listedItems().empty(); }));
  host->pump(100ms);
  EXPECT_EQ(item->shown(), false) << "listed, but no host shows it";

  // The observer may end the item, as a switch to another renderer does.
  bool told = false;
  item->observeShown([&] {
    told = true;
    if (item->shown() == true) item.reset();
  });
  host->setHostRegistered(true);
  host->announceHost(true);
  ASSERT_TRUE(host->waitFor([&] { return told; }));
  EXPECT_EQ(item, nullptr);
  host->pump(100ms);
}

// ---- the item ------------------------------------------------------------

TEST_F(TrayItemTest, ItemPropertiesDescribeTheLook) {
  makeItem();
  const struct {
    const char* name;
    const char* value;  // as g_variant_print gives it
  } cases[] = {
      {"Id", "'com.quorbel.keshvolume'"},
      {"Category", "'Hardware'"},
      {"Status", "'Active'"},
      {"IconName", "'kesh-volume-medium-symbolic'"},
      {"IconThemePath", "''"},
      {"ItemIsMenu", "true"},
      {"Menu", "'/MenuBar'"},
      {"WindowId", "0"},
      {"OverlayIconName", "''"},
      {"OverlayIconPixmap", "[]"},
      {"AttentionIconName", "''"},
      {"AttentionIconPixmap", "[]"},
      {"AttentionMovieName", "''"},
  };
  for (const auto& c : cases) {
    auto value = host->itemProperty(c.name);
    ASSERT_TRUE(value) << c.name << ": " << value.error();
    EXPECT_EQ(printed(value->get()), c.value) << c.name;
  }

  auto title = host->itemProperty("Title");
  ASSERT_TRUE(title);
  EXPECT_STREQ(g_variant_get_string(title->get(), nullptr), "柯什音量");

  auto tip = host->itemProperty("ToolTip");
  ASSERT_TRUE(tip);
  ASSERT_TRUE(g_variant_is_of_type(tip->get(), G_VARIANT_TYPE("(sa(iiay)ss)")));
  const gchar *icon, *tipTitle, *text;
  GVariant* images = nullptr;
  g_variant_get(tip->get(), "(&s@a(iiay)&s&s)", &icon, &images, &tipTitle, &text);
  desktop::GVariantPtr ownedImages(images);
  EXPECT_STREQ(icon, "kesh-volume-medium-symbolic");
  EXPECT_STREQ(tipTitle, "柯什音量 · Kesh Volume");
  EXPECT_STREQ(text, "");
  EXPECT_EQ(g_variant_n_children(images), 0u);

  // Drawn as well, whatever this process's theme has: the host's may lack it.
  auto pixmap = host->itemProperty("IconPixmap");
  ASSERT_TRUE(pixmap);
  EXPECT_EQ(g_variant_n_children(pixmap->get()), 4u);

  const struct {
    const char* name;
    const char* value;
  } menuCases[] = {{"Version", "3"},
                   {"TextDirection", "'ltr'"},
                   {"Status", "'normal'"},
                   {"IconThemePath", "[]"}};
  for (const auto& c : menuCases) {
    auto value = host->menuProperty(c.name);
    ASSERT_TRUE(value) << c.name << ": " << value.error();
    EXPECT_EQ(printed(value->get()), c.value) << c.name;
  }
}

// The drawn icon as the host reads it: per image, its size and whether a
// point of the 16-unit grid is white (the speaker, its waves, the cross) or
// the warm tile.
struct DrawnIcon {
  std::vector<int> sizes;
  std::vector<std::vector<guint8>> argb;
  std::string error;

  // 1 white, 0 tile, -1 neither (clear, or blended at an edge).
  int at(std::size_t image, double x, double y) const {
    const int size = sizes[image];
    const auto* p =
        &argb[image]
             [(static_cast<int>(y * size / 16) * size + static_cast<int>(x * size / 16)) * 4];
    if (p[0] < 250) return -1;
    if (p[1] >= 235 && p[2] >= 235 && p[3] >= 235) return 1;
    if (p[1] >= 200 && p[2] <= 170 && p[3] <= 90) return 0;
    return -1;
  }
};

DrawnIcon readIcon(TestTrayHost& host) {
  DrawnIcon icon;
  auto pixmap = host.itemProperty("IconPixmap");
  if (!pixmap) return {{}, {}, pixmap.error()};
  for (gsize i = 0; i < g_variant_n_children(pixmap->get()); ++i) {
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmap->get(), i, "(ii@ay)", &width, &height, &bytes);
    desktop::GVariantPtr owned(bytes);
    gsize length = 0;
    const auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &length, 1));
    if (width != height || length != static_cast<gsize>(width * height * 4))
      return {{}, {}, "image " + std::to_string(i) + " is not square ARGB"};
    icon.sizes.push_back(width);
    icon.argb.emplace_back(data, data + length);
  }
  return icon;
}

// Hosts read the name and the pixmaps again at each NewIcon, so the item sends
// one whenever the variant changes and never for a step within it; the name
// and the drawn picture follow the variant, sending the level where hosts
// show it: a cross when muted, then one, two or three waves.
TEST_F(TrayItemTest, TheIconFollowsTheLevelWithOneNewIconPerChangeOfVariant) {
  makeItem();
  host->clearRecords();
  const auto newIcons = [&] {
    const auto traffic = host->traffic();
    return std::count(traffic.begin(), traffic.end(), "signal:NewIcon");
  };
  // Where the picture differs between variants, white (1) or tile (0): the
  // three waves, and the middle of the cross (on the second wave's path).
  const struct {
    TrayLevel level;
    bool changes;
    int wave1, wave2, wave3, cross;
  } steps[] = {
      {TrayLevel::medium, false, 1, 1, 0, 1},  // what the item starts with
      {TrayLevel::high, true, 1, 1, 1, 1},    {TrayLevel::high, false, 1, 1, 1, 1},
      {TrayLevel::low, true, 1, 0, 0, 0},     {TrayLevel::muted, true, 0, 0, 0, 1},
      {TrayLevel::muted, false, 0, 0, 0, 1},  {TrayLevel::medium, true, 1, 1, 0, 1},
  };
  long expected = 0;
  for (const auto& step : steps) {
    const std::string what = trayIconName(step.level);
    item->setLevel(step.level);
    if (step.changes) ++expected;
    ASSERT_TRUE(host->waitFor([&] { return newIcons() >= expected; })) << what;
    host->pump(50ms);
    EXPECT_EQ(newIcons(), expected) << what;

    auto name = host->itemProperty("IconName");
    ASSERT_TRUE(name) << name.error();
    EXPECT_STREQ(g_variant_get_string(name->get(), nullptr), trayIconName(step.level));
    const DrawnIcon icon = readIcon(*host);
    ASSERT_EQ(icon.error, "") << what;
    ASSERT_EQ(icon.sizes, (std::vector<int>{16, 22, 32, 48})) << what;
    for (std::size_t i = 0; i < icon.sizes.size(); ++i) {
      const std::string at = what + " at " + std::to_string(icon.sizes[i]);
      EXPECT_EQ(icon.at(i, 3, 8), 1) << at << ": the speaker";
      EXPECT_EQ(icon.at(i, 8, 1.5), 0) << at << ": the tile";
      // The waves are a unit wide: whole pixels from 32 up.
      if (icon.sizes[i] < 32) continue;
      EXPECT_EQ(icon.at(i, 9.3, 8.3), step.wave1) << at << ": the first wave";
      EXPECT_EQ(icon.at(i, 13.2, 8.3), step.wave3) << at << ": the third wave";
      // The second wave crosses the cross's middle; off the axis it shows alone.
      EXPECT_EQ(icon.at(i, 10.9, 5.75), step.wave2) << at << ": the second wave";
      EXPECT_EQ(icon.at(i, 11.4, 8.1), step.cross) << at << ": the cross";
    }
  }
}

TEST_F(TrayItemTest, IntrospectionLeavesActivateOutYetActivateIsAnswered) {
  makeItem();
  auto xml = host->introspect("/StatusNotifierItem");
  ASSERT_TRUE(xml) << xml.error();
  // What GNOME Shell's AppIndicator extension looks for.
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml->c_str(), &error);
  ASSERT_NE(node, nullptr) << error->message;
  GDBusInterfaceInfo* sni = g_dbus_node_info_lookup_interface(node, "org.kde.StatusNotifierItem");
  ASSERT_NE(sni, nullptr);
  EXPECT_EQ(g_dbus_interface_info_lookup_method(sni, "Activate"), nullptr);
  EXPECT_NE(g_dbus_interface_info_lookup_method(sni, "Scroll"), nullptr);
  EXPECT_NE(g_dbus_interface_info_lookup_method(sni, "SecondaryActivate"), nullptr);
  EXPECT_NE(g_dbus_interface_info_lookup_property(sni, "ItemIsMenu"), nullptr);
  EXPECT_NE(g_dbus_node_info_lookup_interface(node, "org.freedesktop.DBus.Properties"), nullptr);
  g_dbus_node_info_unref(node);

  bool replied = false;
  delegate.onDelivery = expectReplyFirst("Activate", &replied);
  ASSERT_TRUE(host->activate(10, 20));
  ASSERT_TRUE(host->waitFor([&] { return delegate.activations == 1; }));
  EXPECT_TRUE(replied) << "Activate reached the delegate before the host had its answer";
}

TEST_F(TrayItemTest, ScrollAndActivateReachTheDelegateLaterInOrder) {
  makeItem();
  bool replied = false;
  delegate.onDelivery = expectReplyFirst("Scroll", &replied);
  ASSERT_TRUE(host->scroll(120, "vertical"));
  ASSERT_TRUE(host->waitFor([&] { return delegate.scrolls.size() == 1; }));
  EXPECT_TRUE(replied) << "Scroll reached the delegate before the host had its answer";
  delegate.onDelivery = nullptr;

  ASSERT_TRUE(host->scroll(-1, "VERTICAL"));
  ASSERT_TRUE(host->scroll(7, "Horizontal"));
  ASSERT_TRUE(host->scroll(-240, "vertical"));
  ASSERT_TRUE(host->activate());
  // Neither has a meaning for this item; both are answered.
  ASSERT_TRUE(host->contextMenu(1, 2));
  ASSERT_TRUE(host->secondaryActivate(1, 2));
  ASSERT_TRUE(host->waitFor([&] { return delegate.deliveries() == 5; }));
  host->pump(100ms);
  const std::string self = ownProcessName();
  const std::vector<Scroll> expected{
      {120, true, self}, {-1, true, self}, {7, false, self}, {-240, true, self}};
  EXPECT_EQ(delegate.scrolls, expected);
  EXPECT_EQ(delegate.activations, 1);
  EXPECT_TRUE(delegate.chosen.empty());
  EXPECT_EQ(delegate.opens, 0);
}

TEST_F(TrayItemTest, ScrollCarriesTheNameOfTheProcessThatSentIt) {
  makeItem();
  const std::string names[] = {"plasmashell", "gnome-shell", "waybar", "panel-12-systra"};
  std::vector<std::unique_ptr<test::TrayCaller>> callers;
  std::vector<Scroll> expected;
  for (const std::string& name : names) {
    auto caller = host->callerNamed(name);
    ASSERT_TRUE(caller) << caller.error();
    ASSERT_TRUE((*caller)->scroll(-1, "vertical"));
    expected.push_back({-1, true, name});
    callers.push_back(std::move(*caller));
  }
  // The extremes arrive as sent; reading them is the controller's business.
  ASSERT_TRUE(callers[0]->scroll(INT_MIN, "vertical"));
  ASSERT_TRUE(callers[0]->scroll(INT_MAX, "horizontal"));
  expected.push_back({INT_MIN, true, "plasmashell"});
  expected.push_back({INT_MAX, false, "plasmashell"});
  // A host is known by its connection: one that renames itself stays itself.
  ASSERT_TRUE(callers[2]->rename("someone-else"));
  ASSERT_TRUE(callers[2]->scroll(2, "vertical"));
  expected.push_back({2, true, "waybar"});
  ASSERT_TRUE(host->waitFor([&] { return delegate.scrolls.size() == expected.size(); }));
  EXPECT_EQ(delegate.scrolls, expected);

  // A delivery that waits for its sender's name holds back the ones after it.
  delegate.order.clear();
  auto fresh = host->callerNamed("budgie-panel");
  ASSERT_TRUE(fresh) << fresh.error();
  ASSERT_TRUE((*fresh)->scroll(1, "vertical"));
  ASSERT_TRUE(host->activate());
  ASSERT_TRUE(host->waitFor([&] { return delegate.order.size() == 2; }));
  EXPECT_EQ(delegate.order, (std::vector<std::string>{"scrolled", "activated"}));
  EXPECT_EQ(delegate.scrolls.back(), (Scroll{1, true, "budgie-panel"}));
}

// ---- the layout ----------------------------------------------------------

TEST_F(TrayItemTest, LayoutCarriesLabelsTogglesShortcutsSubmenusAndSeparators) {
  makeItem();
  ASSERT_TRUE(item->setMenu(sampleMenu()));
  const test::Layout full = layout();
  EXPECT_GT(full.revision, 0u);
  EXPECT_EQ(full.root.id, 0);
  EXPECT_EQ(full.root.text("children-display"), "submenu");
  ASSERT_EQ(full.root.children.size(), 5u);

  const MenuNode& open = full.root.children[0];
  EXPECT_EQ(open.label(), "打开音量浮窗");
  for (const char* absent : {"toggle-type", "toggle-state", "shortcut", "children-display", "type",
                             "enabled", "visible"})
    EXPECT_FALSE(open.has(absent)) << absent;

  const MenuNode& scenes = full.root.children[1];
  EXPECT_EQ(scenes.label(), "场景");
  EXPECT_EQ(scenes.text("children-display"), "submenu");
  ASSERT_EQ(scenes.children.size(), 4u);
  EXPECT_EQ(scenes.children[0].label(), "Room");
  EXPECT_EQ(scenes.children[0].text("toggle-type"), "checkmark");
  EXPECT_EQ(scenes.children[0].number("toggle-state"), 1);
  // A title's underscore is doubled, or hosts take it for a mnemonic.
  EXPECT_EQ(scenes.children[1].label(), "my__village");
  EXPECT_EQ(scenes.children[1].number("toggle-state"), 0);
  EXPECT_EQ(scenes.children[2].text("type"), "separator");
  EXPECT_FALSE(scenes.children[2].has("label"));
  EXPECT_EQ(scenes.children[3].label(), "导入 HTML 场景…");

  const MenuNode& permission = full.root.children[2];
  EXPECT_EQ(permission.text("toggle-type"), "checkmark");
  EXPECT_EQ(permission.number("toggle-state"), 0);
  EXPECT_EQ(full.root.children[3].text("type"), "separator");
  const MenuNode& quit = full.root.children[4];
  EXPECT_EQ(quit.label(), "退出柯什音量");
  EXPECT_EQ(quit.properties.at("shortcut"), MenuValue(test::Chords{{"Control", "q"}}));

  // Every id is distinct.
  std::vector<std::int32_t> ids;
  std::function<void(const MenuNode&)> collect = [&](const MenuNode& n) {
    ids.push_back(n.id);
    for (const auto& c : n.children) collect(c);
  };
  collect(full.root);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST_F(TrayItemTest, LayoutHonoursDepthNamesAndUnknownIds) {
  makeItem();
  ASSERT_TRUE(item->setMenu(sampleMenu()));
  const std::int32_t scenesId = idOf("场景");

  const struct {
    std::int32_t parent;
    std::int32_t depth;
    std::size_t rootChildren;
    std::size_t firstGrandchildren;  // of the first child that is a submenu
  } cases[] = {{0, -1, 5, 4}, {0, 0, 0, 0}, {0, 1, 5, 0}, {0, 2, 5, 4}, {scenesId, -1, 4, 0}};
  for (const auto& c : cases) {
    const test::Layout l = layout(c.parent, c.depth);
    EXPECT_EQ(l.root.id, c.parent);
    EXPECT_EQ(l.root.children.size(), c.rootChildren) << c.parent << " depth " << c.depth;
    std::size_t grandchildren = 0;
    for (const auto& child : l.root.children)
      if (child.has("children-display")) grandchildren = child.children.size();
    EXPECT_EQ(grandchildren, c.firstGrandchildren) << c.parent << " depth " << c.depth;
  }

  // GNOME Shell reads the tree with these two names only.
  const test::Layout typed = layout(0, -1, {"type", "children-display"});
  ASSERT_EQ(typed.root.children.size(), 5u);
  EXPECT_TRUE(typed.root.children[0].properties.empty());
  EXPECT_EQ(typed.root.children[1].properties,
            (test::MenuProperties{{"children-display", std::string("submenu")}}));
  EXPECT_EQ(typed.root.children[3].properties,
            (test::MenuProperties{{"type", std::string("separator")}}));

  // Ids the item does not know: no errors, just nothing.
  const test::Layout unknown = layout(9999);
  EXPECT_EQ(unknown.root.id, 9999);
  EXPECT_TRUE(unknown.root.properties.empty());
  EXPECT_TRUE(unknown.root.children.empty());

  const std::int32_t openId = idOf("打开音量浮窗"), quitId = idOf("退出柯什音量");
  auto group = host->getGroupProperties({openId, 9999, quitId});
  ASSERT_TRUE(group) << group.error();
  ASSERT_EQ(group->size(), 2u);
  EXPECT_EQ((*group)[0].first, openId);
  EXPECT_EQ((*group)[1].first, quitId);
  EXPECT_EQ((*group)[1].second.count("shortcut"), 1u);
  // Every property an entry has is one the item reads in a host's list of
  // names: asking for each by name gives what asking for all gives.
  auto all = host->getGroupProperties({});
  auto byName =
      host->getGroupProperties({}, std::vector<std::string>(std::begin(tray::kMenuPropertyNames),
                                                            std::end(tray::kMenuPropertyNames)));
  ASSERT_TRUE(all && byName);
  EXPECT_EQ(*byName, *all);
  auto labels = host->getGroupProperties({quitId}, {"label"});
  ASSERT_TRUE(labels);
  ASSERT_EQ(labels->size(), 1u);
  EXPECT_EQ((*labels)[0].second, (test::MenuProperties{{"label", std::string("退出柯什音量")}}));

  const struct {
    std::int32_t id;
    const char* name;
    MenuValue value;
  } properties[] = {
      {openId, "label", std::string("打开音量浮窗")},
      {openId, "enabled", true},
      {openId, "visible", true},
      {openId, "no-such-property", std::string("")},
      {9999, "label", std::string("")},
  };
  for (const auto& p : properties) {
    auto value = host->getProperty(p.id, p.name);
    ASSERT_TRUE(value) << p.name << ": " << value.error();
    EXPECT_EQ(*value, p.value) << p.id << " " << p.name;
  }
}

TEST_F(TrayItemTest, IdsStayWithTheirKeys) {
  makeItem();
  const auto idsOf = [&](std::vector<std::string> labels) {
    std::map<std::string, std::int32_t> ids;
    for (const auto& l : labels) ids[l] = idOf(l);
    return ids;
  };
  ASSERT_TRUE(item->setMenu({action("a", "A"), action("b", "B"), action("c", "C")}));
  const auto first = idsOf({"A", "B", "C"});
  const std::int32_t highest = std::max({first.at("A"), first.at("B"), first.at("C")});

  // Reordered, relabelled, one gone and one new.
  ASSERT_TRUE(item->setMenu({action("c", "C2"), action("a", "A"), action("d", "D")}));
  auto second = idsOf({"C2", "A", "D"});
  EXPECT_EQ(second.at("C2"), first.at("C"));
  EXPECT_EQ(second.at("A"), first.at("A"));
  EXPECT_GT(second.at("D"), highest) << "a new key takes a new id, never a freed one";

  // A key that comes back has its old id; the key moved into a submenu too.
  ASSERT_TRUE(item->setMenu({submenu("s", "S", {action("b", "B"), action("d", "D")})}));
  auto third = idsOf({"S", "B", "D"});
  EXPECT_EQ(third.at("B"), first.at("B"));
  EXPECT_EQ(third.at("D"), second.at("D"));

  // An entry that turns into a submenu is a new item to the host (Qt hosts fix
  // an item's kind when they create it); back as it was, it has its old id.
  const std::int32_t plainS = [&] {
    EXPECT_TRUE(item->setMenu({action("s", "S")}));
    return idOf("S");
  }();
  EXPECT_NE(plainS, third.at("S"));
  ASSERT_TRUE(item->setMenu({submenu("s", "S", {action("b", "B")})}));
  EXPECT_EQ(idOf("S"), third.at("S"));
}

// ---- changes -------------------------------------------------------------

TEST_F(TrayItemTest, ChangedEntriesComeAsPropertyUpdatesAndNewOnesAsLayoutUpdates) {
  makeItem();
  MenuEntry quit = action("quit", "退出");
  quit.shortcut = {{"Control", "q"}};
  const std::vector<MenuEntry> base{action("open", "打开"), check("keys", "键", false), quit};
  ASSERT_TRUE(item->setMenu(base));
  const std::int32_t openId = idOf("打开"), keysId = idOf("键"), quitId = idOf("退出");

  const auto changed = [&](auto change) {
    std::vector<MenuEntry> m = base;
    change(m);
    return m;
  };
  const struct {
    const char* what;
    std::vector<MenuEntry> menu;
    std::vector<std::pair<std::int32_t, test::MenuProperties>> updated;
    std::vector<std::pair<std::int32_t, std::vector<std::string>>> removed;
  } cases[] = {
      {"label",
       changed([](auto& m) { m[0].label = "打开浮窗"; }),
       {{openId,
         {{"accessible-desc", std::string("打开浮窗")}, {"label", std::string("打开浮窗")}}}},
       {}},
      {"tick",
       changed([](auto& m) { m[1].checked = true; }),
       {{keysId, {{"toggle-state", std::int32_t{1}}}}},
       {}},
      {"label and tick",
       changed([](auto& m) {
         m[0].label = "开";
         m[1].checked = true;
       }),
       {{openId, {{"accessible-desc", std::string("开")}, {"label", std::string("开")}}},
        {keysId, {{"toggle-state", std::int32_t{1}}}}},
       {}},
      {"shortcut dropped",
       changed([](auto& m) { m[2].shortcut.clear(); }),
       {},
       {{quitId, {"shortcut"}}}},
      {"check mark dropped",
       changed([](auto& m) { m[1].checkable = false; }),
       {},
       {{keysId, {"toggle-state", "toggle-type"}}}},
      {"check mark added",
       changed([](auto& m) { m[0].checkable = true; }),
       {{openId, {{"toggle-state", std::int32_t{0}}, {"toggle-type", std::string("checkmark")}}}},
       {}},
  };
  for (const auto& c : cases) {
    host->clearRecords();
    EXPECT_TRUE(item->setMenu(c.menu)) << c.what;
    ASSERT_TRUE(host->waitFor([&] { return !host->propertyUpdates().empty(); })) << c.what;
    host->pump(50ms);
    ASSERT_EQ(host->propertyUpdates().size(), 1u) << c.what;
    EXPECT_EQ(host->propertyUpdates()[0].updated, c.updated) << c.what;
    EXPECT_EQ(host->propertyUpdates()[0].removed, c.removed) << c.what;
    EXPECT_TRUE(host->layoutUpdates().empty()) << c.what << ": the layout did not change";
    // Back to the base menu for the next case.
    ASSERT_TRUE(item->setMenu(base)) << c.what;
    ASSERT_TRUE(host->waitFor([&] { return host->propertyUpdates().size() == 2; })) << c.what;
  }

  // The same menu again changes nothing and says nothing; so does a change the
  // host does not show, though a click then hands back the new entry.
  host->pump(50ms);
  host->clearRecords();
  EXPECT_FALSE(item->setMenu(base));
  std::vector<MenuEntry> withValue = base;
  withValue[0].value = "hidden";
  EXPECT_FALSE(item->setMenu(withValue));
  host->pump(150ms);
  EXPECT_TRUE(host->propertyUpdates().empty());
  EXPECT_TRUE(host->layoutUpdates().empty());
  ASSERT_TRUE(host->event(openId, "clicked"));
  ASSERT_TRUE(host->waitFor([&] { return delegate.chosen.size() == 1; }));
  EXPECT_EQ(delegate.chosen[0].value, std::optional<std::string>("hidden"));

  // A new entry: the parent's layout changed, at a new revision; a label
  // change alongside still comes as a property update.
  host->clearRecords();
  const std::uint32_t before = layout().revision;
  std::vector<MenuEntry> grown = base;
  grown[0].label = "打开!";
  grown.insert(grown.begin() + 1, action("new", "新"));
  EXPECT_TRUE(item->setMenu(grown));
  ASSERT_TRUE(host->waitFor([&] { return !host->layoutUpdates().empty(); }));
  host->pump(50ms);
  ASSERT_EQ(host->layoutUpdates().size(), 1u);
  EXPECT_EQ(host->layoutUpdates()[0].parent, 0);
  EXPECT_GT(host->layoutUpdates()[0].revision, before);
  EXPECT_EQ(layout().revision, host->layoutUpdates()[0].revision);
  ASSERT_EQ(host->propertyUpdates().size(), 1u);
  EXPECT_EQ(
      host->propertyUpdates()[0].updated,
      (std::vector<std::pair<std::int32_t, test::MenuProperties>>{
          {openId, {{"accessible-desc", std::string("打开!")}, {"label", std::string("打开!")}}}}));
  EXPECT_EQ(layout().root.children.at(1).label(), "新");
}

// Screen readers on libdbusmenu-gtk hosts read accessible-desc once the entry
// exists; it must say what the label shows, before and after the label
// changes, in every form a host reads it.
TEST_F(TrayItemTest, EveryLabelComesWithAnAccessibleDescriptionThatFollowsIt) {
  makeItem();
  ASSERT_TRUE(item->setMenu(sampleMenu()));
  const test::Layout full = layout();
  std::function<void(const MenuNode&)> verify = [&](const MenuNode& n) {
    if (n.id != 0 && n.text("type") != "separator") {
      // The label without its mnemonic escapes: "my__village" reads "my_village".
      std::string shown;
      const std::string label = n.label();
      for (std::size_t i = 0; i < label.size(); ++i) {
        shown += label[i];
        if (label[i] == '_' && i + 1 < label.size() && label[i + 1] == '_') ++i;
      }
      EXPECT_EQ(n.text("accessible-desc"), shown) << n.id;
    } else {
      EXPECT_FALSE(n.has("accessible-desc")) << n.id;
    }
    for (const auto& c : n.children) verify(c);
  };
  verify(full.root);
  EXPECT_EQ(full.root.findLabel("my__village")->text("accessible-desc"), "my_village");

  // The keys entry as the program changes it once it holds the keys: the
  // description comes in the same update as the label and the tick.
  const std::int32_t keysId = idOf("启用键盘音量键…");
  host->clearRecords();
  std::vector<MenuEntry> taken = sampleMenu();
  taken[2] = check("permission", "键盘音量键已接管", true);
  ASSERT_TRUE(item->setMenu(taken));
  ASSERT_TRUE(host->waitFor([&] { return !host->propertyUpdates().empty(); }));
  EXPECT_EQ(host->propertyUpdates()[0].updated,
            (std::vector<std::pair<std::int32_t, test::MenuProperties>>{
                {keysId,
                 {{"accessible-desc", std::string("键盘音量键已接管")},
                  {"label", std::string("键盘音量键已接管")},
                  {"toggle-state", std::int32_t{1}}}}}));
  auto read = host->getProperty(keysId, "accessible-desc");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, MenuValue(std::string("键盘音量键已接管")));
  auto group = host->getGroupProperties({keysId}, {"accessible-desc"});
  ASSERT_TRUE(group) << group.error();
  EXPECT_EQ(*group, (std::vector<std::pair<std::int32_t, test::MenuProperties>>{
                        {keysId, {{"accessible-desc", std::string("键盘音量键已接管")}}}}));
}

TEST_F(TrayItemTest, AChangeInsideASubmenuNamesThatSubmenu) {
  makeItem();
  ASSERT_TRUE(item->setMenu(sampleMenu()));
  const std::int32_t scenesId = idOf("场景");
  host->clearRecords();
  std::vector<MenuEntry> more = sampleMenu();
  more[1].children.insert(more[1].children.begin() + 2, scene("beach", "Beach", false));
  ASSERT_TRUE(item->setMenu(more));
  ASSERT_TRUE(host->waitFor([&] { return !host->layoutUpdates().empty(); }));
  host->pump(50ms);
  ASSERT_EQ(host->layoutUpdates().size(), 1u);
  EXPECT_EQ(host->layoutUpdates()[0].parent, scenesId);
  // Read back as a dbusmenu-qt host does: that entry, one level deep.
  const test::Layout level = layout(scenesId, 1);
  ASSERT_EQ(level.root.children.size(), 5u);
  EXPECT_EQ(level.root.children[2].label(), "Beach");
}

// ---- openings ------------------------------------------------------------

TEST_F(TrayItemTest, AboutToShowRefreshesAndAnswersWhetherTheMenuChanged) {
  makeItem();
  ASSERT_TRUE(item->setMenu(sampleMenu()));
  const std::int32_t roomId = idOf("Room"), villageId = idOf("my__village");
  const std::int32_t scenesId = idOf("场景");
  host->clearRecords();

  // The refresh moves the tick and adds a scene.
  std::vector<MenuEntry> next = sampleMenu(true);
  next[1].children.insert(next[1].children.begin() + 2, scene("beach", "Beach", false));
  delegate.nextMenu = next;
  auto needUpdate = host->aboutToShow(0);
  ASSERT_TRUE(needUpdate) << needUpdate.error();
  EXPECT_TRUE(*needUpdate);
  EXPECT_EQ(delegate.opens, 1);
  ASSERT_TRUE(host->waitFor(
      [&] { return !host->layoutUpdates().empty() && !host->propertyUpdates().empty(); }));
  host->pump(50ms);

  // Hosts that cache the menu see the change in the signals, which follow
  // the answer.
  const auto traffic = host->traffic();
  const long reply = indexOf(traffic, "reply:AboutToShow");
  ASSERT_GE(reply, 0);
  EXPECT_GT(indexOf(traffic, "signal:ItemsPropertiesUpdated"), reply);
  EXPECT_GT(indexOf(traffic, "signal:LayoutUpdated"), reply);
  ASSERT_EQ(host->propertyUpdates().size(), 1u);
  EXPECT_EQ(host->propertyUpdates()[0].updated,
            (std::vector<std::pair<std::int32_t, test::MenuProperties>>{
                {roomId, {{"toggle-state", std::int32_t{0}}}},
                {villageId, {{"toggle-state", std::int32_t{1}}}}}));
  ASSERT_EQ(host->layoutUpdates().size(), 1u);
  EXPECT_EQ(host->layoutUpdates()[0].parent, scenesId);
  // Hosts that act on the answer read the layout now.
  const test::Layout after = layout();
  EXPECT_EQ(after.revision, host->layoutUpdates()[0].revision);
  EXPECT_NE(after.root.findLabel("Beach"), nullptr);

  // Nothing changed at the next opening.
  host->clearRecords();
  pastTheRefreshGap();
  needUpdate = host->aboutToShow(0);
  ASSERT_TRUE(needUpdate);
  EXPECT_FALSE(*needUpdate);
  EXPECT_EQ(delegate.opens, 2);
  // A submenu's opening and an unknown id refresh too, and fail nothing.
  pastTheRefreshGap();
  needUpdate = host->aboutToShow(scenesId);
  ASSERT_TRUE(needUpdate);
  EXPECT_FALSE(*needUpdate);
  pastTheRefreshGap();
  needUpdate = host->aboutToShow(9999);
  ASSERT_TRUE(needUpdate);
  EXPECT_EQ(delegate.opens, 4);
  host->pump(100ms);
  EXPECT_TRUE(host->layoutUpdates().empty());
  EXPECT_TRUE(host->propertyUpdates().empty());
}

TEST_F(TrayItemTest, AboutToShowGroupAndTheOpenedEventRefreshToo) {
  makeItem();
  ASSERT_TRUE(item->setMenu(sampleMenu()));
  const std::int32_t scenesId = idOf("场景");

  delegate.nextMenu = sampleMenu(true);
  auto group = host->aboutToShowGroup({0, scenesId, 9999});
  ASSERT_TRUE(group) << group.error();
  EXPECT_EQ(delegate.opens, 1);
  EXPECT_EQ(group->updatesNeeded, (std::vector<std::int32_t>{0, scenesId}));
  EXPECT_TRUE(group->idErrors.empty());
  pastTheRefreshGap();
  group = host->aboutToShowGroup({0, scenesId});
  ASSERT_TRUE(group);
  EXPECT_TRUE(group->updatesNeeded.empty());
  EXPECT_TRUE(group->idErrors.empty());
  EXPECT_EQ(delegate.opens, 2);

  // Budgie's only sign of an opening.
  host->clearRecords();
  delegate.nextMenu = sampleMenu(false);
  pastTheRefreshGap();
  ASSERT_TRUE(host->event(0, "opened"));
  EXPECT_EQ(delegate.opens, 3);
  ASSERT_TRUE(host->waitFor([&] { return !host->propertyUpdates().empty(); }));
  const auto traffic = host->traffic();
  EXPECT_GT(indexOf(traffic, "signal:ItemsPropertiesUpdated"), indexOf(traffic, "reply:Event"));
  // A closing is no opening.
  ASSERT_TRUE(host->event(0, "closed"));
  EXPECT_EQ(delegate.opens, 3);
}

// Openings in a burst, of every kind a host sends, share the refresh that
// came first: the owner is asked at most once per gap, and the others are
// answered from the menu as it stands.
TEST_F(TrayItemTest, ABurstOfOpeningsSharesOneRefresh) {
  makeItem();
  ASSERT_TRUE(item->setMenu(sampleMenu()));
  const std::int32_t scenesId = idOf("场景");
  pastTheRefreshGap();
  delegate.nextMenu = sampleMenu(true);

  const auto start = std::chrono::steady_clock::now();
  std::vector<bool> changed;
  for (int i = 0; i < 150; ++i) {
    if (i % 3 == 0) {
      auto answer = host->aboutToShow(0);
      ASSERT_TRUE(answer) << answer.error();
      changed.push_back(*answer);
    } else if (i % 3 == 1) {
      auto answer = host->aboutToShowGroup({0, scenesId});
      ASSERT_TRUE(answer) << answer.error();
      changed.push_back(!answer->updatesNeeded.empty());
    } else {
      ASSERT_TRUE(host->event(0, "opened"));
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(changed.empty());
  EXPECT_TRUE(changed.front()) << "the first opening refreshes and says so";
  EXPECT_EQ(std::count(changed.begin(), changed.end(), true), 1);
  EXPECT_GE(delegate.opens, 1);
  EXPECT_LE(delegate.opens, 1 + took / tray::DBusMenuExport::kRefreshGap)
      << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The change went out as signals too, for hosts that keep a copy.
  ASSERT_TRUE(host->waitFor([&] { return !host->propertyUpdates().empty(); }));

  // Once the gap has passed, an opening refreshes again.
  const int opens = delegate.opens;
  pastTheRefreshGap();
  ASSERT_TRUE(host->aboutToShow(scenesId));
  EXPECT_EQ(delegate.opens, opens + 1);
}

// Calls as large as the bus carries cost work bounded by the menu: each id is
// answered once, property names the item never sends cost nothing per entry,
// and a group of clicks queues a bounded number of choices.
TEST_F(TrayItemTest, HugeCallsAreAnsweredWithWorkBoundedByTheMenu) {
  makeItem();
  ASSERT_TRUE(item->setMenu(sampleMenu()));
  const std::int32_t roomId = idOf("Room"), scenesId = idOf("场景");
  std::vector<std::int32_t> ids(100000, roomId);
  ids.push_back(9999);
  ids.push_back(scenesId);
  std::vector<std::string> names;
  for (int i = 0; i < 100000; ++i) names.push_back("x-" + std::to_string(i));
  names.push_back("label");
  const std::vector<std::pair<std::int32_t, std::string>> clicks(20000, {roomId, "clicked"});
  const auto start = std::chrono::steady_clock::now();

  auto properties = host->getGroupProperties(ids, names);
  ASSERT_TRUE(properties) << properties.error();
  EXPECT_EQ(*properties, (std::vector<std::pair<std::int32_t, test::MenuProperties>>{
                             {roomId, {{"label", std::string("Room")}}},
                             {scenesId, {{"label", std::string("场景")}}}}));

  auto labelsOnly = host->getLayout(0, 100000, names);
  ASSERT_TRUE(labelsOnly) << labelsOnly.error();
  const MenuNode* room = labelsOnly->root.findLabel("Room");
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->properties, (test::MenuProperties{{"label", std::string("Room")}}));

  delegate.nextMenu = sampleMenu(true);
  auto group = host->aboutToShowGroup(ids);
  ASSERT_TRUE(group) << group.error();
  EXPECT_EQ(group->updatesNeeded, (std::vector<std::int32_t>{roomId, scenesId}));

  auto errors = host->eventGroup(clicks);
  ASSERT_TRUE(errors) << errors.error();
  EXPECT_TRUE(errors->empty());
  ASSERT_TRUE(host->waitFor([&] { return !delegate.chosen.empty(); }));
  host->pump(300ms);
  EXPECT_LT(delegate.chosen.size(), 100u) << "the clicks wait in a bounded queue";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "not hung";

  // The item answers as before.
  pastTheRefreshGap();
  auto again = host->aboutToShow(0);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
}

// ---- choosing ------------------------------------------------------------

TEST_F(TrayItemTest, AClickHandsTheEntryToTheDelegateAfterTheAnswer) {
  makeItem();
  ASSERT_TRUE(item->setMenu(sampleMenu()));
  const std::int32_t villageId = idOf("my__village");

  bool replied = false;
  delegate.onDelivery = expectReplyFirst("Event", &replied);
  ASSERT_TRUE(host->event(villageId, "clicked", 1234));
  ASSERT_TRUE(host->waitFor([&] { return delegate.chosen.size() == 1; }));
  EXPECT_TRUE(replied) << "the click reached the delegate before the host had its answer";
  delegate.onDelivery = nullptr;
  const MenuEntry expected = scene("village", "my_village", false);
  EXPECT_EQ(delegate.chosen[0], expected);

  // Separators, submenus, unknown ids and other events choose nothing, and
  // none is an error.
  const std::int32_t targets[] = {idOf("场景"), layout().root.children[3].id, 0, 9999, -5};
  for (std::int32_t id : targets) ASSERT_TRUE(host->event(id, "clicked")) << id;
  for (const char* other : {"hovered", "closed", ""})
    ASSERT_TRUE(host->event(villageId, other)) << other;
  host->pump(150ms);
  EXPECT_EQ(delegate.chosen.size(), 1u);

  auto errors = host->eventGroup({{villageId, "clicked"}, {9999, "clicked"}, {-1, "hovered"}});
  ASSERT_TRUE(errors) << errors.error();
  EXPECT_EQ(*errors, (std::vector<std::int32_t>{9999, -1}));
  errors = host->eventGroup({{idOf("Room"), "clicked"}});
  ASSERT_TRUE(errors);
  EXPECT_TRUE(errors->empty());
  ASSERT_TRUE(host->waitFor([&] { return delegate.chosen.size() == 3; }));
  EXPECT_EQ(delegate.chosen[1].key, "scene:village");
  EXPECT_EQ(delegate.chosen[2].key, "scene:room");

  // No call the host made was answered with an error.
  for (const auto& line : host->traffic()) EXPECT_NE(line.rfind("error:", 0), 0u) << line;
}

TEST_F(TrayItemTest, DeliveriesStillQueuedDieWithTheItem) {
  makeItem();
  ASSERT_TRUE(item->setMenu(sampleMenu()));
  const std::int32_t roomId = idOf("Room"), villageId = idOf("my__village");
  // The first choice ends the item (as "quit" would end the program's); the
  // second, queued by the same call, must not reach the delegate.
  delegate.onDelivery = [this] {
    delegate.item = nullptr;
    item.reset();
  };
  auto errors = host->eventGroup({{roomId, "clicked"}, {villageId, "clicked"}});
  ASSERT_TRUE(errors) << errors.error();
  ASSERT_TRUE(host->waitFor([&] { return !delegate.chosen.empty(); }));
  host->pump(200ms);
  EXPECT_EQ(delegate.chosen.size(), 1u);
  EXPECT_EQ(item, nullptr);
}

// ---- where no host is ----------------------------------------------------

// Runs tray_item_child in `mode` with `environment` changes; its exit status
// and what it wrote to stderr.
std::pair<int, std::string> runChild(const char* mode,
                                     const std::vector<std::pair<const char*, const char*>>& env) {
  gchar** environment = g_get_environ();
  for (const auto& [name, value] : env)
    environment = g_environ_setenv(environment, name, value, TRUE);
  const std::string program = std::string(KESH_BUILD_DIR) + "/tests-bin/tray_item_child";
  gchar* argv[] = {const_cast<gchar*>(program.c_str()), const_cast<gchar*>(mode), nullptr};
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const gboolean ran = g_spawn_sync(nullptr, argv, environment, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                                    nullptr, nullptr, &err, &status, &error);
  g_strfreev(environment);
  if (!ran) {
    std::string message = error->message;
    g_error_free(error);
    return {-1, message};
  }
  std::string text = err ? err : "";
  g_free(err);
  return {g_spawn_check_wait_status(status, nullptr) ? 0 : status, text};
}

TEST(TrayItemAlone, RunsQuietlyWithoutAWatcherAndWithoutABus) {
  const struct {
    const char* mode;
    std::vector<std::pair<const char*, const char*>> env;
  } cases[] = {
      // The headless session's bus, with no tray host on it.
      {"no-watcher", {}},
      // No bus at all, and GTK never initialised.
      {"no-bus", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kesh-no-bus"}}},
  };
  for (const auto& c : cases) {
    const auto [status, stderrText] = runChild(c.mode, c.env);
    EXPECT_EQ(status, 0) << c.mode << ": " << stderrText;
    EXPECT_EQ(stderrText, "") << c.mode;
  }
}

}  // namespace
}  // namespace kesh
