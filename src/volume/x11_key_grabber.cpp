#include "volume/x11_key_grabber.h"

#include "desktop/main_context.h"
#include "volume/volume_state.h"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace kesh {
namespace {

// Xlib's handler for a lost connection is process-wide, and its default ends
// the process before the per-display exit handler (XSetIOErrorExitHandler) is
// even reached. So while grabber connections are open, this handler stands in:
// for those connections it returns, and their exit handler marks the grab as
// lost; every other display goes to the handler it replaced (GTK's, or Xlib's
// default), which behaves as before. Main thread only, like the connections.
class LostConnectionGuard {
 public:
  static void add(Display* display) {
    State& s = state();
    if (s.displays.empty()) s.previous = XSetIOErrorHandler(&onIoError);
    s.displays.push_back(display);
  }
  static void remove(Display* display) {
    State& s = state();
    std::erase(s.displays, display);
    if (!s.displays.empty()) return;
    // Someone who replaced this handler in the meantime keeps theirs.
    XIOErrorHandler current = XSetIOErrorHandler(s.previous);
    if (current != &onIoError) XSetIOErrorHandler(current);
  }

 private:
  struct State {
    XIOErrorHandler previous = nullptr;
    std::vector<Display*> displays;
  };
  static State& state() {
    static State s;
    return s;
  }
  static int onIoError(Display* display) {
    State& s = state();
    if (std::find(s.displays.begin(), s.displays.end(), display) != s.displays.end()) return 0;
    return s.previous ? s.previous(display) : 0;
  }
};

// A grabber's own connection, closed (also after it was lost) on destruction.
struct DisplayCloser {
  void operator()(Display* d) const {
    XCloseDisplay(d);
    LostConnectionGuard::remove(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr openDisplay() {
  Display* d = XOpenDisplay(nullptr);
  if (d) LostConnectionGuard::add(d);
  return DisplayPtr(d);
}

// Collects the protocol errors of the requests made on one display while it
// lives. Xlib reports errors through a single process-wide handler and a grab's
// BadAccess arrives asynchronously, so the handler is swapped in only for the
// requests and the XSync that collects their replies, and restored right
// after; it finds the active trap through a thread-local pointer that is set
// only for that span. Errors of other displays go on to the previous handler.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) : display_(display) {
    XSync(display_, False);  // earlier errors belong to whoever made them
    outer_ = std::exchange(current(), this);
    previous_ = XSetErrorHandler(&ErrorTrap::onError);
  }
  ~ErrorTrap() { finish(); }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits for the replies to everything sent so far; true when none failed.
  bool finish() {
    if (!finished_) {
      XSync(display_, False);
      XSetErrorHandler(previous_);
      current() = outer_;
      finished_ = true;
    }
    return errorCode_ == 0;
  }

 private:
  static ErrorTrap*& current() {
    static thread_local ErrorTrap* trap = nullptr;
    return trap;
  }
  static int onError(Display* display, XErrorEvent* error) {
    for (ErrorTrap* t = current(); t; t = t->outer_) {
      if (t->display_ == display) {
        if (t->errorCode_ == 0) t->errorCode_ = error->error_code;
        return 0;
      }
    }
    ErrorTrap* t = current();
    return t && t->previous_ ? t->previous_(display, error) : 0;
  }

  Display* display_;
  ErrorTrap* outer_ = nullptr;
  XErrorHandler previous_ = nullptr;
  int errorCode_ = 0;
  bool finished_ = false;
};

constexpr std::array<std::pair<KeySym, VolumeKey>, 3> kVolumeKeysyms = {{
    {XF86XK_AudioRaiseVolume, VolumeKey::up},
    {XF86XK_AudioLowerVolume, VolumeKey::down},
    {XF86XK_AudioMute, VolumeKey::mute},
}};

std::uint64_t modifierFlags(unsigned state) {
  std::uint64_t flags = 0;
  if (state & ShiftMask) flags |= aux_key::kShift;
  if (state & ControlMask) flags |= aux_key::kControl;
  if (state & Mod1Mask) flags |= aux_key::kOption;   // Alt
  if (state & Mod4Mask) flags |= aux_key::kCommand;  // Super
  return flags;
}

class X11KeyGrabber final : public KeyTap {
 public:
  ~X11KeyGrabber() override { remove(); }

  bool install(Handler handler) override;
  void remove() override;
  bool enabled() const override { return display_ && !lost_ && grabbed_; }

 private:
  // The connection as a main-context source: ready when the socket is
  // readable or Xlib already holds queued events (read during an XSync).
  struct XSource {
    GSource base;
    X11KeyGrabber* owner;
    gpointer fd;
  };
  static GSourceFuncs* sourceFuncs();

  bool grabKeys();
  void ungrabKeys();
  void dispatchPending();
  void onEvent(XEvent& event);
  void onKey(const XKeyEvent& key, VolumeKey volumeKey);

  DisplayPtr display_;
  desktop::Source source_;
  Handler handler_;
  Window root_ = None;
  int xkbEventBase_ = 0;
  std::optional<int> xiOpcode_;  // raw key releases are seen while other clients hold the keyboard
  bool lost_ = false;
  bool grabbed_ = false;
  // Bumped whenever the connection is closed, so a dispatch loop notices that a
  // handler stopped (and maybe restarted) the tap under it.
  unsigned generation_ = 0;
  std::vector<std::pair<KeyCode, VolumeKey>> keys_;
  std::set<KeyCode> down_;
};

GSourceFuncs* X11KeyGrabber::sourceFuncs() {
  static GSourceFuncs funcs = {
      // prepare
      [](GSource* s, gint* timeout) -> gboolean {
        *timeout = -1;
        auto* owner = reinterpret_cast<XSource*>(s)->owner;
        if (!owner->display_ || owner->lost_) return FALSE;
        XFlush(owner->display_.get());
        return XQLength(owner->display_.get()) > 0;
      },
      // check
      [](GSource* s) -> gboolean {
        auto* owner = reinterpret_cast<XSource*>(s)->owner;
        if (!owner->display_ || owner->lost_) return FALSE;
        return XQLength(owner->display_.get()) > 0 ||
               g_source_query_unix_fd(s, reinterpret_cast<XSource*>(s)->fd) != 0;
      },
      // dispatch
      [](GSource* s, GSourceFunc, gpointer) -> gboolean {
        auto* owner = reinterpret_cast<XSource*>(s)->owner;
        owner->dispatchPending();
        return owner->display_ && !owner->lost_ ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      nullptr, nullptr, nullptr};
  return &funcs;
}

bool X11KeyGrabber::install(Handler handler) {
  remove();
  // Under a Wayland compositor an X display (XWayland) exists, but its grabs
  // see only the keys meant for X clients; the compositor keeps the rest.
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) return false;
  DisplayPtr display = openDisplay();
  if (!display) return false;
  Display* d = display.get();
  // A lost connection must not end the program: the grab simply reads as not
  // active from then on.
  XSetIOErrorExitHandler(
      d, [](Display*, void* self) { static_cast<X11KeyGrabber*>(self)->lost_ = true; }, this);
  int xkbOpcode = 0, xkbError = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(d, &xkbOpcode, &xkbEventBase_, &xkbError, &major, &minor)) return false;
  // Auto-repeat then sends presses without releases, so a repeat is a press of
  // a key that is already down.
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(d, True, &detectable);
  XkbSelectEvents(d, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
                  XkbMapNotifyMask | XkbNewKeyboardNotifyMask);

  // A press left to the system is replayed to the focused client, and so is
  // its release: only a raw event (XInput 2.1 delivers them whoever holds the
  // keyboard) tells that the key came up.
  int xiOpcode = 0, xiEvent = 0, xiError = 0;
  int xiMajor = 2, xiMinor = 2;
  xiOpcode_.reset();
  if (XQueryExtension(d, "XInputExtension", &xiOpcode, &xiEvent, &xiError) &&
      XIQueryVersion(d, &xiMajor, &xiMinor) == Success &&
      (xiMajor > 2 || (xiMajor == 2 && xiMinor >= 1))) {
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_RawKeyRelease);
    XIEventMask mask{XIAllDevices, static_cast<int>(bits.size()), bits.data()};
    ErrorTrap trap(d);
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    if (trap.finish()) xiOpcode_ = xiOpcode;
  }

  display_ = std::move(display);
  root_ = DefaultRootWindow(d);
  lost_ = false;
  down_.clear();
  if (!grabKeys()) {
    remove();
    return false;
  }

  GSource* raw = g_source_new(sourceFuncs(), sizeof(XSource));
  auto* xsource = reinterpret_cast<XSource*>(raw);
  xsource->owner = this;
  xsource->fd = g_source_add_unix_fd(raw, ConnectionNumber(d),
                                     static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  g_source_set_priority(raw, G_PRIORITY_HIGH);  // key presses wait for nobody
  g_source_attach(raw, g_main_context_get_thread_default());
  source_ = desktop::Source(raw);
  handler_ = std::move(handler);
  return true;
}

void X11KeyGrabber::remove() {
  source_.cancel();
  if (display_ && !lost_) ungrabKeys();
  if (display_) ++generation_;
  display_.reset();
  grabbed_ = false;
  keys_.clear();
  down_.clear();
}

// Grabs each volume key that has a keycode, with any modifiers: the keys are
// wanted with Shift, Alt, Control and the lock modifiers alike, and the rules
// decide about the modifiers. One conflicting grab undoes them all.
bool X11KeyGrabber::grabKeys() {
  Display* d = display_.get();
  keys_.clear();
  for (const auto& [sym, key] : kVolumeKeysyms) {
    const KeyCode code = XKeysymToKeycode(d, sym);
    if (code == 0) continue;  // not on this keyboard
    bool known = false;
    for (const auto& k : keys_) known = known || k.first == code;
    if (!known) keys_.emplace_back(code, key);
  }
  ErrorTrap trap(d);
  for (const auto& [code, key] : keys_) {
    XGrabKey(d, code, AnyModifier, root_, False, GrabModeAsync, GrabModeSync);
  }
  if (!trap.finish()) {
    // BadAccess: another client holds one of the keys. Ungrabbing touches only
    // this client's grabs.
    ungrabKeys();
    keys_.clear();
    grabbed_ = false;
    return false;
  }
  grabbed_ = true;
  return true;
}

void X11KeyGrabber::ungrabKeys() {
  Display* d = display_.get();
  ErrorTrap trap(d);
  for (const auto& [code, key] : keys_) XUngrabKey(d, code, AnyModifier, root_);
  trap.finish();
}

void X11KeyGrabber::dispatchPending() {
  const unsigned generation = generation_;
  while (generation == generation_ && display_ && !lost_ && XPending(display_.get()) > 0) {
    XEvent event;
    XNextEvent(display_.get(), &event);
    onEvent(event);
  }
}

void X11KeyGrabber::onEvent(XEvent& event) {
  Display* d = display_.get();
  if (event.type == KeyPress || event.type == KeyRelease) {
    for (const auto& [code, key] : keys_) {
      if (code == event.xkey.keycode) return onKey(event.xkey, key);
    }
    // Another key while a volume key is held and grabbed: it came to this
    // client and cannot be replayed; just keep the keyboard thawed.
    XAllowEvents(d, AsyncKeyboard, event.xkey.time);
    return;
  }
  if (event.type == MappingNotify) {
    XRefreshKeyboardMapping(&event.xmapping);
    if (event.xmapping.request == MappingPointer) return;
  } else if (event.type == xkbEventBase_) {
    auto& xkb = reinterpret_cast<XkbEvent&>(event);
    if (xkb.any.xkb_type == XkbMapNotify) {
      XkbRefreshKeyboardMapping(&xkb.map);
    } else if (xkb.any.xkb_type != XkbNewKeyboardNotify) {
      return;
    }
  } else if (event.type == GenericEvent && xiOpcode_ && event.xcookie.extension == *xiOpcode_) {
    if (XGetEventData(d, &event.xcookie)) {
      if (event.xcookie.evtype == XI_RawKeyRelease) {
        down_.erase(static_cast<KeyCode>(static_cast<XIRawEvent*>(event.xcookie.data)->detail));
      }
      XFreeEventData(d, &event.xcookie);
    }
    return;
  } else {
    return;
  }
  // The keymap changed: the volume keys may sit on other keycodes now.
  if (grabbed_) ungrabKeys();
  down_.clear();
  grabKeys();
}

void X11KeyGrabber::onKey(const XKeyEvent& key, VolumeKey volumeKey) {
  const auto code = static_cast<KeyCode>(key.keycode);
  const bool press = key.type == KeyPress;
  const bool repeat = press && down_.contains(code);
  if (press) {
    down_.insert(code);
  } else {
    down_.erase(code);
  }
  const AuxKeyEvent decoded =
      aux_key::make(static_cast<unsigned>(rawValue(volumeKey)),
                    press ? aux_key::kDown : aux_key::kUp, repeat, modifierFlags(key.state));
  const unsigned generation = generation_;
  // A copy: the handler may stop the tap, which must not destroy the function
  // while it runs.
  const Handler handler = handler_;
  const bool removed = handler && handler(decoded);
  if (generation != generation_ || !display_) return;
  // The press that activated the grab froze the keyboard: replaying it hands it
  // (and its release) to the focused client; thawing keeps the grab until the
  // release, which then comes here as well.
  XAllowEvents(display_.get(), removed ? AsyncKeyboard : ReplayKeyboard, key.time);
  XFlush(display_.get());
  if (press && !removed && !xiOpcode_) down_.erase(code);  // its release will not come here
}

}  // namespace

std::unique_ptr<KeyTap> makeX11KeyTap() { return std::make_unique<X11KeyGrabber>(); }

}  // namespace kesh
