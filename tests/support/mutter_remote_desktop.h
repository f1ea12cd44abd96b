// Real input on GNOME through mutter's org.gnome.Mutter.RemoteDesktop, as a
// remote desktop client sends it: a session's virtual keyboard and pointer
// (made on their first event) feed the compositor's own input pipeline, key
// bindings, key repeat and pointer barriers included. A session answers only
// the bus connection that made it and ends with it (or when this object
// goes). Its devices come and go with it; when no other device of their kind
// exists, Xwayland announces that to its X clients (XInput 2 hierarchy and
// property events). Calls block until mutter has taken the event; failures
// come back as text.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "desktop/gobject_ptr.h"

namespace kesh::test {

// X keysyms, as NotifyKeyboardKeysym takes them.
namespace keysym {
inline constexpr std::uint32_t kRaiseVolume = 0x1008ff13;  // XF86AudioRaiseVolume
inline constexpr std::uint32_t kLowerVolume = 0x1008ff11;  // XF86AudioLowerVolume
inline constexpr std::uint32_t kMute = 0x1008ff12;         // XF86AudioMute
inline constexpr std::uint32_t kShiftL = 0xffe1;
inline constexpr std::uint32_t kAltL = 0xffe9;
}  // namespace keysym

class RemoteDesktopSession {
 public:
  // Creates and starts a session on the session bus; see error().
  RemoteDesktopSession()
      : bus_(desktop::GObjectPtr<GDBusConnection>::adopt(
            g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))) {
    if (!bus_) {
      error_ = "no session bus";
      return;
    }
    GError* raw = nullptr;
    desktop::GVariantPtr reply(g_dbus_connection_call_sync(
        bus_.get(), kService, "/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop",
        "CreateSession", nullptr, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
        nullptr, &raw));
    desktop::GErrorPtr error(raw);
    if (!reply) {
      error_ = std::string("CreateSession: ") + error->message;
      return;
    }
    const gchar* path = nullptr;
    g_variant_get(reply.get(), "(&o)", &path);
    path_ = path;
    if (auto failed = call("Start", nullptr)) {
      error_ = *failed;
      path_.clear();
    }
  }
  ~RemoteDesktopSession() { close(); }
  RemoteDesktopSession(const RemoteDesktopSession&) = delete;
  RemoteDesktopSession& operator=(const RemoteDesktopSession&) = delete;

  bool open() const { return !path_.empty(); }
  // Why the session could not be had; empty when it is open.
  const std::string& error() const { return error_; }

  std::optional<std::string> key(std::uint32_t sym, bool pressed) {
    return call("NotifyKeyboardKeysym", g_variant_new("(ub)", sym, pressed));
  }
  // Presses the `held` keys in order, taps `sym`, releases them in reverse.
  std::optional<std::string> tap(std::uint32_t sym,
                                 std::initializer_list<std::uint32_t> held = {}) {
    for (const auto h : held)
      if (auto failed = key(h, true)) return failed;
    auto failed = key(sym, true);
    if (!failed) failed = key(sym, false);
    for (auto it = std::rbegin(held); it != std::rend(held); ++it)
      if (auto released = key(*it, false); released && !failed) failed = released;
    return failed;
  }

  std::optional<std::string> moveBy(double dx, double dy) {
    return call("NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
  }
  // Absolute motion needs a screen cast stream, so this moves relatively from
  // the bottom right corner of the `width` x `height` screen, where the
  // pointer comes to rest against the edges; GNOME's hot corner and its
  // pointer barriers are at the top left.
  std::optional<std::string> moveTo(double x, double y, int width, int height) {
    if (auto failed = moveBy(4.0 * width, 4.0 * height)) return failed;
    return moveBy(x - (width - 1), y - (height - 1));
  }
  // `button`: a Linux input event code (BTN_LEFT is 0x110).
  std::optional<std::string> button(int button, bool pressed) {
    return call("NotifyPointerButton", g_variant_new("(ib)", button, pressed));
  }
  // Wheel notches on the vertical axis: negative is up (away from the user).
  std::optional<std::string> wheel(int steps) {
    return call("NotifyPointerAxisDiscrete", g_variant_new("(ui)", 0u, steps));
  }

  // Stops the session: its devices go. Nothing when it is not open.
  std::optional<std::string> close() {
    if (path_.empty()) return std::nullopt;
    auto failed = call("Stop", nullptr);
    path_.clear();
    return failed;
  }

 private:
  static constexpr const char* kService = "org.gnome.Mutter.RemoteDesktop";

  std::optional<std::string> call(const char* method, GVariant* parameters) {
    if (path_.empty()) {
      if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
      return std::string(method) + ": no session (" + error_ + ")";
    }
    GError* raw = nullptr;
    desktop::GVariantPtr reply(g_dbus_connection_call_sync(
        bus_.get(), kService, path_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", method,
        parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &raw));
    desktop::GErrorPtr error(raw);
    if (!reply) return std::string(method) + ": " + error->message;
    return std::nullopt;
  }

  desktop::GObjectPtr<GDBusConnection> bus_;
  std::string path_;
  std::string error_;
};

}  // namespace kesh::test
