// The real GTK welcome window in a headless X session with a window manager:
// found by its title on the X server, its widgets read back from the widget
// tree, clicked and typed at with XTest from a second X connection, closed
// through the window manager.
// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "welcome/gtk_welcome_window.h"
#include "welcome/welcome_view.h"

namespace kesh {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTitle = "柯什音量 · 设置与使用";

bool pumpUntil(const std::function<bool()>& done, double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}
void pumpFor(double seconds) {
  pumpUntil([] { return false; }, seconds);
}

// A second X client: finds windows by title and types and clicks like a user.
class XClient {
 public:
  XClient() : dpy_(XOpenDisplay(nullptr), &XCloseDisplay) {}
  Display* dpy() const { return dpy_.get(); }

  std::string netWmName(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(dpy(), w, atom("_NET_WM_NAME"), 0, 1024, False, atom("UTF8_STRING"),
                           &type, &format, &count, &after, &data) == Success &&
        data) {
      if (format == 8) name.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    return name;
  }

  // The client window titled `title`, searched from the root through the
  // window manager's frames.
  std::optional<Window> findByTitle(const std::string& title) {
    return search(DefaultRootWindow(dpy()), title);
  }

  bool viewable(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy(), w, &a) && a.map_state == IsViewable;
  }
  // Size and the position of the window's centre on the screen.
  void geometry(Window w, int* width, int* height, int* centreX, int* centreY) {
    XWindowAttributes a;
    XGetWindowAttributes(dpy(), w, &a);
    Window child = 0;
    int x = 0;
    int y = 0;
    XTranslateCoordinates(dpy(), w, DefaultRootWindow(dpy()), 0, 0, &x, &y, &child);
    *width = a.width;
    *height = a.height;
    *centreX = x + a.width / 2;
    *centreY = y + a.height / 2;
  }

  void click(int x, int y) {
    XTestFakeMotionEvent(dpy(), -1, x, y, CurrentTime);
    XTestFakeButtonEvent(dpy(), 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy(), 1, False, CurrentTime);
    XFlush(dpy());
  }
  void key(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(dpy(), sym);
    XTestFakeKeyEvent(dpy(), code, True, CurrentTime);
    XTestFakeKeyEvent(dpy(), code, False, CurrentTime);
    XFlush(dpy());
  }
  // Asks the window manager to close `w`, as its close box does.
  void closeThroughWindowManager(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom("_NET_CLOSE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2;  // from a pager: the user's own request
    XSendEvent(dpy(), DefaultRootWindow(dpy()), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(dpy());
  }
  // Maps a titled window of this client (another program, to the window
  // manager), which then becomes the active window.
  Window mapOther(const std::string& title) {
    const Window w =
        XCreateSimpleWindow(dpy(), DefaultRootWindow(dpy()), 100, 100, 300, 200, 0, 0, 0xffffff);
    XChangeProperty(dpy(), w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XMapWindow(dpy(), w);
    XFlush(dpy());
    return w;
  }
  void destroy(Window w) {
    XDestroyWindow(dpy(), w);
    XFlush(dpy());
  }
  Window activeWindow() {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    Window active = 0;
    if (XGetWindowProperty(dpy(), DefaultRootWindow(dpy()), atom("_NET_ACTIVE_WINDOW"), 0, 1, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data) {
      if (count == 1) active = *reinterpret_cast<Window*>(data);
      XFree(data);
    }
    return active;
  }

  // Starts recording the window manager requests that clients send to the
  // root window (the requests reach every client listening there).
  void listenToRoot() {
    XSelectInput(dpy(), DefaultRootWindow(dpy()), SubstructureNotifyMask);
    XSync(dpy(), False);
  }
  // The timestamp of the last _NET_ACTIVE_WINDOW request for `w` received
  // since listenToRoot().
  std::optional<unsigned long> activationTime(Window w) {
    std::optional<unsigned long> time;
    while (XPending(dpy())) {
      XEvent e;
      XNextEvent(dpy(), &e);
      if (e.type == ClientMessage && e.xclient.window == w &&
          e.xclient.message_type == atom("_NET_ACTIVE_WINDOW"))
        time = static_cast<unsigned long>(e.xclient.data.l[1]);
    }
    return time;
  }
  // The window's _NET_WM_USER_TIME: on its user-time window when that has
  // one, else on the window itself.
  std::optional<unsigned long> userTime(Window w) {
    if (auto holder = cardinal(w, "_NET_WM_USER_TIME_WINDOW"))
      if (auto time = cardinal(static_cast<Window>(*holder), "_NET_WM_USER_TIME")) return time;
    return cardinal(w, "_NET_WM_USER_TIME");
  }

  // Whether the size hints pin the window to one size.
  bool sizeFixed(Window w) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(dpy(), w, &hints, &supplied)) return false;
    return (hints.flags & PMinSize) && (hints.flags & PMaxSize) &&
           hints.min_width == hints.max_width && hints.min_height == hints.max_height;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(dpy(), name, False); }

  std::optional<unsigned long> cardinal(Window w, const char* property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(dpy(), w, atom(property), 0, 1, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
      if (count == 1 && format == 32) value = *reinterpret_cast<unsigned long*>(data);
      XFree(data);
    }
    return value;
  }

  std::optional<Window> search(Window w, const std::string& title) {
    if (netWmName(w) == title) return w;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy(), w, &root, &parent, &children, &n)) return std::nullopt;
    std::unique_ptr<Window, int (*)(void*)> owned(children, &XFree);
    for (unsigned int i = 0; i < n; ++i)
      if (auto found = search(children[i], title)) return found;
    return std::nullopt;
  }

  std::unique_ptr<Display, decltype(&XCloseDisplay)> dpy_;
};

GtkWidget* findNamed(GtkWidget* root, const std::string& name) {
  if (gtk_widget_get_name(root) == name) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  struct Search {
    const std::string& name;
    GtkWidget* found = nullptr;
  } s{name};
  gtk_container_forall(
      GTK_CONTAINER(root),
      [](GtkWidget* child, gpointer data) {
        auto* s = static_cast<Search*>(data);
        if (!s->found) s->found = findNamed(child, s->name);
      },
      &s);
  return s.found;
}

struct Counts {
  int enableKeys = 0;
  int previewHud = 0;
  int toggleLogin = 0;
  int checkUpdates = 0;
  int quit = 0;
  int becameActive = 0;
  // The checkbox's mark as the toggleLogin callback saw it.
  std::optional<bool> tickDuringToggle;
};

class WelcomeGtk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  void SetUp() override { ASSERT_NE(x_.dpy(), nullptr); }
  void TearDown() override {
    window_.reset();
    pumpFor(0.1);
  }

  void create(bool withUpdates = true) {
    WelcomeCallbacks cb;
    cb.enableKeys = [this] { ++counts_.enableKeys; };
    cb.previewHud = [this] { ++counts_.previewHud; };
    cb.toggleLogin = [this] {
      ++counts_.toggleLogin;
      counts_.tickDuringToggle =
          gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget("loginButton")));
    };
    if (withUpdates) cb.checkUpdates = [this] { ++counts_.checkUpdates; };
    cb.quit = [this] { ++counts_.quit; };
    cb.becameActive = [this] { ++counts_.becameActive; };
    window_ = makeGtkWelcomeWindow(std::move(cb));

    toplevel_ = nullptr;
    int titled = 0;
    for (GList* l = gtk_window_list_toplevels(); l; l = g_list_delete_link(l, l)) {
      const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
      if (t && std::string(t) == kTitle) {
        toplevel_ = GTK_WIDGET(l->data);
        ++titled;
      }
    }
    ASSERT_EQ(titled, 1);
  }

  // Presents the window and waits until the X server shows it mapped and the
  // window manager has made it the active window.
  Window presentAndFind() {
    window_->present();
    std::optional<Window> xid;
    EXPECT_TRUE(pumpUntil(
        [&] {
          xid = x_.findByTitle(kTitle);
          return xid && x_.viewable(*xid) && gtk_window_is_active(GTK_WINDOW(toplevel_));
        },
        5))
        << "the window never appeared or never became active";
    return xid.value_or(0);
  }

  GtkWidget* widget(const std::string& name) {
    GtkWidget* w = findNamed(toplevel_, name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  std::string labelText(const std::string& name) {
    return gtk_label_get_text(GTK_LABEL(widget(name)));
  }
  std::string buttonText(const std::string& name) {
    return gtk_button_get_label(GTK_BUTTON(widget(name)));
  }
  bool sensitive(const std::string& name) { return gtk_widget_get_sensitive(widget(name)); }
  std::string defaultButton() {
    GtkWidget* d = gtk_window_get_default_widget(GTK_WINDOW(toplevel_));
    return d ? gtk_widget_get_name(d) : "";
  }

  void clickOn(const std::string& name) {
    GtkWidget* w = widget(name);
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    int wx = 0;
    int wy = 0;
    gtk_widget_translate_coordinates(w, toplevel_, a.width / 2, a.height / 2, &wx, &wy);
    int ox = 0;
    int oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(toplevel_), &ox, &oy);
    x_.click(ox + wx, oy + wy);
  }

  // What the widgets show, against what the state tables say they should.
  void expectShows(const WelcomeView& v) {
    EXPECT_EQ(labelText("titleLabel"), v.title);
    EXPECT_EQ(labelText("introLabel"), v.intro);
    EXPECT_EQ(buttonText("keysButton"), v.keysButton);
    EXPECT_EQ(sensitive("keysButton"), v.keysButtonSensitive);
    EXPECT_EQ(labelText("permissionLabel"), v.permission);
    EXPECT_EQ(buttonText("doneButton"), v.doneButton);
    EXPECT_EQ(defaultButton(),
              v.defaultButton == WelcomeDefault::keysButton ? "keysButton" : "doneButton");
    EXPECT_EQ(sensitive("previewButton"), v.previewSensitive);
    EXPECT_EQ(labelText("readyLabel"), v.readiness);
    EXPECT_EQ(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget("loginButton"))),
              v.loginTicked);
    EXPECT_EQ(labelText("loginLabel"), v.loginNote);
    EXPECT_EQ(labelText("stepOneDescription"), v.stepOneDescription);
  }

  XClient x_;
  Counts counts_;
  std::unique_ptr<WelcomeWindow> window_;
  GtkWidget* toplevel_ = nullptr;
};

TEST_F(WelcomeGtk, ShowsAsAFixedSizeCentredWindowFoundByItsTitle) {
  create();
  EXPECT_FALSE(window_->visible()) << "created hidden";
  const Window xid = presentAndFind();
  ASSERT_NE(xid, 0u);
  EXPECT_TRUE(window_->visible());
  EXPECT_EQ(xid, gdk_x11_window_get_xid(gtk_widget_get_window(toplevel_)));

  int width = 0, height = 0, cx = 0, cy = 0;
  x_.geometry(xid, &width, &height, &cx, &cy);
  EXPECT_EQ(width, 540);
  EXPECT_EQ(height, 478);
  EXPECT_TRUE(x_.sizeFixed(xid)) << "the window manager may resize it";
  // Centred on the 1280 x 800 screen; the title bar shifts it down a little.
  EXPECT_NEAR(cx, 640, 8);
  EXPECT_NEAR(cy, 400, 30);
  EXPECT_TRUE(pumpUntil([&] { return counts_.becameActive >= 1; }, 3));

  // The fixed texts, and the version.
  EXPECT_EQ(labelText("stepOneHeading"), "1. 让出键盘音量键");
  EXPECT_EQ(labelText("stepOneDescription"),
            "若桌面自带的音量快捷键占着音量键，请在键盘快捷键设置中停用它们。");
  EXPECT_EQ(labelText("stepTwoHeading"), "2. 试一下柯什音量");
  EXPECT_EQ(buttonText("loginButton"), "登录时自动启动");
  EXPECT_EQ(buttonText("updateButton"), "检查更新");
  EXPECT_EQ(buttonText("quitButton"), "退出应用");
  EXPECT_EQ(labelText("versionLabel"), "0.2.8");
  EXPECT_EQ(labelText("updateLabel"), "");
}

TEST_F(WelcomeGtk, WidgetsFollowEachStateAndTheCreatedStateBeforeIt) {
  create();
  expectShows(initialWelcomeView());
  struct Case {
    bool ready;
    bool active;
    LoginState login;
  };
  // Updates apply while the window is hidden as well as while it is shown,
  // and in any order; the last state wins.
  const Case cases[] = {{false, false, LoginState::off},          {true, true, LoginState::on},
                        {true, false, LoginState::needsApproval}, {false, true, LoginState::off},
                        {true, true, LoginState::needsApproval},  {false, false, LoginState::on}};
  for (int shown = 0; shown < 2; ++shown) {
    if (shown) presentAndFind();
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "shown " << shown << " ready " << c.ready << " active "
                                      << c.active << " login " << static_cast<int>(c.login));
      window_->update(c.ready, c.active, c.login);
      window_->update(c.ready, c.active, c.login);  // idempotent
      pumpFor(0.02);
      expectShows(welcomeView(c.ready, c.active, c.login));
    }
  }
  // Setting the mark from an update is not a click.
  EXPECT_EQ(counts_.toggleLogin, 0);
}

TEST_F(WelcomeGtk, TheKeySetupChangesWhileShownFromTheNextUpdate) {
  create();
  window_->update(true, false, LoginState::off);
  presentAndFind();
  struct Case {
    WelcomeKeySetup setup;
    std::optional<ShortcutsPortal> answer;
  };
  // The portal's path, then the compositor's once the portal turned the keys
  // down (the step names the command by its path), then the portal's again.
  const Case cases[] = {{WelcomeKeySetup::portal, ShortcutsPortal::pending},
                        {WelcomeKeySetup::compositorBinding, ShortcutsPortal::cancelled},
                        {WelcomeKeySetup::portal, ShortcutsPortal::heldByDesktop}};
  for (const Case& c : cases) {
    const WelcomeKeys keys{c.setup, c.answer, "/opt/kesh volume/bin/kesh-volume-ctl",
                           DesktopShortcuts::kde};
    window_->setKeySetup(keys);
    window_->update(true, false, LoginState::off);
    pumpFor(0.02);
    SCOPED_TRACE(static_cast<int>(c.setup));
    expectShows(welcomeView(true, false, LoginState::off, keys));
    if (c.setup == WelcomeKeySetup::compositorBinding) {
      EXPECT_NE(labelText("stepOneDescription").find("/opt/kesh volume/bin/kesh-volume-ctl up"),
                std::string::npos);
    }
  }
  EXPECT_TRUE(window_->visible());
}

TEST_F(WelcomeGtk, UpdateStatusSetsTheLineExactlyAndTheButtonByBusy) {
  create();
  window_->setUpdateStatus("正在检查更新…", true);
  EXPECT_EQ(labelText("updateLabel"), "正在检查更新…");
  EXPECT_FALSE(sensitive("updateButton"));
  window_->setUpdateStatus("当前已是最新版本 0.2.8", false);
  EXPECT_EQ(labelText("updateLabel"), "当前已是最新版本 0.2.8");
  EXPECT_TRUE(sensitive("updateButton"));
  window_->setUpdateStatus("", false);
  EXPECT_EQ(labelText("updateLabel"), "");
  EXPECT_TRUE(sensitive("updateButton"));
  window_->setUpdateStatus("", true);
  EXPECT_FALSE(sensitive("updateButton"));
}

TEST_F(WelcomeGtk, ClicksRunTheirCallbacks) {
  create();
  window_->update(true, false, LoginState::off);
  window_->setUpdateStatus("", false);
  presentAndFind();

  clickOn("keysButton");
  ASSERT_TRUE(pumpUntil([&] { return counts_.enableKeys == 1; }, 3));
  clickOn("previewButton");
  ASSERT_TRUE(pumpUntil([&] { return counts_.previewHud == 1; }, 3));
  clickOn("updateButton");
  ASSERT_TRUE(pumpUntil([&] { return counts_.checkUpdates == 1; }, 3));

  // The checkbox's mark flips with the click, before the callback runs; the
  // owner's next update decides it.
  clickOn("loginButton");
  ASSERT_TRUE(pumpUntil([&] { return counts_.toggleLogin == 1; }, 3));
  EXPECT_EQ(counts_.tickDuringToggle, true);
  window_->update(true, false, LoginState::needsApproval);
  EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget("loginButton"))));
  clickOn("loginButton");
  ASSERT_TRUE(pumpUntil([&] { return counts_.toggleLogin == 2; }, 3));
  EXPECT_EQ(counts_.tickDuringToggle, false);
  window_->update(true, false, LoginState::off);

  clickOn("quitButton");
  ASSERT_TRUE(pumpUntil([&] { return counts_.quit == 1; }, 3));
  EXPECT_TRUE(window_->visible()) << "quitting is the owner's business";

  // Disabled buttons do nothing.
  window_->update(false, true, LoginState::off);
  window_->setUpdateStatus("正在检查更新…", true);
  pumpFor(0.05);
  clickOn("keysButton");
  clickOn("previewButton");
  clickOn("updateButton");
  pumpFor(0.3);
  EXPECT_EQ(counts_.enableKeys, 1);
  EXPECT_EQ(counts_.previewHud, 1);
  EXPECT_EQ(counts_.checkUpdates, 1);
  EXPECT_EQ(counts_.toggleLogin, 2);
}

TEST_F(WelcomeGtk, AnUnsetUpdateCallbackMakesItsButtonDoNothing) {
  create(/*withUpdates=*/false);
  window_->update(true, true, LoginState::on);
  presentAndFind();
  clickOn("updateButton");
  pumpFor(0.3);
  EXPECT_TRUE(window_->visible());
  EXPECT_EQ(counts_.enableKeys + counts_.previewHud + counts_.toggleLogin + counts_.quit, 0);
}

TEST_F(WelcomeGtk, ReturnPressesTheDefaultButtonWhereverTheFocusIs) {
  create();
  window_->update(true, false, LoginState::off);
  const Window xid = presentAndFind();

  // The keyboard focus on the checkbox (clicked, then set back by the owner).
  clickOn("loginButton");
  ASSERT_TRUE(pumpUntil([&] { return counts_.toggleLogin == 1; }, 3));
  window_->update(true, false, LoginState::off);
  x_.key(XK_Return);
  // A button activated from the keyboard reports its click after a short
  // pressed-down look.
  ASSERT_TRUE(pumpUntil([&] { return counts_.enableKeys == 1; }, 3));
  EXPECT_EQ(counts_.toggleLogin, 1) << "Return must not toggle the focused checkbox";
  EXPECT_TRUE(window_->visible());

  // The focus on another push button: Return still goes to the default.
  clickOn("previewButton");
  ASSERT_TRUE(pumpUntil([&] { return counts_.previewHud == 1; }, 3));
  ASSERT_TRUE(gtk_widget_has_focus(widget("previewButton")));
  x_.key(XK_Return);
  ASSERT_TRUE(pumpUntil([&] { return counts_.enableKeys == 2; }, 3));
  EXPECT_EQ(counts_.previewHud, 1);

  // With the keys active, Return is the close button's.
  window_->update(true, true, LoginState::off);
  x_.key(XK_KP_Enter);
  ASSERT_TRUE(pumpUntil([&] { return !window_->visible() && !x_.viewable(xid); }, 3));
  EXPECT_EQ(counts_.enableKeys, 2);
}

TEST_F(WelcomeGtk, ClosingHidesTheSameWindowAndPresentBringsItBack) {
  create();
  window_->update(true, true, LoginState::on);
  window_->setUpdateStatus("当前已是最新版本 0.2.8", false);
  const Window xid = presentAndFind();
  GtkWidget* before = toplevel_;

  // The close box, through the window manager.
  x_.closeThroughWindowManager(xid);
  ASSERT_TRUE(pumpUntil([&] { return !window_->visible() && !x_.viewable(xid); }, 3))
      << "the close box did not hide the window";
  // Updates keep arriving while it is hidden.
  window_->update(true, true, LoginState::needsApproval);

  const int activations = counts_.becameActive;
  EXPECT_EQ(presentAndFind(), xid) << "a new X window: the old one was destroyed";
  EXPECT_EQ(toplevel_, before);
  EXPECT_TRUE(window_->visible());
  EXPECT_TRUE(pumpUntil([&] { return counts_.becameActive > activations; }, 3));
  expectShows(welcomeView(true, true, LoginState::needsApproval));
  EXPECT_EQ(labelText("updateLabel"), "当前已是最新版本 0.2.8");

  // The close button hides it the same way.
  clickOn("doneButton");
  ASSERT_TRUE(pumpUntil([&] { return !window_->visible() && !x_.viewable(xid); }, 3));
  EXPECT_EQ(presentAndFind(), xid);
}

// A later launch reaches the running program: GtkApplication hands GDK that
// launch's startup id before its handler runs, and present() asks the window
// manager for the window with that launch's time, whether the window is shown
// behind another program's or was closed.
TEST_F(WelcomeGtk, PresentAsksForTheWindowWithTheLaunchTime) {
  create();
  const Window xid = presentAndFind();
  GdkWindow* gdkWindow = gtk_widget_get_window(toplevel_);
  auto launch = [&] {
    const guint32 time = gdk_x11_get_server_time(gdkWindow);
    const std::string id = "kesh-test-launch_TIME" + std::to_string(time);
    gdk_x11_display_set_startup_notification_id(gdk_display_get_default(), id.c_str());
    return time;
  };

  // Shown, behind another program's window.
  const Window other = x_.mapOther("another program");
  ASSERT_TRUE(pumpUntil([&] { return x_.activeWindow() == other; }, 3))
      << "the other window never became active";
  ASSERT_TRUE(pumpUntil([&] { return !gtk_window_is_active(GTK_WINDOW(toplevel_)); }, 3));
  x_.listenToRoot();
  const guint32 first = launch();
  const int activations = counts_.becameActive;
  window_->present();
  EXPECT_TRUE(pumpUntil([&] { return x_.activeWindow() == xid; }, 3))
      << "the window manager did not make the welcome window active";
  EXPECT_EQ(x_.activationTime(xid), first);
  // GTK hears of the focus a moment after the window manager has set it.
  EXPECT_TRUE(pumpUntil([&] { return counts_.becameActive > activations; }, 3));
  x_.destroy(other);

  // Closed: showing it again carries the new launch's time.
  x_.closeThroughWindowManager(xid);
  ASSERT_TRUE(pumpUntil([&] { return !window_->visible(); }, 3));
  pumpFor(0.05);
  const guint32 second = launch();
  ASSERT_GT(second, first);
  window_->present();
  ASSERT_TRUE(pumpUntil([&] { return x_.activeWindow() == xid; }, 3));
  EXPECT_EQ(x_.userTime(xid), second);
}

}  // namespace
}  // namespace kesh
