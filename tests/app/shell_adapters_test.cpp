// The shell's GTK and GIO adapters on a real X server with a window manager.
// The file chooser and the alert run modally as the program runs them; a
// script on a main-loop timer (so it also runs inside their nested loops)
// finds their windows by title in the X window tree, reads their texts back
// through GTK's widget tree and types into them with XTest. The settings
// hand-off starts stub programs placed on PATH and a stub default handler.
// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/gio_key_settings.h"
#include "app/gtk_dialogs.h"
#include "desktop/gobject_ptr.h"
#include "desktop/main_context.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace kesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPickerTitle = "导入 HTML 场景";
constexpr const char* kPickerMessage = "请选取一个资源已经内嵌的 HTML 文件。";
constexpr const char* kAlertTitle = "柯什音量";

// ---------------------------------------------------------------------------
// Main loop and X helpers

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto end = Clock::now() + timeout;
  while (!done() && Clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

void spinFor(std::chrono::milliseconds duration) {
  spinUntil([] { return false; }, duration);
}

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};
template <class T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

struct GListDeleter {
  void operator()(GList* l) const { g_list_free(l); }
};
using GListPtr = std::unique_ptr<GList, GListDeleter>;

Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// Xlib calls on windows that may vanish meanwhile, with their errors caught
// by GDK instead of ending the process.
template <class F>
auto trapped(F&& f) {
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  auto result = f();
  gdk_x11_display_error_trap_pop_ignored(display);
  return result;
}

std::string netWmName(Window w) {
  Display* d = xdisplay();
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after,
                         &raw) != Success)
    return {};
  XPtr<unsigned char> data(raw);
  if (!data || format != 8) return {};
  return std::string(reinterpret_cast<const char*>(data.get()), count);
}

bool viewable(Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(xdisplay(), w, &a) && a.map_state == IsViewable;
}

std::vector<Window> children(Window w) {
  Window root = 0, parent = 0;
  Window* raw = nullptr;
  unsigned n = 0;
  if (!XQueryTree(xdisplay(), w, &root, &parent, &raw, &n)) return {};
  XPtr<Window> kids(raw);
  return std::vector<Window>(raw, raw + n);
}

Window parentOf(Window w) {
  Window root = 0, parent = 0;
  Window* raw = nullptr;
  unsigned n = 0;
  if (!XQueryTree(xdisplay(), w, &root, &parent, &raw, &n)) return 0;
  XPtr<Window> kids(raw);
  return parent;
}

// The viewable window titled `title` anywhere in the tree (the window
// manager reparents clients into its frames), or 0.
Window findWindow(Window from, const std::string& title) {
  if (netWmName(from) == title && viewable(from)) return from;
  for (Window child : children(from))
    if (Window found = findWindow(child, title)) return found;
  return 0;
}

Window findWindow(const std::string& title) {
  return trapped([&] { return findWindow(DefaultRootWindow(xdisplay()), title); });
}

// Whether the keyboard focus is on `w` or inside it.
bool focused(Window w) {
  return trapped([&] {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(xdisplay(), &focus, &revert);
    for (Window x = focus; x > PointerRoot; x = parentOf(x))
      if (x == w) return true;
    return false;
  });
}

bool hasWmState(Window w, const char* state) {
  return trapped([&] {
    Display* d = xdisplay();
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM,
                           &type, &format, &count, &after, &raw) != Success)
      return false;
    XPtr<unsigned char> data(raw);
    if (!data || format != 32) return false;
    const Atom wanted = XInternAtom(d, state, False);
    const auto* atoms = reinterpret_cast<const unsigned long*>(data.get());
    for (unsigned long i = 0; i < count; ++i)
      if (atoms[i] == wanted) return true;
    return false;
  });
}

void fakeKey(KeySym sym, bool down) {
  Display* d = xdisplay();
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, 0);
  XFlush(d);
}

// Presses and releases `sym` with the modifiers held, like a user would.
void pressKey(KeySym sym, std::vector<KeySym> modifiers = {}) {
  for (KeySym m : modifiers) fakeKey(m, true);
  fakeKey(sym, true);
  fakeKey(sym, false);
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) fakeKey(*m, false);
}

// One printable ASCII character, with Shift where the keymap needs it.
void typeChar(char c) {
  Display* d = xdisplay();
  const auto sym = static_cast<KeySym>(static_cast<unsigned char>(c));
  const KeyCode code = XKeysymToKeycode(d, sym);
  const bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
  pressKey(sym, shifted ? std::vector<KeySym>{XK_Shift_L} : std::vector<KeySym>{});
}

// The visible toplevels of type `type`.
std::vector<GtkWidget*> toplevels(GType type) {
  std::vector<GtkWidget*> found;
  GListPtr list(gtk_window_list_toplevels());
  for (GList* l = list.get(); l; l = l->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found.push_back(GTK_WIDGET(l->data));
  return found;
}

std::vector<GtkWidget*> childrenOf(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GListPtr list(gtk_container_get_children(GTK_CONTAINER(container)));
  for (GList* l = list.get(); l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  return out;
}

// ---------------------------------------------------------------------------
// A user's actions as a script of steps

// Steps run in order from a timer on the main loop, so they also run inside
// the nested loop of a modal dialog. A step returns true once it is done and
// false to be tried again at the next tick. If the steps have not finished
// by the deadline, `rescue` closes whatever is open so the test ends.
class Script {
 public:
  Script& then(std::string what, std::function<bool()> step) {
    steps_.emplace_back(std::move(what), std::move(step));
    return *this;
  }
  Script& pause(std::chrono::milliseconds duration) {
    auto until = std::make_shared<std::optional<Clock::time_point>>();
    return then("pause", [until, duration] {
      if (!*until) *until = Clock::now() + duration;
      return Clock::now() >= **until;
    });
  }
  Script& type(const std::string& text) {
    auto next = std::make_shared<size_t>(0);
    return then("type " + text, [text, next] {
      if (*next < text.size()) typeChar(text[(*next)++]);
      return *next == text.size();
    });
  }
  // Held for a moment as a hand would: a release that arrives together with
  // its press can reach a widget the press has only just shown.
  Script& press(KeySym sym, std::vector<KeySym> modifiers = {}) {
    const std::string name = XKeysymToString(sym);
    then("press " + name, [sym, modifiers] {
      for (KeySym m : modifiers) fakeKey(m, true);
      fakeKey(sym, true);
      return true;
    });
    pause(50ms);
    return then("release " + name, [sym, modifiers] {
      fakeKey(sym, false);
      for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) fakeKey(*m, false);
      return true;
    });
  }

  void start(std::function<void()> rescue, std::chrono::seconds deadline = 20s) {
    const auto end = Clock::now() + deadline;
    timer_ = desktop::addTimeout(20ms, [this, end, rescue = std::move(rescue)] {
      while (next_ < steps_.size() && steps_[next_].second()) ++next_;
      if (next_ == steps_.size()) return false;
      if (Clock::now() < end) return true;
      stuck_ = true;
      rescue();
      return false;
    });
  }

  // Lets the steps left after a dialog has closed (releasing keys) run, then
  // says what went wrong: empty when every step ran, otherwise the step that
  // never finished.
  std::string finish() {
    spinUntil([this] { return stuck_ || next_ == steps_.size(); }, 5s);
    return failure();
  }
  std::string failure() const {
    if (next_ == steps_.size()) return {};
    return (stuck_ ? "stuck at: " : "not reached: ") + steps_[next_].first;
  }

 private:
  std::vector<std::pair<std::string, std::function<bool()>>> steps_;
  size_t next_ = 0;
  bool stuck_ = false;
  desktop::Source timer_;
};

// Ends any open dialog as its close button would.
void cancelDialogs() {
  for (GtkWidget* w : toplevels(GTK_TYPE_DIALOG))
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
}

// Steps that wait for the window titled `title` and for its keyboard focus.
void waitForFocusedWindow(Script& script, const std::string& title,
                          std::shared_ptr<Window> window) {
  script.then("window titled " + title, [title, window] { return (*window = findWindow(title)); })
      .then("focus on " + title, [window] { return focused(*window); });
}

// ---------------------------------------------------------------------------
// The fixture

// Text files the stubs write; a last "end" line marks them complete.
std::optional<std::vector<std::string>> readLines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.empty() || lines.back() != "end") return std::nullopt;
  lines.pop_back();
  return lines;
}

// A shell script that records its parent and its arguments in `out`; only
// shell builtins, so it runs with PATH holding nothing but the stubs.
void writeStub(const fs::path& script, const fs::path& out) {
  std::ofstream(script)
      << "#!/bin/sh\n"
      << "{ echo \"$PPID\"; for a in \"$@\"; do echo \"$a\"; done; echo end; } > '" << out.string()
      << "'\n";
  fs::permissions(script, fs::perms::owner_all);
}

// Our own children that have exited and not been reaped.
std::vector<pid_t> zombieChildren() {
  std::vector<pid_t> zombies;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // pid (comm) state ppid ...; comm may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && state == 'Z') zombies.push_back(std::stoi(entry.path().filename()));
  }
  return zombies;
}

// This suite's scratch folder inside the session's.
fs::path root() { return fs::path(std::getenv("KESH_TEST_SESSION_DIR")) / "shell-adapters"; }

class ShellAdapters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GLib reads the XDG folders once, so the stub default handler for HTML
    // is put in place before anything asks for them.
    fs::create_directories(root() / "data" / "applications");
    fs::create_directories(root() / "config");
    fs::create_directories(root() / "bin");
    writeStub(root() / "bin" / "viewer", root() / "viewer.out");
    std::ofstream(root() / "data" / "applications" / "kesh-test-viewer.desktop")
        << "[Desktop Entry]\nType=Application\nName=Viewer\nExec="
        << (root() / "bin" / "viewer").string() << " %u\nMimeType=text/html;\n";
    std::ofstream(root() / "config" / "mimeapps.list")
        << "[Default Applications]\ntext/html=kesh-test-viewer.desktop\n";
    setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
    // GTK's own chooser, not a portal; its remembered settings stay in memory.
    setenv("GTK_USE_PORTAL", "0", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }

  void SetUp() override { savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : ""; }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
    cancelDialogs();
    spinFor(100ms);
  }

  // A fresh folder for one test.
  static fs::path folder(const std::string& name) {
    const fs::path dir = root() / name;
    fs::create_directories(dir);
    return dir;
  }

  std::string savedPath_;
};

// ---------------------------------------------------------------------------
// The scene picker

// What the running chooser showed, read from GTK's widget tree.
struct ChooserSeen {
  bool seen = false;
  std::string title;
  std::string note;
  std::string filterName;
  bool modal = false;
  std::vector<std::pair<std::string, bool>> accepts;
};

void readChooser(Script& script, ChooserSeen& seen) {
  script.then("chooser widget", [&seen] {
    const auto dialogs = toplevels(GTK_TYPE_FILE_CHOOSER_DIALOG);
    if (dialogs.empty()) return false;
    GtkWidget* dialog = dialogs.front();
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    seen.seen = true;
    seen.title = gtk_window_get_title(GTK_WINDOW(dialog));
    seen.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
    if (GtkWidget* extra = gtk_file_chooser_get_extra_widget(chooser); GTK_IS_LABEL(extra))
      seen.note = gtk_label_get_text(GTK_LABEL(extra));
    if (GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser)) {
      seen.filterName = gtk_file_filter_get_name(filter);
      for (const char* name : {"scene.html", "SCENE.HTML", "Scene.Htm", "a.b.hTmL", "scene.txt",
                               "scene.html.bak", "html", "scenehtml", "scene.xhtml"}) {
        GtkFileFilterInfo info{};
        info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME |
                                                        GTK_FILE_FILTER_FILENAME);
        info.display_name = name;
        info.filename = name;
        seen.accepts.emplace_back(name, gtk_file_filter_filter(filter, &info));
      }
    }
    return true;
  });
}

TEST_F(ShellAdapters, PickerReturnsTheFileTypedIntoItsLocationAndShowsTheMessage) {
  const fs::path dir = folder("picker-typed");
  const fs::path scene = dir / "My_Scene-2.HTML";
  std::ofstream(scene) << "<p>scene</p>";

  auto picker = makeGtkScenePicker();
  ChooserSeen seen;
  Script script;
  auto window = std::make_shared<Window>(0);
  waitForFocusedWindow(script, kPickerTitle, window);
  readChooser(script, seen);
  script.press(XK_l, {XK_Control_L})
      .pause(300ms)
      .type(scene.string())
      .pause(300ms)
      .press(XK_Return);
  script.start(cancelDialogs);

  const auto picked = picker->pickHTML(kPickerTitle, kPickerMessage);
  EXPECT_EQ(script.finish(), "");
  EXPECT_EQ(picked, std::optional<fs::path>(scene));

  ASSERT_TRUE(seen.seen);
  EXPECT_EQ(seen.title, kPickerTitle);
  EXPECT_EQ(seen.note, kPickerMessage);
  EXPECT_TRUE(seen.modal);
  EXPECT_FALSE(seen.filterName.empty());
  const std::vector<std::pair<std::string, bool>> expected = {
      {"scene.html", true}, {"SCENE.HTML", true}, {"Scene.Htm", true},
      {"a.b.hTmL", true},   {"scene.txt", false}, {"scene.html.bak", false},
      {"html", false},      {"scenehtml", false}, {"scene.xhtml", false}};
  EXPECT_EQ(seen.accepts, expected);
  EXPECT_TRUE(toplevels(GTK_TYPE_FILE_CHOOSER_DIALOG).empty()) << "the chooser is still shown";
}

TEST_F(ShellAdapters, EscapeInThePickerReturnsNothing) {
  auto picker = makeGtkScenePicker();
  // Twice: the second run must come up and be cancellable just the same.
  for (int run = 0; run < 2; ++run) {
    Script script;
    auto window = std::make_shared<Window>(0);
    waitForFocusedWindow(script, kPickerTitle, window);
    script.pause(200ms).press(XK_Escape);
    script.start(cancelDialogs);

    EXPECT_EQ(picker->pickHTML(kPickerTitle, kPickerMessage), std::nullopt) << "run " << run;
    EXPECT_EQ(script.finish(), "") << "run " << run;
  }
}

// ---------------------------------------------------------------------------
// Alerts

struct AlertSeen {
  bool seen = false;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  std::vector<std::string> texts;  // as the labels show them
  std::vector<std::string> buttons;
  bool keptAbove = false;
};

void readAlert(Script& script, AlertSeen& seen, std::shared_ptr<Window> window) {
  script.then("alert widget", [&seen] {
    const auto dialogs = toplevels(GTK_TYPE_MESSAGE_DIALOG);
    if (dialogs.empty()) return false;
    GtkWidget* dialog = dialogs.front();
    seen.seen = true;
    g_object_get(dialog, "message-type", &seen.type, nullptr);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    for (GtkWidget* child : childrenOf(area))
      if (GTK_IS_LABEL(child) && gtk_widget_get_visible(child))
        seen.texts.push_back(gtk_label_get_text(GTK_LABEL(child)));
    GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    if (ok)
      for (GtkWidget* button : childrenOf(gtk_widget_get_parent(ok)))
        if (GTK_IS_BUTTON(button) && gtk_widget_get_visible(button))
          seen.buttons.push_back(gtk_button_get_label(GTK_BUTTON(button)));
    return true;
  });
  // The window manager records the request to stay above once it manages
  // the window.
  script.then("kept above", [&seen, window] {
    return (seen.keptAbove = hasWmState(*window, "_NET_WM_STATE_ABOVE"));
  });
}

TEST_F(ShellAdapters, AlertShowsItsTextsLiterallyAndReturnOrEnterDismissesIt) {
  struct Case {
    std::string message;
    std::string detail;
    KeySym key;
  };
  const Case cases[] = {
      {"无法导入场景", "文件 /tmp/<b>&amp;</b> 50% 不是 HTML", XK_Return},
      {"柯什音量无法启动", "<b>&", XK_KP_Enter},
  };
  auto alerts = makeGtkAlerts();
  for (const auto& c : cases) {
    AlertSeen seen;
    Script script;
    auto window = std::make_shared<Window>(0);
    waitForFocusedWindow(script, kAlertTitle, window);
    readAlert(script, seen, window);
    script.pause(200ms).press(c.key);
    script.start(cancelDialogs);

    alerts->showAlert(c.message, c.detail);
    EXPECT_EQ(script.finish(), "") << c.detail;
    EXPECT_TRUE(seen.seen);
    EXPECT_EQ(seen.type, GTK_MESSAGE_ERROR);
    EXPECT_EQ(seen.texts, (std::vector<std::string>{c.message, c.detail}));
    EXPECT_EQ(seen.buttons, std::vector<std::string>{"好"});
    EXPECT_TRUE(seen.keptAbove);
    spinFor(100ms);
    EXPECT_TRUE(toplevels(GTK_TYPE_MESSAGE_DIALOG).empty()) << "the alert is still shown";
    EXPECT_EQ(findWindow(kAlertTitle), 0u) << "the alert's window is still mapped";
  }
}

TEST_F(ShellAdapters, AlertWithoutDetailShowsOnlyTheMessage) {
  auto alerts = makeGtkAlerts();
  AlertSeen seen;
  Script script;
  auto window = std::make_shared<Window>(0);
  waitForFocusedWindow(script, kAlertTitle, window);
  readAlert(script, seen, window);
  script.press(XK_Return);
  script.start(cancelDialogs);

  alerts->showAlert("场景文件已损坏", "");
  EXPECT_EQ(script.finish(), "");
  EXPECT_EQ(seen.texts, std::vector<std::string>{"场景文件已损坏"});
}

// A click on a widget's middle with XTest, as a hand would.
void clickWidget(GtkWidget* widget) {
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(d, -1, x + a.x + a.width / 2, y + a.y + a.height / 2, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 20);
  XFlush(d);
}

TEST_F(ShellAdapters, AQuestionCancelsOnReturnAndAcceptsOnlyItsOwnButton) {
  auto alerts = makeGtkAlerts();
  for (const bool click : {false, true}) {
    AlertSeen seen;
    std::vector<std::string> buttons;
    Script script;
    auto window = std::make_shared<Window>(0);
    waitForFocusedWindow(script, kAlertTitle, window);
    script.then("question", [&] {
      const auto dialogs = toplevels(GTK_TYPE_MESSAGE_DIALOG);
      if (dialogs.empty()) return false;
      g_object_get(dialogs.front(), "message-type", &seen.type, nullptr);
      GtkWidget* cancel =
          gtk_dialog_get_widget_for_response(GTK_DIALOG(dialogs.front()), GTK_RESPONSE_CANCEL);
      for (GtkWidget* button : childrenOf(gtk_widget_get_parent(cancel)))
        if (GTK_IS_BUTTON(button) && gtk_widget_get_visible(button))
          buttons.push_back(gtk_button_get_label(GTK_BUTTON(button)));
      return true;
    });
    script.pause(200ms);
    if (click) {
      script.then("click accept", [] {
        const auto dialogs = toplevels(GTK_TYPE_MESSAGE_DIALOG);
        if (dialogs.empty()) return false;
        clickWidget(
            gtk_dialog_get_widget_for_response(GTK_DIALOG(dialogs.front()), GTK_RESPONSE_ACCEPT));
        return true;
      });
    } else {
      script.press(XK_Return);
    }
    script.start(cancelDialogs);

    const bool accepted = alerts->confirm("从 GNOME 接管音量键？", "说明", "接管音量键");
    EXPECT_EQ(script.finish(), "");
    EXPECT_EQ(accepted, click) << (click ? "the accept button" : "Return");
    EXPECT_EQ(seen.type, GTK_MESSAGE_QUESTION);
    EXPECT_EQ(buttons, (std::vector<std::string>{"取消", "接管音量键"}));
    spinFor(100ms);
    EXPECT_EQ(findWindow(kAlertTitle), 0u) << "the question's window is still mapped";
  }
}

// ---------------------------------------------------------------------------
// Key settings

TEST_F(ShellAdapters, KeySettingsStartsTheDesktopsToolDetached) {
  struct Case {
    std::string desktops;
    std::string program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"ubuntu:GNOME", "gnome-control-center", {"keyboard"}},
      {"KDE", "systemsettings5", {"kcm_keys"}},
      {"XFCE", "xfce4-keyboard-settings", {}},
  };
  for (const auto& c : cases) {
    const fs::path bin = folder("tools-" + c.program);
    const fs::path out = bin / "ran.out";
    writeStub(bin / c.program, out);
    // Only the stubs: no tool installed on this machine can answer instead.
    setenv("PATH", bin.c_str(), 1);
    setenv("XDG_CURRENT_DESKTOP", c.desktops.c_str(), 1);

    makeGioKeySettings(root() / "no-help.html")->open();
    std::optional<std::vector<std::string>> ran;
    ASSERT_TRUE(spinUntil([&] { return (ran = readLines(out)).has_value(); }, 10s)) << c.program;
    ASSERT_FALSE(ran->empty());
    EXPECT_NE(ran->front(), std::to_string(getpid())) << c.program << " is our own child";
    EXPECT_EQ(std::vector<std::string>(ran->begin() + 1, ran->end()), c.args) << c.program;
    spinFor(200ms);
    EXPECT_EQ(zombieChildren(), std::vector<pid_t>{}) << c.program;
  }
}

TEST_F(ShellAdapters, KeySettingsShowsTheHelpPageWhereNoToolAnswers) {
  const fs::path page =
      fs::path(KESH_BUILD_DIR) / "share" / "kesh-volume" / "help" / "volume-keys.html";
  ASSERT_TRUE(fs::is_regular_file(page)) << "the help page is not staged";
  const auto pageFile = desktop::GObjectPtr<GFile>::adopt(g_file_new_for_path(page.c_str()));

  struct Case {
    std::string desktops;
  };
  // An unknown desktop, and a known one whose tool is not installed.
  const Case cases[] = {{"Hyprland"}, {"GNOME"}};
  for (const auto& c : cases) {
    const fs::path out = root() / "viewer.out";
    fs::remove(out);
    setenv("PATH", folder("empty-bin").c_str(), 1);
    setenv("XDG_CURRENT_DESKTOP", c.desktops.c_str(), 1);

    makeGioKeySettings(page)->open();
    std::optional<std::vector<std::string>> ran;
    ASSERT_TRUE(spinUntil([&] { return (ran = readLines(out)).has_value(); }, 10s)) << c.desktops;
    ASSERT_EQ(ran->size(), 2u);
    // GIO may hand a local file's URI on as a path.
    const auto shown =
        desktop::GObjectPtr<GFile>::adopt(g_file_new_for_commandline_arg(ran->at(1).c_str()));
    EXPECT_TRUE(g_file_equal(shown.get(), pageFile.get())) << c.desktops << ": " << ran->at(1);
    spinFor(200ms);
    EXPECT_EQ(zombieChildren(), std::vector<pid_t>{}) << c.desktops;
  }
}

}  // namespace
}  // namespace kesh
