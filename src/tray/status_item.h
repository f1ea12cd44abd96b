// The tray item as the controller sees it: the menu as plain data, and what the
// tray host asks for coming back. The adapter publishes the item and its menu
// (StatusNotifierItem and dbusmenu on D-Bus); the logic never sees the bus.
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kesh {

// One menu entry. `key` names the entry for as long as it means the same thing
// ("quit", "scene:room"); the adapter keeps the host's id of an entry stable by
// its key. An entry with children is a submenu.
struct MenuEntry {
  std::string key;
  std::string label;
  bool separator = false;
  // Drawn with a check mark slot; `checked` ticks it.
  bool checkable = false;
  bool checked = false;
  // Key chords in the dbusmenu form, e.g. {{"Control", "q"}}.
  std::vector<std::vector<std::string>> shortcut;
  // The represented value (a scene's id), handed back when the entry is chosen.
  std::optional<std::string> value;
  std::vector<MenuEntry> children;

  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// What the item shows on the panel.
struct StatusItemLook {
  std::string id;
  std::string category;
  std::string title;
  std::string iconName;
  std::string tooltipTitle;
};

// The host's requests, delivered on the main thread.
class StatusItemDelegate {
 public:
  virtual ~StatusItemDelegate() = default;
  // The host is about to show the menu or one of its submenus. Bring the menu up
  // to date now through StatusItem::setMenu; the host may be waiting, so be quick.
  virtual void menuWillOpen() = 0;
  // An entry was chosen. Delivered at a later turn of the main loop, after the
  // host's call has been answered, so a command may run a modal dialog.
  virtual void menuEntryChosen(const MenuEntry& entry) = 0;
  // The wheel over the item: the host's delta as sent, whether it was
  // vertical, and the process name of the host that sent it ("" when it could
  // not be found): hosts disagree on the sign and the unit. Delivered like
  // menuEntryChosen.
  virtual void scrolled(int delta, bool vertical, const std::string& host) = 0;
  // The item itself was activated (a primary click on hosts that keep the menu
  // for the secondary button). Delivered like menuEntryChosen.
  virtual void activated() = 0;
};

// The icon's variant, for the level the default output is at: hosts that show
// the icon tell the levels apart by it.
enum class TrayLevel { muted, low, medium, high };

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // Replaces the whole menu and tells the host at once what changed. Returns
  // whether anything the host shows changed.
  virtual bool setMenu(const std::vector<MenuEntry>& menu) = 0;
  // The icon for the level; the host hears of it only when the variant
  // changes.
  virtual void setLevel(TrayLevel level) { (void)level; }
  // Whether a tray shows the item now (a host is registered with the
  // watcher, or a system tray embeds the icon); nothing until that is known.
  virtual std::optional<bool> shown() const { return std::nullopt; }
  // Called on the main thread after each change of shown(), never from
  // inside a call to the item; replaces the previous observer.
  virtual void observeShown(std::function<void()> changed) { (void)changed; }
};

}  // namespace kesh
