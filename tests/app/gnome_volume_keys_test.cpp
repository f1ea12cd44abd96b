// Taking GNOME's volume keys and giving them back, against a store that
// behaves as dconf does (a write of the value a key already holds is no
// change) with gsd-media-keys 43's grabbing rule on top: a volume key is
// grabbed again only when its plain setting changes, and then with the plain
// and the "-static" value as they are at that moment.
#include "app/gnome_volume_keys.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "../login/login_fakes.h"

namespace kesh {
namespace {

using List = std::vector<std::string>;
using namespace gnome_keys;

const std::string kMedia(kMediaKeysSchema);
const std::string kCustom(kCustomSchema);
// The folder name holds a space, so the single quotes must survive into every bound command for
// the path to stay one word.
const std::string kCtl = "'/home/u/kesh volume/bin/kesh-volume-ctl'";

// Equality compares the held type as well as the contents, so an empty list never equals an empty
// string.
struct Value {
  std::variant<List, std::string, bool> v;
  friend bool operator==(const Value&, const Value&) = default;
};

class GsdStore final : public KeyBindingStore {
 public:
  // Schema defaults as gsd-media-keys 43 ships them.
  std::map<std::string, std::map<std::string, Value>> defaults;
  // Keyed by schema, path and key. Only what was written is here, so a missing entry means the
  // default applies and an empty map means no trace is left.
  std::map<std::tuple<std::string, std::string, std::string>, Value> user;
  // What gsd holds: volume key name -> accelerators; custom path -> accelerator.
  std::map<std::string, List> grabbed;
  std::map<std::string, std::string> customGrabbed;
  // Every change that reached the store, in order ("key" or "path key").
  std::vector<std::string> changes;
  // Writes fail from this change on.
  std::optional<std::size_t> failAfter;

  GsdStore() {
    auto& media = defaults[kMedia];
    for (const auto key : kVolumeKeys) {
      const std::string name(key);
      // The plain default is a list with one empty string, not an empty list. regrab skips it, so
      // by default the grabs come from the "-static" key alone.
      media[name] = {List{""}};
      const std::string accel = name == "volume-up"     ? "XF86AudioRaiseVolume"
                                : name == "volume-down" ? "XF86AudioLowerVolume"
                                : name == "volume-mute" ? "XF86AudioMute"
                                                        : "<Alt>" + name;
      media[name + "-static"] = {List{accel, "<Ctrl>" + accel}};
    }
    media[std::string(kCustomList)] = {List{}};
    for (const char* key : {"name", "binding", "command"}) defaults[kCustom][key] = {std::string()};
    regrabAll();
  }

  // Volume keys go first, because regrabCustom refuses whatever grabbed holds at that moment.
  void regrabAll() {
    for (const auto key : kVolumeKeys) regrab(std::string(key));
    regrabCustom();
  }

  // The path plays no part: any path under the custom schema counts as having its keys, as with a
  // relocatable schema.
  bool has(const SettingsPlace& place, std::string_view key) const override {
    auto s = defaults.find(place.schema);
    return s != defaults.end() && s->second.count(std::string(key));
  }
  std::optional<List> readList(const SettingsPlace& place, std::string_view key) const override {
    auto v = get(place, key);
    if (!v || !std::holds_alternative<List>(v->v)) return std::nullopt;
    return std::get<List>(v->v);
  }
  std::optional<std::string> readText(const SettingsPlace& place,
                                      std::string_view key) const override {
    auto v = get(place, key);
    if (!v || !std::holds_alternative<std::string>(v->v)) return std::nullopt;
    return std::get<std::string>(v->v);
  }
  // True also when the user's value equals the default, which is how a test tells a reset from
  // writing the default back.
  bool userSet(const SettingsPlace& place, std::string_view key) const override {
    return user.count({place.schema, place.path, std::string(key)}) > 0;
  }
  Expected<void, std::string> writeList(const SettingsPlace& place, std::string_view key,
                                        const List& value) override {
    return set(place, key, Value{value});
  }
  Expected<void, std::string> writeText(const SettingsPlace& place, std::string_view key,
                                        const std::string& value) override {
    return set(place, key, Value{value});
  }
  Expected<void, std::string> writeFlag(const SettingsPlace& place, std::string_view key,
                                        bool value) override {
    return set(place, key, Value{value});
  }
  // Resetting a key the user never set succeeds without recording a change or causing a new grab.
  // Otherwise the entry is erased before changed runs, so a grab sees the default again.
  Expected<void, std::string> reset(const SettingsPlace& place, std::string_view key) override {
    if (failing()) return unexpected(std::string("read-only"));
    if (!has(place, key)) return unexpected(std::string("missing"));
    if (user.erase({place.schema, place.path, std::string(key)})) changed(place, key);
    return {};
  }
  void flush() override {}

 private:
  std::optional<Value> get(const SettingsPlace& place, std::string_view key) const {
    if (!has(place, key)) return std::nullopt;
    auto u = user.find({place.schema, place.path, std::string(key)});
    if (u != user.end()) return u->second;
    return defaults.at(place.schema).at(std::string(key));
  }
  // Counts changes, not calls: with failAfter at 5, five changes get through and then each write
  // or reset fails, even one that would have changed nothing.
  bool failing() const { return failAfter && changes.size() >= *failAfter; }
  Expected<void, std::string> set(const SettingsPlace& place, std::string_view key, Value value) {
    if (failing()) return unexpected(std::string("read-only"));
    if (!has(place, key)) return unexpected(std::string("missing"));
    // dconf compares with what the user's database holds: a key that is not
    // in it yet changes even to its default value.
    const auto id = std::make_tuple(place.schema, place.path, std::string(key));
    const auto held = user.find(id);
    // Worked out before the assignment below, which overwrites the held value and moves from the
    // new one.
    const bool same = held != user.end() && held->second == value;
    user[id] = std::move(value);
    // Comes after the value is stored, since a grab started from here reads the store again and
    // must find the new value.
    if (!same) changed(place, key);
    return {};
  }
  void changed(const SettingsPlace& place, std::string_view key) {
    changes.push_back(place.path.empty() ? std::string(key) : place.path + " " + std::string(key));
    // A write to a binding or command under a custom path grabs nothing by itself. Such a binding
    // takes effect only with the next change of the custom list, so it has to be complete before
    // its path is listed.
    if (place.schema != kMedia) return;
    const std::string name(key);
    if (name == kCustomList) regrabCustom();
    // A "-static" name is not matched here, so emptying volume-up-static alone leaves its
    // accelerators grabbed until volume-up itself changes.
    if (std::find(std::begin(kVolumeKeys), std::end(kVolumeKeys), name) != std::end(kVolumeKeys))
      regrab(name);
  }
  // Joins the plain and static accelerators and drops empty ones. At the defaults volume-up gives
  // XF86AudioRaiseVolume and <Ctrl>XF86AudioRaiseVolume. Both keys must exist in the defaults,
  // because the reads are dereferenced unchecked.
  void regrab(const std::string& name) {
    List all;
    for (const auto& k : {name, name + "-static"}) {
      const List held = *readList({kMedia, ""}, k);
      for (const auto& a : held)
        if (!a.empty()) all.push_back(a);
    }
    grabbed[name] = all;
  }
  void regrabCustom() {
    // The shell refuses an accelerator that gsd already holds for a volume key.
    std::set<std::string> taken;
    for (auto& [k, accels] : grabbed) taken.insert(accels.begin(), accels.end());
    customGrabbed.clear();
    const List paths = *readList({kMedia, ""}, kCustomList);
    for (const auto& path : paths) {
      const auto binding = *readText({kCustom, path}, "binding");
      // A refused path is simply left out and not tried again when the volume key is freed later.
      // Only another change of the custom list gives it a new chance.
      if (!taken.count(binding)) customGrabbed[path] = binding;
    }
  }
};

class GnomeVolumeKeysTest : public ::testing::Test {
 protected:
  GsdStore* store_ = nullptr;
  testing::FakeDefaults* defaults_ = nullptr;
  bool wayland_ = true;
  std::unique_ptr<GnomeVolumeKeys> keys_;

  // Ownership moves into keys_, and the raw pointers are kept so tests can look inside and inject
  // failures. Calling it again replaces all three together.
  void make(std::unique_ptr<GsdStore> store = std::make_unique<GsdStore>()) {
    store_ = store.get();
    auto defaults = std::make_unique<testing::FakeDefaults>();
    defaults_ = defaults.get();
    keys_ = std::make_unique<GnomeVolumeKeys>(
        std::move(store), std::move(defaults),
        [](std::string_view args) { return kCtl + " " + std::string(args); },
        [this] { return wayland_; });
  }
  void SetUp() override { make(); }

  // A released key keeps its entry in grabbed with an empty list, so the lists have to be looked
  // at, not the size of the map.
  bool gsdHoldsAVolumeKey() const {
    for (auto& [k, accels] : store_->grabbed)
      if (!accels.empty()) return true;
    return false;
  }
  std::string ours(std::string_view id) const {
    return std::string(kCustomFolder) + std::string(id) + "/";
  }
  // Everything the user would see in dconf-editor.
  auto snapshot() const { return store_->user; }
};

TEST_F(GnomeVolumeKeysTest, TakingFreesEveryKeyAtOnceAndBindsTheAbsoluteCommand) {
  // The user's own binding, and a plain key they emptied themselves before:
  // the static one must go all the same.
  const std::string theirs = std::string(kCustomFolder) + "custom0/";
  // The binding is written before the list, as the list write is what grabs it. In the other order
  // the empty default would be grabbed and stay.
  ASSERT_TRUE(store_->writeText({kCustom, theirs}, "binding", "<Super>t"));
  ASSERT_TRUE(store_->writeList({kMedia, ""}, kCustomList, {theirs}));
  // The static accelerators are still grabbed after this. Writing the same empty list once more
  // would be no change, so take has to make the plain key really change to free them.
  ASSERT_TRUE(store_->writeList({kMedia, ""}, "volume-up", {}));
  ASSERT_TRUE(gsdHoldsAVolumeKey());
  EXPECT_FALSE(keys_->released());
  EXPECT_FALSE(keys_->bound());

  ASSERT_TRUE(keys_->take());
  EXPECT_FALSE(gsdHoldsAVolumeKey()) << "gsd must let go of every volume key without a restart";
  EXPECT_TRUE(keys_->released());
  EXPECT_TRUE(keys_->bound());
  EXPECT_TRUE(keys_->recorded());
  const auto list = *store_->readList({kMedia, ""}, kCustomList);
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list.front(), theirs) << "the user's own bindings stay";
  const std::pair<const char*, const char*> expected[] = {
      {"XF86AudioRaiseVolume", " up"},
      {"XF86AudioLowerVolume", " down"},
      {"XF86AudioMute", " mute"},
      {"<Shift><Alt>XF86AudioRaiseVolume", " up --fine"},
      {"<Shift><Alt>XF86AudioLowerVolume", " down --fine"}};
  // Entry 0 is the user's, so ours start at 1: for i = 3, list[4] must hold
  // <Shift><Alt>XF86AudioRaiseVolume and run the command with " up --fine". A grab refused because
  // gsd still held the key would show here as an empty string.
  for (std::size_t i = 0; i < 5; ++i) {
    const SettingsPlace place{kCustom, list[i + 1]};
    EXPECT_EQ(store_->customGrabbed[list[i + 1]], expected[i].first);
    EXPECT_EQ(*store_->readText(place, "command"), kCtl + expected[i].second);
  }
  EXPECT_EQ(store_->customGrabbed[theirs], "<Super>t");
}

TEST_F(GnomeVolumeKeysTest, GivingBackRestoresEachKeyAsItWasAndRemovesOnlyOurs) {
  // One key of the user's own, one emptied by them, the rest at GNOME's
  // defaults; one custom binding of theirs.
  const std::string theirs = std::string(kCustomFolder) + "custom0/";
  ASSERT_TRUE(store_->writeText({kCustom, theirs}, "binding", "<Super>t"));
  ASSERT_TRUE(store_->writeList({kMedia, ""}, kCustomList, {theirs}));
  // Static before plain, so that the grab made by the plain write sees both. Reversed,
  // grabbedBefore would keep XF86AudioMute from the old static value and could not match the state
  // after giving back.
  ASSERT_TRUE(store_->writeList({kMedia, ""}, "volume-mute-static", {"<Super>m"}));
  ASSERT_TRUE(store_->writeList({kMedia, ""}, "volume-mute", {"<Super>m"}));
  ASSERT_TRUE(store_->writeList({kMedia, ""}, "volume-up-quiet-static", {}));
  ASSERT_TRUE(store_->writeList({kMedia, ""}, "volume-up-quiet", {}));
  const auto before = snapshot();
  const auto grabbedBefore = store_->grabbed;

  ASSERT_TRUE(keys_->take());
  // By now the keys are emptied. Recording again would save those empty lists as the user's own
  // values and lose <Super>m.
  ASSERT_TRUE(keys_->take()) << "a second take keeps the first record";
  // Leaves only the changes made by giveBack, so the order checked at the end is not mixed up with
  // that of the takes.
  store_->changes.clear();
  ASSERT_TRUE(keys_->giveBack());

  EXPECT_EQ(snapshot(), before) << "every key as before, defaults reset rather than written";
  EXPECT_EQ(store_->grabbed, grabbedBefore) << "gsd holds GNOME's keys again";
  EXPECT_EQ(store_->customGrabbed.size(), 1u);
  EXPECT_FALSE(keys_->recorded());
  EXPECT_FALSE(keys_->bound());
  // Our bindings went before any volume key was grabbed again.
  const auto list = std::find(store_->changes.begin(), store_->changes.end(), kCustomList);
  const auto firstPlain = std::find(store_->changes.begin(), store_->changes.end(), "volume-up");
  EXPECT_LT(list, firstPlain);
}

TEST_F(GnomeVolumeKeysTest, FromDefaultsTheRoundTripLeavesNoUserValueBehind) {
  ASSERT_TRUE(keys_->take());
  ASSERT_TRUE(keys_->giveBack());
  EXPECT_TRUE(store_->user.empty()) << "future GNOME defaults still reach the user";
  EXPECT_TRUE(gsdHoldsAVolumeKey());
}

TEST_F(GnomeVolumeKeysTest, OnX11NothingIsBoundAndTheKeysAreOnlyReleased) {
  // The lambda given to keys_ reads wayland_ at each call, so setting it after SetUp still counts.
  wayland_ = false;
  ASSERT_TRUE(keys_->take());
  EXPECT_FALSE(gsdHoldsAVolumeKey());
  EXPECT_TRUE(store_->readList({kMedia, ""}, kCustomList)->empty());
  EXPECT_FALSE(keys_->bound());
  ASSERT_TRUE(keys_->giveBack());
  EXPECT_TRUE(store_->user.empty());
}

TEST_F(GnomeVolumeKeysTest, BindingsOfAnotherInstallationAreNotOursUntilTakenAgain) {
  ASSERT_TRUE(keys_->take());
  // The path and accelerator stay ours and only the command differs, so bound has to compare the
  // command too.
  ASSERT_TRUE(store_->writeText({kCustom, ours("kesh-volume-up")}, "command",
                                "'/opt/old/bin/kesh-volume-ctl' up"));
  EXPECT_FALSE(keys_->bound());
  ASSERT_TRUE(keys_->take());
  EXPECT_TRUE(keys_->bound());
  // The five paths are already listed when the second take runs, so appending without a check
  // would give ten.
  EXPECT_EQ(store_->readList({kMedia, ""}, kCustomList)->size(), 5u) << "listed once";
}

TEST_F(GnomeVolumeKeysTest, MissingSchemaOrKeysAreReportedOrSkipped) {
  auto bare = std::make_unique<GsdStore>();
  // Erased after the constructor has done its first grab, which needs the schema. From then on
  // writes to it fail as missing and cause no grab.
  bare->defaults.erase(kMedia);
  make(std::move(bare));
  EXPECT_FALSE(keys_->available());
  const auto taken = keys_->take();
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("not installed"), std::string::npos);
  EXPECT_FALSE(keys_->giveBack());
  EXPECT_TRUE(store_->changes.empty());
  EXPECT_FALSE(keys_->recorded());

  // An older gsd without the precise keys, and a newer one whose bindings
  // work at the lock screen.
  auto older = std::make_unique<GsdStore>();
  // The plain and static keys go as a pair, since regrab reads both whenever the plain one
  // changes.
  older->defaults[kMedia].erase("volume-up-precise");
  older->defaults[kMedia].erase("volume-up-precise-static");
  older->defaults[kCustom]["enable-in-lockscreen"] = {false};
  make(std::move(older));
  EXPECT_TRUE(keys_->worksAtLockScreen());
  ASSERT_TRUE(keys_->take());
  // Keys that do not exist must not count as still held, or this could never become true here.
  EXPECT_TRUE(keys_->released());
  EXPECT_EQ(store_->readList({kMedia, ""}, "volume-up-precise"), std::nullopt);
  EXPECT_TRUE(std::get<bool>(
      store_->user.at({kCustom, ours("kesh-volume-mute"), "enable-in-lockscreen"}).v));
  ASSERT_TRUE(keys_->giveBack());
  EXPECT_TRUE(store_->user.empty());
}

TEST_F(GnomeVolumeKeysTest, AFailedWriteIsReportedAndTheRecordStillGivesEverythingBack) {
  ASSERT_TRUE(store_->writeList({kMedia, ""}, "volume-down", {"<Super>d"}));
  const auto before = snapshot();
  // The setup write already counts as one change, and failAfter is measured against the whole
  // list, so it is cleared to let exactly five through.
  store_->changes.clear();
  store_->failAfter = 5;
  const auto taken = keys_->take();
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("read-only"), std::string::npos);
  // The record has to outlive the failed take, as it is the only place that still knows <Super>d.
  EXPECT_TRUE(keys_->recorded());
  store_->failAfter.reset();
  ASSERT_TRUE(keys_->giveBack());
  EXPECT_EQ(snapshot(), before);

  // The record cannot be kept: nothing changes.
  defaults_->failure = DefaultsError{"g-file-error-quark", 1, "defaults.ini: read-only"};
  store_->changes.clear();
  EXPECT_FALSE(keys_->take());
  EXPECT_TRUE(store_->changes.empty());
}

// With the record gone, <Super>d cannot be recovered. Volume-down returns to GNOME's default
// instead, which at least leaves the user with working keys.
TEST_F(GnomeVolumeKeysTest, WithoutARecordGivingBackResetsWhatATakeEmptied) {
  ASSERT_TRUE(store_->writeList({kMedia, ""}, "volume-down", {"<Super>d"}));
  ASSERT_TRUE(keys_->take());
  ASSERT_TRUE(defaults_->remove(defaults_key::kGnomeVolumeKeysBefore));  // the file was lost
  ASSERT_TRUE(keys_->giveBack());
  EXPECT_TRUE(gsdHoldsAVolumeKey());
  EXPECT_FALSE(keys_->bound());
  // Checks both halves of each key, since a static value left empty would keep the default
  // accelerators from being grabbed.
  for (const auto key : kVolumeKeys) {
    EXPECT_FALSE(store_->userSet({kMedia, ""}, key)) << key;
    EXPECT_FALSE(store_->userSet({kMedia, ""}, std::string(key) + "-static")) << key;
  }
}

}  // namespace
}  // namespace kesh
