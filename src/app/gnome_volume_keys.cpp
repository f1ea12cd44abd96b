/*
 * Moves the volume keys away from gsd-media-keys and back. take() first saves the current settings
 * as JSON in the defaults store, then empties the keys and, where customBindings_ says so, writes
 * and lists our custom keybindings. giveBack() unlists and clears those bindings, restores each
 * key from the JSON and drops the JSON last, so a failure before that leaves it for another try.
 * Both stop at the first error they see without undoing earlier writes. The queries read the store
 * anew on each call.
 */
#include "app/gnome_volume_keys.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

namespace kesh {

namespace {

using nlohmann::json;
using namespace gnome_keys;

std::string staticKey(std::string_view key) { return std::string(key) + "-static"; }

// Both [] and [""] count as empty, since a take can leave a key with either.
bool empty(const std::vector<std::string>& accelerators) {
  return std::all_of(accelerators.begin(), accelerators.end(),
                     [](const std::string& a) { return a.empty(); });
}

// gsd-media-keys re-grabs a key only when its plain setting changes, and a
// store that is handed the value it already holds reports no change. So a
// plain key that is to end up as it is gets another empty value first.
std::vector<std::string> otherEmpty(const std::optional<std::vector<std::string>>& current) {
  // [] is answered with [""]; a real list, [""] or an absent value is answered with [], so the
  // result differs from what is stored.
  if (current && current->empty()) return {""};
  return {};
}

Expected<void, std::string> failed(std::string what, const std::string& why) {
  return unexpected(std::move(what) + ": " + why);
}

}  // namespace

// The ids become part of the settings paths, and removal finds our entries by those paths: after
// an id is changed, entries written under the old one are no longer recognised as ours.
const std::vector<GnomeBinding>& GnomeVolumeKeys::bindings() {
  static const std::vector<GnomeBinding> list = {
      {"kesh-volume-up", "XF86AudioRaiseVolume", "up", "柯什音量：音量增大"},
      {"kesh-volume-down", "XF86AudioLowerVolume", "down", "柯什音量：音量减小"},
      {"kesh-volume-mute", "XF86AudioMute", "mute", "柯什音量：静音"},
      {"kesh-volume-up-fine", "<Shift><Alt>XF86AudioRaiseVolume", "up --fine",
       "柯什音量：音量微增"},
      {"kesh-volume-down-fine", "<Shift><Alt>XF86AudioLowerVolume", "down --fine",
       "柯什音量：音量微减"},
  };
  return list;
}

// The references point into the owned objects, so both pointers must be non-null, and the owning
// members must stay declared before the references that are initialised from them.
GnomeVolumeKeys::GnomeVolumeKeys(std::unique_ptr<KeyBindingStore> store,
                                 std::unique_ptr<Defaults> defaults,
                                 std::function<std::string(std::string_view)> ctlCommand,
                                 std::function<bool()> customBindings)
    : storeOwned_(std::move(store)),
      defaultsOwned_(std::move(defaults)),
      store_(*storeOwned_),
      defaults_(*defaultsOwned_),
      ctlCommand_(std::move(ctlCommand)),
      customBindings_(std::move(customBindings)) {}

SettingsPlace GnomeVolumeKeys::mediaKeys() const { return {std::string(kMediaKeysSchema), ""}; }

// Builds the instance path with its closing slash, which GSettings requires: "kesh-volume-up" ends
// up as ".../custom-keybindings/kesh-volume-up/".
SettingsPlace GnomeVolumeKeys::custom(std::string_view id) const {
  return {std::string(kCustomSchema), std::string(kCustomFolder) + std::string(id) + "/"};
}

// The views point at static strings, so they stay valid after the call. Keys that the installed
// schema lacks are left out.
std::vector<std::string_view> GnomeVolumeKeys::presentKeys() const {
  // Each "-static" key comes before its plain key: the order they are
  // emptied and restored in.
  static const std::vector<std::string> statics = [] {
    std::vector<std::string> names;
    for (const auto key : kVolumeKeys) names.push_back(staticKey(key));
    return names;
  }();
  std::vector<std::string_view> keys;
  for (std::size_t i = 0; i < std::size(kVolumeKeys); ++i) {
    if (store_.has(mediaKeys(), statics[i])) keys.push_back(statics[i]);
    if (store_.has(mediaKeys(), kVolumeKeys[i])) keys.push_back(kVolumeKeys[i]);
  }
  return keys;
}

bool GnomeVolumeKeys::available() const {
  return store_.has(mediaKeys(), "volume-up") && store_.has(mediaKeys(), kCustomList);
}

bool GnomeVolumeKeys::released() const {
  if (!available()) return false;
  for (const auto key : presentKeys()) {
    const auto value = store_.readList(mediaKeys(), key);
    // A key that cannot be read does not count against the release; only a non-empty accelerator
    // does.
    if (value && !empty(*value)) return false;
  }
  return true;
}

bool GnomeVolumeKeys::bound() const {
  if (!available()) return false;
  const auto list = store_.readList(mediaKeys(), kCustomList);
  if (!list) return false;
  for (const auto& binding : bindings()) {
    const SettingsPlace place = custom(binding.id);
    if (std::find(list->begin(), list->end(), place.path) == list->end()) return false;
    // A binding that runs another installation's command (the archive was
    // unpacked elsewhere since) does not reach this one.
    if (store_.readText(place, "command") != ctlCommand_(binding.arguments)) return false;
    // An absent value compares unequal to the text, so a half-written binding counts as not bound.
    if (store_.readText(place, "binding") != std::string(binding.accelerator)) return false;
  }
  return true;
}

bool GnomeVolumeKeys::recorded() const {
  return defaults_.readText(defaults_key::kGnomeVolumeKeysBefore).has_value();
}

// All our bindings share one schema, so asking about the first answers for the rest.
bool GnomeVolumeKeys::worksAtLockScreen() const {
  return store_.has(custom(bindings().front().id), "enable-in-lockscreen");
}

Expected<void, std::string> GnomeVolumeKeys::record() {
  // Only the first take is the user's own state; a second one would record
  // the emptied keys.
  if (recorded()) return {};
  json before = json::object();
  auto keep = [&](std::string_view key) {
    const auto value = store_.readList(mediaKeys(), key);
    // An array is the user's own value, null a default or unreadable one, as in {"volume-up":
    // ["<Super>Up"], "volume-down": null}. giveBack() turns null into a reset, so the desktop's
    // later defaults still apply.
    before[std::string(key)] = value && store_.userSet(mediaKeys(), key) ? json(*value) : json();
  };
  for (const auto key : presentKeys()) keep(key);
  keep(kCustomList);
  if (auto saved = defaults_.writeText(defaults_key::kGnomeVolumeKeysBefore, before.dump());
      !saved) {
    return failed("cannot keep GNOME's volume-key settings", saved.error().message);
  }
  return {};
}

Expected<void, std::string> GnomeVolumeKeys::take() {
  if (!available()) {
    return unexpected(std::string("GNOME's media-keys settings (") + std::string(kMediaKeysSchema) +
                      ") are not installed");
  }
  // Must come before the first write: if the copy cannot be kept, GNOME's settings are still
  // untouched.
  if (auto kept = record(); !kept) return kept;

  const SettingsPlace keys = mediaKeys();
  for (const auto key : presentKeys()) {
    // The suffix is 7 characters long; the length test keeps the subtraction from wrapping around
    // on shorter keys.
    const bool plain = key.size() < 7 || key.substr(key.size() - 7) != "-static";
    const auto current = store_.readList(keys, key);
    const std::vector<std::string> value = plain ? otherEmpty(current) : std::vector<std::string>{};
    // An empty twin can be skipped, but a plain key is written even when empty: its change is what
    // makes gsd grab again, by then with the twin already emptied.
    if (!plain && current && current->empty()) continue;
    if (auto written = store_.writeList(keys, key, value); !written) {
      return failed("cannot change GNOME's key settings", written.error());
    }
  }

  if (customBindings_()) {
    // Each binding is complete before the list names it, so gsd never reads
    // half of one.
    for (const auto& binding : bindings()) {
      const SettingsPlace place = custom(binding.id);
      // The braces run all three writes, in this order, before the loop looks at the first result,
      // so a failed name does not hold back the other two.
      for (auto result : {store_.writeText(place, "name", std::string(binding.name)),
                          store_.writeText(place, "binding", std::string(binding.accelerator)),
                          store_.writeText(place, "command", ctlCommand_(binding.arguments))}) {
        if (!result) return failed("cannot add the volume-key bindings", result.error());
      }
      if (store_.has(place, "enable-in-lockscreen")) {
        if (auto on = store_.writeFlag(place, "enable-in-lockscreen", true); !on) {
          return failed("cannot add the volume-key bindings", on.error());
        }
      }
    }
    // The user's own entries keep their places and only our missing paths are appended, so a
    // second take adds no duplicates and leaves the list unwritten.
    auto list = store_.readList(keys, kCustomList).value_or(std::vector<std::string>{});
    const std::size_t before = list.size();
    for (const auto& binding : bindings()) {
      std::string path = custom(binding.id).path;
      if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
    }
    if (list.size() != before) {
      if (auto written = store_.writeList(keys, kCustomList, list); !written) {
        return failed("cannot add the volume-key bindings", written.error());
      }
    }
  }
  store_.flush();
  return {};
}

Expected<void, std::string> GnomeVolumeKeys::removeOurBindings(bool customListWasDefault) {
  const SettingsPlace keys = mediaKeys();
  const auto list = store_.readList(keys, kCustomList);
  if (list) {
    std::vector<std::string> others;
    for (const auto& path : *list) {
      const bool ours =
          std::any_of(bindings().begin(), bindings().end(),
                      [&](const GnomeBinding& b) { return custom(b.id).path == path; });
      if (!ours) others.push_back(path);
    }
    Expected<void, std::string> written;
    // With only our entries in a list that was at its default, the list is reset. If the user had
    // set it, even to [], the remaining entries are written back as a value.
    if (others.empty() && customListWasDefault) {
      if (store_.userSet(keys, kCustomList)) written = store_.reset(keys, kCustomList);
    } else if (others.size() != list->size()) {
      written = store_.writeList(keys, kCustomList, others);
    }
    if (!written) return failed("cannot remove the volume-key bindings", written.error());
  }
  // Unlisted, the bindings do nothing; their settings are cleared so that
  // nothing of them stays in the user's store.
  for (const auto& binding : bindings()) {
    const SettingsPlace place = custom(binding.id);
    for (const auto* key : {"name", "binding", "command", "enable-in-lockscreen"}) {
      // Skips keys that the schema lacks or that hold no user value, so this also works when
      // nothing was ever bound.
      if (!store_.has(place, key) || !store_.userSet(place, key)) continue;
      if (auto reset = store_.reset(place, key); !reset) {
        return failed("cannot remove the volume-key bindings", reset.error());
      }
    }
  }
  return {};
}

Expected<void, std::string> GnomeVolumeKeys::giveBack() {
  if (!available()) {
    return unexpected(std::string("GNOME's media-keys settings (") + std::string(kMediaKeysSchema) +
                      ") are not installed");
  }
  // Without a record (the defaults file was lost), keys emptied the way a
  // take empties them go back to GNOME's defaults.
  std::optional<json> before;
  if (const auto text = defaults_.readText(defaults_key::kGnomeVolumeKeysBefore)) {
    // Parsing is set not to throw: damaged text gives a discarded value, which is no object and is
    // handled like a missing record.
    json parsed = json::parse(*text, nullptr, false);
    if (parsed.is_object()) before = std::move(parsed);
  }
  // Two kinds of absence matter here: nullopt means the key was never recorded, while a JSON null
  // means it was recorded as being at its default.
  auto recordedValue = [&](std::string_view key) -> std::optional<json> {
    if (!before) return std::nullopt;
    const auto it = before->find(std::string(key));
    if (it == before->end()) return std::nullopt;
    return *it;
  };

  // Ours go first: the shell refuses gsd's grab of a key still bound to us.
  const auto customBefore = recordedValue(kCustomList);
  if (auto removed = removeOurBindings(!customBefore || customBefore->is_null()); !removed) {
    return removed;
  }

  const SettingsPlace keys = mediaKeys();
  for (const auto key : presentKeys()) {
    const bool plain = key.size() < 7 || key.substr(key.size() - 7) != "-static";
    const auto current = store_.readList(keys, key);
    const bool currentlySet = store_.userSet(keys, key);
    std::optional<std::vector<std::string>> target;  // absent: the default
    if (const auto value = recordedValue(key)) {
      // A recorded null leaves the target absent, so the key is reset below.
      if (value->is_array()) {
        target = std::vector<std::string>();
        for (const auto& item : *value) {
          if (item.is_string()) target->push_back(item.get<std::string>());
        }
      }
    } else if (currentlySet && !(current && empty(*current))) {
      // Not recorded and not emptied by us: the user's own since.
      target = current;
    }
    // Without a target, unchanged means that no user value is set; with one, the same value must
    // be set by the user, not merely match the default.
    const bool unchanged = target ? (currentlySet && current == target) : !currentlySet;
    if (unchanged && !plain) continue;
    if (unchanged) {
      // A plain key at [] that should stay [] goes to [""] here and back to [] below, so gsd sees
      // a change and grabs the key and its twin again.
      if (auto nudged = store_.writeList(keys, key, otherEmpty(current)); !nudged) {
        return failed("cannot restore GNOME's key settings", nudged.error());
      }
    }
    auto written = target ? store_.writeList(keys, key, *target) : store_.reset(keys, key);
    if (!written) return failed("cannot restore GNOME's key settings", written.error());
  }
  // The restored settings must have reached the store before the record, the only copy of the
  // user's values, is removed.
  store_.flush();
  if (auto removed = defaults_.remove(defaults_key::kGnomeVolumeKeysBefore); !removed) {
    return failed("GNOME's keys are back, but the kept copy stays", removed.error().message);
  }
  return {};
}

}  // namespace kesh
