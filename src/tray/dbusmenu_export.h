// The tray menu as com.canonical.dbusmenu (version 3): the entries as a tree
// whose ids stay with their keys, each new menu sent to the host as the
// changes it makes (ItemsPropertiesUpdated, LayoutUpdated), the host's reads
// answered from the tree, and its openings and clicks handed to the owner.
// Every call is answered, none with an error, with work bounded by the menu:
// a burst of openings shares one refresh. Main thread only.
#pragma once

#include "desktop/gobject_ptr.h"
#include "tray/dbusmenu_call.h"
#include "tray/gdbus_handles.h"
#include "tray/status_item.h"

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace kesh::tray {

using Chords = std::vector<std::vector<std::string>>;
using MenuPropertyValue = std::variant<std::string, std::int32_t, Chords>;
// Sorted by name, so that equal menus give equal messages.
using MenuProperties = std::map<std::string, MenuPropertyValue>;

// One entry as the host sees it.
struct MenuNode {
  MenuProperties properties;
  std::vector<std::int32_t> children;
  // Only an entry that can be chosen has one: what a click hands back.
  std::optional<MenuEntry> entry;
};

// By id; 0 is the root.
using MenuTree = std::unordered_map<std::int32_t, MenuNode>;

// What one new menu changed for the host.
struct MenuChanges {
  std::vector<std::pair<std::int32_t, MenuProperties>> updated;
  std::vector<std::pair<std::int32_t, std::vector<std::string>>> removed;
  // Entries (0 is the root) whose list of children changed.
  std::vector<std::int32_t> layoutParents;

  bool empty() const { return updated.empty() && removed.empty() && layoutParents.empty(); }
};

// The properties the host reads for `entry`.
MenuProperties menuPropertiesOf(const MenuEntry& entry);

// Hands out the host's ids: one per entry key and kind, small and increasing,
// never given to another key.
class MenuIds {
 public:
  MenuTree build(const std::vector<MenuEntry>& menu);

 private:
  void addChildren(MenuTree& tree, std::int32_t parent, const std::vector<MenuEntry>& entries,
                   std::unordered_map<std::string, int>& seen);

  std::unordered_map<std::string, std::int32_t> ids_;
  std::int32_t next_ = 1;
};

MenuChanges diffMenus(const MenuTree& before, const MenuTree& after);

class DBusMenuExport {
 public:
  // Openings closer together than this after a refresh are answered from it.
  static constexpr std::chrono::milliseconds kRefreshGap{50};

  struct Owner {
    // The host is about to show the menu: bring it up to date through
    // setMenu before this returns. At most once per kRefreshGap.
    std::function<void()> willOpen;
    // An entry was clicked; the host's call is still being answered.
    std::function<void(const MenuEntry&)> clicked;
  };

  explicit DBusMenuExport(Owner owner);
  DBusMenuExport(const DBusMenuExport&) = delete;
  DBusMenuExport& operator=(const DBusMenuExport&) = delete;

  // Replaces the whole menu and sends the host what changed. Returns whether
  // anything the host shows changed.
  bool setMenu(const std::vector<MenuEntry>& menu);

  // For the owner to register at `path` (with this object as user data);
  // once registered, `sendTo` lets the signals go out on `bus`, and
  // sendTo(nullptr, ...) holds them back again.
  GDBusInterfaceInfo* interfaceInfo() const { return info_->interfaces[0]; }
  const GDBusInterfaceVTable* vtable() const { return &table_; }
  void sendTo(GDBusConnection* bus, const char* path);

 private:
  void onCall(const gchar* method, GVariant* args, GDBusMethodInvocation* invocation);
  void answer(const GetLayoutCall& call, GDBusMethodInvocation* invocation);
  void answer(const GetGroupPropertiesCall& call, GDBusMethodInvocation* invocation);
  void answer(const GetPropertyCall& call, GDBusMethodInvocation* invocation);
  void answer(const EventCall& call, GDBusMethodInvocation* invocation);
  void answer(const EventGroupCall& call, GDBusMethodInvocation* invocation);
  void answer(const AboutToShowCall& call, GDBusMethodInvocation* invocation);
  void answer(const AboutToShowGroupCall& call, GDBusMethodInvocation* invocation);
  GVariant* property(const gchar* name) const;
  // Asks the owner to bring the menu up to date, answers the host with
  // `reply(changed)`, then sends the signals the refresh produced: hosts that
  // act on needUpdate read the layout after the answer, the others update
  // their copy from the signals. Within kRefreshGap of the last refresh the
  // owner is not asked and the answer is reply(false).
  void refreshAndReply(GDBusMethodInvocation* invocation,
                       const std::function<GVariant*(bool changed)>& reply);
  void clicked(std::int32_t id);
  void emitChanges(const MenuChanges& changes);
  void emitSignal(const char* name, desktop::GVariantPtr params);
  void flushHeldSignals();

  static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                       gpointer self);
  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* name, GError**, gpointer self);

  Owner owner_;
  NodeInfoPtr info_;
  // GDBus keeps a pointer to this for as long as the object is exported.
  const GDBusInterfaceVTable table_ = {onMethod, onGet, nullptr, {}};
  GDBusConnection* bus_ = nullptr;
  std::string path_;

  std::vector<MenuEntry> menu_;
  MenuIds ids_;
  MenuTree tree_;
  std::uint32_t revision_ = 1;
  // Set while the owner refreshes the menu for an opening.
  bool refreshing_ = false;
  bool refreshChanged_ = false;
  // When the last refresh ended (monotonic µs).
  std::optional<gint64> refreshedAt_;
  std::vector<std::pair<const char*, desktop::GVariantPtr>> heldSignals_;
  // The GetLayout answers made for layoutsRevision_, oldest first, by what
  // they answer.
  static constexpr std::size_t kMostCachedLayouts = 8;
  std::vector<std::pair<GetLayoutCall, desktop::GVariantPtr>> layouts_;
  std::uint32_t layoutsRevision_ = 0;
};

}  // namespace kesh::tray
