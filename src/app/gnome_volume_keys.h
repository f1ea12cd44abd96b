// Taking GNOME's volume keys over and giving them back, with the user's
// consent: gnome-settings-daemon's media-keys settings read and written
// through a small settings port, the user's own values kept in the defaults
// store until they are given back. Platform-free; main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell_ports.h"
#include "desktop/defaults.h"
#include "desktop/expected.h"

namespace kesh {

// Where a group of settings lives: a schema and, for a relocatable schema,
// the path of one instance (empty for a schema with a fixed path).
struct SettingsPlace {
  std::string schema;
  std::string path;

  friend bool operator==(const SettingsPlace&, const SettingsPlace&) = default;
};

// The desktop's settings store as the key hand-off needs it. Every read of a
// schema or key that is not installed reads as absent; every write names what
// failed. Writes reach the store in the order they are made.
class KeyBindingStore {
 public:
  virtual ~KeyBindingStore() = default;
  // The schema is installed and has the key.
  virtual bool has(const SettingsPlace& place, std::string_view key) const = 0;
  // A string-list key's value; absent when not installed or of another type.
  virtual std::optional<std::vector<std::string>> readList(const SettingsPlace& place,
                                                           std::string_view key) const = 0;
  // A string key's value; absent when not installed or of another type.
  virtual std::optional<std::string> readText(const SettingsPlace& place,
                                              std::string_view key) const = 0;
  // The user has a value of their own for the key (not the schema's default).
  virtual bool userSet(const SettingsPlace& place, std::string_view key) const = 0;
  virtual Expected<void, std::string> writeList(const SettingsPlace& place, std::string_view key,
                                                const std::vector<std::string>& value) = 0;
  virtual Expected<void, std::string> writeText(const SettingsPlace& place, std::string_view key,
                                                const std::string& value) = 0;
  virtual Expected<void, std::string> writeFlag(const SettingsPlace& place, std::string_view key,
                                                bool value) = 0;
  // Back to the schema's default, which later defaults of the desktop follow.
  virtual Expected<void, std::string> reset(const SettingsPlace& place, std::string_view key) = 0;
  // Returns once every write made so far has reached the store.
  virtual void flush() = 0;
};

namespace gnome_keys {
inline constexpr std::string_view kMediaKeysSchema = "org.gnome.settings-daemon.plugins.media-keys";
inline constexpr std::string_view kCustomSchema =
    "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
inline constexpr std::string_view kCustomList = "custom-keybindings";
inline constexpr std::string_view kCustomFolder =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";
// The volume keys of gsd-media-keys, each with a "-static" twin. gsd grabs a
// key's value and its twin's together, and only when the plain key changes.
inline constexpr std::string_view kVolumeKeys[] = {
    "volume-up",         "volume-down",       "volume-mute",       "volume-up-quiet",
    "volume-down-quiet", "volume-mute-quiet", "volume-up-precise", "volume-down-precise",
};
}  // namespace gnome_keys

// One custom keybinding of ours: its place's last path element, its
// accelerator and the argument of kesh-volume-ctl it runs.
struct GnomeBinding {
  std::string_view id;
  std::string_view accelerator;
  std::string_view arguments;
  std::string_view name;
};

class GnomeVolumeKeys final : public DesktopVolumeKeys {
 public:
  // The five bindings that the compositor path needs.
  static const std::vector<GnomeBinding>& bindings();

  // `ctlCommand` turns kesh-volume-ctl's arguments into the command line that
  // gsd runs (the installation's absolute path, quoted for a shell parser).
  // Where `customBindings` says so (a Wayland session without a shortcuts
  // portal; asked on first use) taking the keys also binds them to that
  // command; elsewhere the program's own key tap takes them once GNOME lets go.
  GnomeVolumeKeys(std::unique_ptr<KeyBindingStore> store, std::unique_ptr<Defaults> defaults,
                  std::function<std::string(std::string_view arguments)> ctlCommand,
                  std::function<bool()> customBindings);

  // DesktopVolumeKeys
  bool available() const override;
  bool released() const override;
  bool bound() const override;
  bool recorded() const override;
  bool bindsKeys() const override { return customBindings_(); }
  bool worksAtLockScreen() const override;
  Expected<void, std::string> take() override;
  Expected<void, std::string> giveBack() override;

 private:
  SettingsPlace mediaKeys() const;
  SettingsPlace custom(std::string_view id) const;
  std::vector<std::string_view> presentKeys() const;
  Expected<void, std::string> record();
  Expected<void, std::string> removeOurBindings(bool customListWasDefault);

  std::unique_ptr<KeyBindingStore> storeOwned_;
  std::unique_ptr<Defaults> defaultsOwned_;
  KeyBindingStore& store_;
  Defaults& defaults_;
  std::function<std::string(std::string_view)> ctlCommand_;
  std::function<bool()> customBindings_;
};

}  // namespace kesh
