// GNOME Shell read from outside, for tests and benchmarks in the GNOME session
// of tests/harness/wayland-session --compositor gnome, whose test extension
// turns on the Shell's unsafe mode: org.gnome.Shell.Eval runs a script in the
// Shell, org.gnome.Shell.Screenshot saves part of the screen. Each call blocks
// for 5 s at most and runs no main loop; failures come back as text.
#pragma once

#include <gio/gio.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desktop/expected.h"
#include "desktop/gobject_ptr.h"

namespace kesh::test {

class GnomeShell {
 public:
  // On the session bus (GIO's shared connection).
  GnomeShell()
      : bus_(desktop::GObjectPtr<GDBusConnection>::adopt(
            g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))) {}

  bool connected() const { return static_cast<bool>(bus_); }

  // The value of `script` (an expression; its JSON form, parsed; null for
  // undefined), or why there is none: the bus, a refusal (unsafe mode off) or
  // what the script threw.
  Expected<nlohmann::json, std::string> eval(const std::string& script) const {
    auto reply = call("/org/gnome/Shell", "org.gnome.Shell", "Eval",
                      g_variant_new("(s)", script.c_str()), "(bs)");
    if (!reply) return unexpected(reply.error());
    gboolean ok = FALSE;
    const gchar* text = nullptr;
    g_variant_get(reply->get(), "(b&s)", &ok, &text);
    if (!ok)
      return unexpected(*text ? "the script failed: " + std::string(text)
                              : std::string("the Shell refused Eval (unsafe mode is off)"));
    if (!*text) return nlohmann::json();
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return unexpected("no JSON from the Shell: " + std::string(text));
    return value;
  }

  // Saves the screen's area to `file` (PNG, written by the Shell), without the
  // flash a user would see.
  std::optional<std::string> screenshotArea(int x, int y, int width, int height,
                                            const std::string& file) const {
    auto reply = call("/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot", "ScreenshotArea",
                      g_variant_new("(iiiibs)", x, y, width, height, FALSE, file.c_str()), "(bs)");
    if (!reply) return reply.error();
    gboolean ok = FALSE;
    const gchar* used = nullptr;
    g_variant_get(reply->get(), "(b&s)", &ok, &used);
    if (!ok) return "the Shell took no screenshot";
    return std::nullopt;
  }

 private:
  Expected<desktop::GVariantPtr, std::string> call(const char* path, const char* interface,
                                                   const char* method, GVariant* parameters,
                                                   const char* replyType) const {
    if (!bus_) {
      if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
      return unexpected(std::string("no session bus"));
    }
    GError* raw = nullptr;
    desktop::GVariantPtr reply(g_dbus_connection_call_sync(
        bus_.get(), "org.gnome.Shell", path, interface, method, parameters,
        G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &raw));
    desktop::GErrorPtr error(raw);
    if (!reply) return unexpected(std::string(method) + ": " + error->message);
    return reply;
  }

  desktop::GObjectPtr<GDBusConnection> bus_;
};

// ---- what the tests read of GNOME Shell 43 ---------------------------------

// A StatusNotifierItem in the top bar, as the AppIndicator extension (46)
// put it in Main.panel.statusArea ("appindicator-" and the item's bus name and
// path, or the name it registered with).
struct PanelItem {
  std::string key;
  std::string bus;     // the item's unique bus name
  std::string id;      // its Id property, as the extension read it
  std::string icon;    // the icon drawn (empty while the extension shows its loading icon)
  bool shown = false;  // visible and mapped in the top bar (with whatever icon)
  double x = 0, y = 0, width = 0, height = 0;  // on the stage
};

inline Expected<std::vector<PanelItem>, std::string> panelItems(const GnomeShell& shell) {
  const auto value = shell.eval(R"((() => Object.entries(Main.panel.statusArea)
      .filter(([key, v]) => v && key.startsWith('appindicator-'))
      .map(([key, v]) => {
        const [x, y] = v.get_transformed_position();
        const [width, height] = v.get_transformed_size();
        const icon = v.icon?.gicon;
        return { key, bus: v._indicator.busName ?? '', id: v._indicator.id ?? '',
                 icon: icon ? icon.to_string() : '',
                 shown: v.visible && v.is_mapped() && Main.panel.contains(v), x, y, width, height };
      }))())");
  if (!value) return unexpected(value.error());
  if (!value->is_array()) return unexpected("no list of items: " + value->dump());
  // An actor that is not laid out has no place (NaN, which JSON makes null).
  const auto number = [](const nlohmann::json& v, const char* key) {
    return v.contains(key) && v[key].is_number() ? v[key].get<double>() : 0.0;
  };
  const auto text = [](const nlohmann::json& v, const char* key) {
    return v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : std::string();
  };
  std::vector<PanelItem> items;
  for (const auto& v : *value)
    items.push_back({text(v, "key"), text(v, "bus"), text(v, "id"), text(v, "icon"),
                     v.contains("shown") && v["shown"] == true, number(v, "x"), number(v, "y"),
                     number(v, "width"), number(v, "height")});
  return items;
}

// Whether GNOME's own on-screen display (the volume OSD of gsd-media-keys) is
// up on any monitor; it stays up 1.5 s after each show.
inline Expected<bool, std::string> osdShown(const GnomeShell& shell) {
  const auto value = shell.eval("Main.osdWindowManager._osdWindows.some(w => w && w.visible)");
  if (!value) return unexpected(value.error());
  return value->is_boolean() && value->get<bool>();
}

// The Shell's key binding action for an X key code and modifier mask (0 when
// nothing is bound there). Each grab gets a new action, so a changed action
// means the key was grabbed anew.
inline Expected<long, std::string> keyBindingAction(const GnomeShell& shell, int keycode,
                                                    unsigned mask) {
  const auto value = shell.eval("global.display.get_keybinding_action(" + std::to_string(keycode) +
                                ", " + std::to_string(mask) + ")");
  if (!value) return unexpected(value.error());
  if (!value->is_number_integer()) return unexpected("no action number: " + value->dump());
  return value->get<long>();
}

// X key codes of the volume keys in the evdev keymap GNOME uses, and masks.
namespace keycode {
inline constexpr int kMute = 121, kLowerVolume = 122, kRaiseVolume = 123;
inline constexpr unsigned kShiftMask = 1, kAltMask = 8;  // ShiftMask, Mod1Mask
}  // namespace keycode

}  // namespace kesh::test
