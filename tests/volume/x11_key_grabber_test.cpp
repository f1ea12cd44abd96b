// The X11 key grabber under Xvfb: keys injected with XTest, a second client
// holding the focus and recording what reaches it.
#include "volume/x11_key_grabber.h"
#include "volume/volume_keys.h"

// GoogleTest first: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <glib.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kesh {
namespace {

using namespace std::chrono_literals;

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr openDisplay() {
  DisplayPtr d(XOpenDisplay(nullptr));
  if (!d) ADD_FAILURE() << "no X display";
  return d;
}

struct KeySeen {
  bool press;
  unsigned keycode;
};

// A top-level window that holds the input focus and records its key events.
class FocusedClient {
 public:
  FocusedClient() : display_(openDisplay()) {
    Display* d = display_.get();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 200, 0, 0, 0);
    XSelectInput(d, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapRaised(d, window_);
    XEvent e;
    do XWindowEvent(d, window_, StructureNotifyMask, &e);
    while (e.type != MapNotify);
    XSetInputFocus(d, window_, RevertToParent, CurrentTime);
    XSync(d, False);
  }
  ~FocusedClient() { XDestroyWindow(display_.get(), window_); }

  bool hasFocus() {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display_.get(), &focus, &revert);
    return focus == window_;
  }
  void collect() {
    while (XPending(display_.get()) > 0) {
      XEvent e;
      XNextEvent(display_.get(), &e);
      if (e.type == KeyPress || e.type == KeyRelease) {
        seen.push_back({e.type == KeyPress, e.xkey.keycode});
      }
    }
  }
  std::size_t count(unsigned keycode) const {
    return std::count_if(seen.begin(), seen.end(),
                         [&](const KeySeen& k) { return k.keycode == keycode; });
  }

  std::vector<KeySeen> seen;

 private:
  DisplayPtr display_;
  Window window_ = None;
};

// Presses and releases keys through XTest, as a keyboard would.
class Keyboard {
 public:
  Keyboard() : display_(openDisplay()) {}
  unsigned code(KeySym sym) { return XKeysymToKeycode(display_.get(), sym); }
  void press(unsigned keycode) { send(keycode, true); }
  void release(unsigned keycode) { send(keycode, false); }
  Display* display() { return display_.get(); }

 private:
  void send(unsigned keycode, bool down) {
    XTestFakeKeyEvent(display_.get(), keycode, down ? True : False, CurrentTime);
    XSync(display_.get(), False);
  }
  DisplayPtr display_;
};

// Passes everything through to the real tap and records what it delivered.
struct RecordingTap : KeyTap {
  explicit RecordingTap(std::vector<AuxKeyEvent>& log) : inner(makeX11KeyTap()), log(log) {}
  bool install(Handler h) override {
    return inner->install([this, h = std::move(h)](const AuxKeyEvent& e) {
      log.push_back(e);
      return h(e);
    });
  }
  void remove() override { inner->remove(); }
  bool enabled() const override { return inner->enabled(); }
  std::unique_ptr<KeyTap> inner;
  std::vector<AuxKeyEvent>& log;
};

struct Call {
  VolumeKey key;
  bool fine;
  friend bool operator==(const Call&, const Call&) = default;
};

class X11KeyGrabberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    up = keyboard.code(XF86XK_AudioRaiseVolume);
    mute = keyboard.code(XF86XK_AudioMute);
    down = keyboard.code(XF86XK_AudioLowerVolume);
    ASSERT_NE(up, 0u);
    ASSERT_NE(mute, 0u);
    ASSERT_NE(down, 0u);
    // The focused client really receives keys, so "nothing arrived" below means
    // something.
    ASSERT_TRUE(pumpUntil([&] { return client.hasFocus(); }));
    tap(keyboard.code(XK_a));
    ASSERT_TRUE(pumpUntil([&] { return client.count(keyboard.code(XK_a)) == 2; }));
    client.seen.clear();
  }
  void TearDown() override { keys.stop(); }

  // Runs the main context (where the grabber's connection is a source) and the
  // focused client until `done` holds or `limit` passes.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 2000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      client.collect();
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  void pumpFor(std::chrono::milliseconds span) {
    pumpUntil([] { return false; }, span);
  }

  void tap(unsigned keycode) {
    keyboard.press(keycode);
    keyboard.release(keycode);
  }
  // Waits until the grabber has delivered `n` events in all.
  bool delivered(std::size_t n) {
    return pumpUntil([&] { return log.size() >= n; });
  }
  std::size_t repeats() const {
    return std::count_if(log.begin(), log.end(), [](const AuxKeyEvent& e) {
      return (e.data1 & 1u) != 0 && ((e.data1 >> 8) & 0xFFu) == aux_key::kDown;
    });
  }

  FocusedClient client;
  Keyboard keyboard;
  unsigned up = 0, down = 0, mute = 0;
  std::vector<AuxKeyEvent> log;
  std::vector<Call> calls;
  bool accept = true;
  VolumeKeys keys{std::make_unique<RecordingTap>(log), [this](VolumeKey k, bool fine) {
                    calls.push_back({k, fine});
                    return accept;
                  }};
};

TEST_F(X11KeyGrabberTest, HandledPressAndItsReleaseNeverReachTheFocusedClient) {
  ASSERT_TRUE(keys.start());
  EXPECT_TRUE(keys.active());
  tap(up);
  ASSERT_TRUE(delivered(2));
  EXPECT_EQ(calls, (std::vector<Call>{{VolumeKey::up, false}}));
  EXPECT_EQ(log[0].data1, aux_key::data1(0, aux_key::kDown, false));
  EXPECT_EQ(log[1].data1, aux_key::data1(0, aux_key::kUp, false));
  // A key typed afterwards still reaches the client, and the volume key never did.
  tap(keyboard.code(XK_b));
  ASSERT_TRUE(pumpUntil([&] { return client.count(keyboard.code(XK_b)) == 2; }));
  EXPECT_EQ(client.count(up), 0u);
}

TEST_F(X11KeyGrabberTest, ShiftAndAltMakeAFineStep) {
  ASSERT_TRUE(keys.start());
  const unsigned shift = keyboard.code(XK_Shift_L), alt = keyboard.code(XK_Alt_L);
  keyboard.press(shift);
  keyboard.press(alt);
  tap(down);
  keyboard.release(alt);
  keyboard.release(shift);
  ASSERT_TRUE(delivered(2));
  EXPECT_EQ(calls, (std::vector<Call>{{VolumeKey::down, true}}));
  ASSERT_TRUE(pumpUntil([&] { return client.count(shift) == 2 && client.count(alt) == 2; }));
  EXPECT_EQ(client.count(down), 0u);
}

TEST_F(X11KeyGrabberTest, AltAlonePassesUntouched) {
  ASSERT_TRUE(keys.start());
  const unsigned alt = keyboard.code(XK_Alt_L);
  keyboard.press(alt);
  tap(up);
  keyboard.release(alt);
  ASSERT_TRUE(pumpUntil([&] { return client.count(up) == 2; }));
  EXPECT_TRUE(client.seen[1].press);
  EXPECT_TRUE(calls.empty());
}

TEST_F(X11KeyGrabberTest, DeclinedPressAndItsReleaseReachTheFocusedClient) {
  ASSERT_TRUE(keys.start());
  accept = false;
  tap(mute);
  ASSERT_TRUE(pumpUntil([&] { return client.count(mute) == 2; }));
  EXPECT_EQ(calls, (std::vector<Call>{{VolumeKey::mute, false}}));
  // The release went to the client, and the next press is a first press again.
  accept = true;
  tap(mute);
  ASSERT_TRUE(pumpUntil([&] { return calls.size() == 2; }));
  EXPECT_EQ(repeats(), 0u);
  EXPECT_EQ(client.count(mute), 2u);
}

TEST_F(X11KeyGrabberTest, HeldMuteTogglesOnce) {
  ASSERT_TRUE(keys.start());
  keyboard.press(mute);
  pumpFor(900ms);  // past the auto-repeat delay (about 660 ms), then every 40 ms
  keyboard.release(mute);
  ASSERT_TRUE(
      pumpUntil([&] { return !log.empty() && ((log.back().data1 >> 8) & 0xFFu) == aux_key::kUp; }));
  EXPECT_GE(repeats(), 2u);
  EXPECT_EQ(calls, (std::vector<Call>{{VolumeKey::mute, false}}));
  pumpFor(100ms);
  EXPECT_EQ(client.count(mute), 0u);
}

TEST_F(X11KeyGrabberTest, HeldMuteDeclinedAtFirstIsNotAskedAgain) {
  ASSERT_TRUE(keys.start());
  accept = false;
  keyboard.press(mute);
  pumpFor(900ms);
  accept = true;  // its repeats follow the first press all the same
  pumpFor(200ms);
  keyboard.release(mute);
  ASSERT_TRUE(pumpUntil([&] { return !client.seen.empty() && !client.seen.back().press; }));
  EXPECT_EQ(calls, (std::vector<Call>{{VolumeKey::mute, false}}));
  EXPECT_GE(client.count(mute), 4u);  // the press, its repeats and the release
}

TEST_F(X11KeyGrabberTest, HeldVolumeUpKeepsStepping) {
  ASSERT_TRUE(keys.start());
  keyboard.press(up);
  pumpFor(900ms);
  keyboard.release(up);
  ASSERT_TRUE(
      pumpUntil([&] { return !log.empty() && ((log.back().data1 >> 8) & 0xFFu) == aux_key::kUp; }));
  EXPECT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.size(), repeats() + 1);
  pumpFor(100ms);
  EXPECT_EQ(client.count(up), 0u);
}

TEST_F(X11KeyGrabberTest, KeyHeldByAnotherClientMakesStartFail) {
  DisplayPtr other = openDisplay();
  XGrabKey(other.get(), mute, 0, DefaultRootWindow(other.get()), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other.get(), False);
  EXPECT_FALSE(keys.start());
  EXPECT_FALSE(keys.active());
  // The keys grabbed before the conflict were let go again.
  tap(up);
  ASSERT_TRUE(pumpUntil([&] { return client.count(up) == 2; }));
  EXPECT_TRUE(calls.empty());
  // Once the other client lets go, start succeeds.
  other.reset();
  EXPECT_TRUE(keys.start());
}

TEST_F(X11KeyGrabberTest, StopGivesTheKeysBackAndStartTakesThemAgain) {
  ASSERT_TRUE(keys.start());
  keys.stop();
  EXPECT_FALSE(keys.active());
  tap(up);
  ASSERT_TRUE(pumpUntil([&] { return client.count(up) == 2; }));
  EXPECT_TRUE(calls.empty());
  ASSERT_TRUE(keys.start());
  tap(up);
  ASSERT_TRUE(delivered(2));
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(client.count(up), 2u);
}

TEST_F(X11KeyGrabberTest, KeymapChangeMovesTheGrab) {
  ASSERT_TRUE(keys.start());
  // Move volume-up to a free keycode, as a remapped keyboard would.
  Display* d = keyboard.display();
  int minCode = 0, maxCode = 0;
  XDisplayKeycodes(d, &minCode, &maxCode);
  unsigned moved = 0;
  for (int code = maxCode; code > minCode && moved == 0; --code) {
    if (XkbKeycodeToKeysym(d, static_cast<KeyCode>(code), 0, 0) == NoSymbol) moved = code;
  }
  ASSERT_NE(moved, 0u);
  auto setKey = [&](unsigned code, KeySym sym) {
    XChangeKeyboardMapping(d, static_cast<int>(code), 1, &sym, 1);
    XSync(d, False);
  };
  setKey(up, NoSymbol);
  setKey(moved, XF86XK_AudioRaiseVolume);
  pumpFor(200ms);  // the grabber hears of the change and grabs again

  tap(moved);
  ASSERT_TRUE(delivered(2));
  EXPECT_EQ(calls, (std::vector<Call>{{VolumeKey::up, false}}));
  tap(up);  // no longer a volume key
  EXPECT_TRUE(pumpUntil([&] { return client.count(up) == 2; }));
  EXPECT_EQ(client.count(moved), 0u);

  setKey(moved, NoSymbol);
  setKey(up, XF86XK_AudioRaiseVolume);
  pumpFor(200ms);
}

// A lost display connection ends neither the program nor the tap's owner: the
// tap just reads as not active. The X server here is a private one that the
// test ends itself.
TEST(X11KeyGrabberLostDisplay, ReadsAsNotActiveAndDoesNotEndTheProgram) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string fdArg = std::to_string(fds[1]);
  const char* argv[] = {"Xvfb", "-displayfd", fdArg.c_str(), "-nolisten",
                        "tcp",  "-noreset",   nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_async(
      nullptr, const_cast<char**>(argv), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_LEAVE_DESCRIPTORS_OPEN |
                               G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL),
      nullptr, nullptr, &pid, &error));
  close(fds[1]);
  char number[16] = {};
  const ssize_t n = read(fds[0], number, sizeof number - 1);
  close(fds[0]);
  ASSERT_GT(n, 0);

  const std::string previous = std::getenv("DISPLAY");
  std::string display = ":";
  display.append(number, strcspn(number, "\n"));
  setenv("DISPLAY", display.c_str(), 1);
  VolumeKeys keys(makeX11KeyTap(), [](VolumeKey, bool) { return true; });
  const bool started = keys.start();
  setenv("DISPLAY", previous.c_str(), 1);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  g_spawn_close_pid(pid);
  ASSERT_TRUE(started);

  const auto end = std::chrono::steady_clock::now() + 2s;
  while (keys.active() && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(keys.active());
  // The next start connects afresh (DISPLAY names the session's server again).
  EXPECT_TRUE(keys.start());
}

}  // namespace
}  // namespace kesh
