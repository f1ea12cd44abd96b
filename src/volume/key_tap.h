// The system-wide key hook that VolumeKeys runs on, and the decoded form of the
// auxiliary-control key events it reports. Adapters (the X11 key grabber, the
// GlobalShortcuts portal) turn their platform's key events into AuxKeyEvent;
// the rules stay platform-free.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "desktop/session_choice.h"
#include "volume/volume_state.h"

namespace kesh {

// One event as the hook sees it, in the fields of a system-defined event.
struct AuxKeyEvent {
  std::uint32_t type = 0;    // 14: system-defined
  std::int16_t subtype = 0;  // 8: auxiliary control buttons
  std::uint64_t data1 = 0;   // key code bits 16..31, key state bits 8..15, repeat bit 0
  std::uint64_t modifiers = 0;
};

namespace aux_key {
inline constexpr std::uint32_t kSystemDefined = 14;
inline constexpr std::int16_t kControlButtons = 8;
inline constexpr unsigned kDown = 0x0A;
inline constexpr unsigned kUp = 0x0B;
inline constexpr std::uint64_t kShift = 0x20000;
inline constexpr std::uint64_t kControl = 0x40000;
inline constexpr std::uint64_t kOption = 0x80000;
inline constexpr std::uint64_t kCommand = 0x100000;

constexpr std::uint64_t data1(unsigned keyCode, unsigned state, bool repeat) {
  return (std::uint64_t{keyCode & 0xFFFFu} << 16) | (std::uint64_t{state & 0xFFu} << 8) |
         (repeat ? 1u : 0u);
}

// A well-formed event of the auxiliary control buttons.
constexpr AuxKeyEvent make(unsigned keyCode, unsigned state, bool repeat = false,
                           std::uint64_t modifiers = 0) {
  return {kSystemDefined, kControlButtons, data1(keyCode, state, repeat), modifiers};
}
}  // namespace aux_key

// A key combination the hook asks for: a volume key, alone or with Shift and
// Alt held (the fine step).
struct VolumeShortcut {
  VolumeKey key = VolumeKey::up;
  bool fine = false;
  friend bool operator==(const VolumeShortcut&, const VolumeShortcut&) = default;
};

// Port: a hook that sees the volume keys before any application does.
// install() starts delivering every event to the handler, on the main thread;
// the handler's result true removes the event, false lets it reach the system.
// install() fails (false) when the keys cannot be taken over, and then leaves
// nothing installed. remove() undoes install(); enabled() is true while the
// hook is installed and still working.
//
// A hook whose keys a desktop service binds (a portal) may need the user's
// answer first: its install() succeeds once the request is under way and
// enabled() turns true when keys are bound. Such a hook keeps its binding
// through remove() and install() (only the delivery stops meanwhile), so
// reinstalling never asks the user again, and gives it up when destroyed.
class KeyTap {
 public:
  using Handler = std::function<bool(const AuxKeyEvent&)>;
  virtual ~KeyTap() = default;
  virtual bool install(Handler handler) = 0;
  virtual void remove() = 0;
  virtual bool enabled() const = 0;
  // The combinations asked for that the desktop did not bind, as of its last
  // answer; empty for hooks that take the keys themselves.
  virtual std::vector<VolumeShortcut> unboundKeys() const { return {}; }

  // For hooks whose keys a desktop service grants (the portal): what it has
  // said so far. Nothing for hooks that take the keys themselves.
  virtual std::optional<ShortcutsPortal> desktopAnswer() const { return std::nullopt; }
  // Called on the main thread after each change of desktopAnswer(), never
  // from inside a call to the hook; replaces the previous observer.
  virtual void observeAnswer(std::function<void()> changed) { (void)changed; }
  // Asks the desktop service again, in a new session, where the keys are not
  // bound (cancelled, unbound, closed, or no answer): true when a request is
  // under way afterwards, false when there is nothing to ask (keys granted
  // or a request already pending, or no such service).
  virtual bool askAgain() { return false; }
};

}  // namespace kesh
