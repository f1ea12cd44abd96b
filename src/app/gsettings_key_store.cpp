/*
 * Reads, writes and resets desktop settings through GSettings, each named by a schema id, an
 * optional path and a key. A call first finds its schema in a cache, then gets a kept GSettings
 * object for the place, and only then touches the key. Reads give an empty optional for an absent
 * key or a value of another type, while changes return a message saying why they failed. Both
 * caches fill during const calls and take no lock. Changes are queued by GSettings until flush
 * waits for them.
 */
#include "app/gsettings_key_store.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <map>
#include <string>
#include <utility>

#include "desktop/gobject_ptr.h"

namespace kesh {

namespace {

using desktop::GObjectPtr;
using desktop::GVariantPtr;

struct SchemaDeleter {
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaDeleter>;

class GSettingsKeyStore final : public KeyBindingStore {
 public:
  // Looks at the schema alone and ignores the path, so a key found here can still read as absent
  // when the place's path doesn't suit its schema.
  bool has(const SettingsPlace& place, std::string_view key) const override {
    GSettingsSchema* schema = lookup(place.schema);
    return schema && g_settings_schema_has_key(schema, std::string(key).c_str());
  }

  std::optional<std::vector<std::string>> readList(const SettingsPlace& place,
                                                   std::string_view key) const override {
    GVariantPtr value = read(place, key, false);
    // An empty array passes this test and comes back as an empty list, distinct from the empty
    // optional for an absent key.
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING_ARRAY)) return {};
    std::vector<std::string> list;
    gsize length = 0;
    const gchar** items = g_variant_get_strv(value.get(), &length);
    for (gsize i = 0; i < length; ++i) list.emplace_back(items[i]);
    // The array is ours but its strings belong to the variant, so they are copied above and only
    // the array is freed.
    g_free(items);
    return list;
  }

  std::optional<std::string> readText(const SettingsPlace& place,
                                      std::string_view key) const override {
    GVariantPtr value = read(place, key, false);
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return {};
    return std::string(g_variant_get_string(value.get(), nullptr));
  }

  bool userSet(const SettingsPlace& place, std::string_view key) const override {
    // GSettings gives null when the user has set nothing, so a value set by hand counts even if it
    // equals the default.
    return read(place, key, true) != nullptr;
  }

  Expected<void, std::string> writeList(const SettingsPlace& place, std::string_view key,
                                        const std::vector<std::string>& value) override {
    std::vector<const gchar*> items;
    for (const auto& item : value) items.push_back(item.c_str());
    // The pointers borrow from the caller's strings, and the array has no terminating null, so its
    // length must be passed.
    return write(place, key, g_variant_new_strv(items.data(), static_cast<gssize>(items.size())),
                 G_VARIANT_TYPE_STRING_ARRAY);
  }

  Expected<void, std::string> writeText(const SettingsPlace& place, std::string_view key,
                                        const std::string& value) override {
    return write(place, key, g_variant_new_string(value.c_str()), G_VARIANT_TYPE_STRING);
  }

  Expected<void, std::string> writeFlag(const SettingsPlace& place, std::string_view key,
                                        bool value) override {
    return write(place, key, g_variant_new_boolean(value), G_VARIANT_TYPE_BOOLEAN);
  }

  Expected<void, std::string> reset(const SettingsPlace& place, std::string_view key) override {
    GSettings* settings = open(place, key);
    if (!settings) return unexpected(missing(place, key));
    if (auto writable = writableBackend(); !writable) return writable;
    // This call reports no result, so the checks above are the only source of an error.
    g_settings_reset(settings, std::string(key).c_str());
    return {};
  }

  void flush() override { g_settings_sync(); }

 private:
  // Looked up once per schema: every menu opening reads some twenty keys.
  GSettingsSchema* lookup(const std::string& id) const {
    // A schema that isn't found stays in the map as null, so one installed later goes unseen for
    // this store's lifetime.
    auto [it, added] = schemas_.try_emplace(id);
    if (added) {
      GSettingsSchemaSource* source = g_settings_schema_source_get_default();
      if (source) it->second.reset(g_settings_schema_source_lookup(source, id.c_str(), TRUE));
    }
    return it->second.get();
  }

  static std::string missing(const SettingsPlace& place, std::string_view key) {
    return "the setting " + place.schema + " " + std::string(key) + " is not installed";
  }

  // Without dconf, GIO keeps settings in memory and drops them at exit:
  // a write there would be reported as done and lost.
  static Expected<void, std::string> writableBackend() {
    GSettingsBackend* backend = g_settings_backend_get_default();
    const char* type = G_OBJECT_TYPE_NAME(backend);
    const std::string name = type ? type : "";
    g_object_unref(backend);
    if (name == "GMemorySettingsBackend" || name == "GNullSettingsBackend") {
      return unexpected(std::string("the desktop's settings cannot be saved here (no dconf)"));
    }
    return {};
  }

  // The place's settings object when its schema is installed and has the key.
  GSettings* open(const SettingsPlace& place, std::string_view key) const {
    GSettingsSchema* schema = lookup(place.schema);
    if (!schema || !g_settings_schema_has_key(schema, std::string(key).c_str())) {
      return nullptr;
    }
    const bool relocatable = g_settings_schema_get_path(schema) == nullptr;
    // A schema without a fixed path needs one from the place, and a schema with its own must get
    // none. Relocatable with "/a/" gives true == false and goes on; relocatable with an empty path
    // gives true == true and is refused.
    if (relocatable == place.path.empty()) return nullptr;
    auto& kept = settings_[{place.schema, place.path}];
    if (!kept) {
      kept = GObjectPtr<GSettings>::adopt(
          g_settings_new_full(schema, nullptr, relocatable ? place.path.c_str() : nullptr));
    }
    // Borrowed: the map keeps ownership, so callers must not unref it.
    return kept.get();
  }

  GVariantPtr read(const SettingsPlace& place, std::string_view key, bool userOnly) const {
    GSettings* settings = open(place, key);
    if (!settings) return nullptr;
    const std::string name(key);
    return GVariantPtr(userOnly ? g_settings_get_user_value(settings, name.c_str())
                                : g_settings_get_value(settings, name.c_str()));
  }

  Expected<void, std::string> write(const SettingsPlace& place, std::string_view key,
                                    GVariant* floating, const GVariantType* type) {
    // Takes ownership before any check, so each early return below still frees the value.
    GVariantPtr value(g_variant_ref_sink(floating));
    GSettings* settings = open(place, key);
    if (!settings) return unexpected(missing(place, key));
    if (auto writable = writableBackend(); !writable) return writable;
    const std::string name(key);
    // Must follow open, which has proved that the schema and key exist; GIO aborts on an unknown
    // key.
    GSettingsSchemaKey* schemaKey = g_settings_schema_get_key(lookup(place.schema), name.c_str());
    const bool sameType =
        g_variant_type_equal(g_settings_schema_key_get_value_type(schemaKey), type);
    // The type compared above belongs to this key object, so it is released only afterwards.
    g_settings_schema_key_unref(schemaKey);
    if (!sameType)
      return unexpected("the setting " + place.schema + " " + name + " has another type");
    // False means the key is not writable, for example locked by the administrator.
    if (!g_settings_set_value(settings, name.c_str(), value.get())) {
      return unexpected("the setting " + place.schema + " " + name + " cannot be written");
    }
    return {};
  }

  mutable std::map<std::string, SchemaPtr> schemas_;
  // Keyed by schema id and path, so one relocatable schema can have several objects; the path is
  // empty for a fixed schema.
  mutable std::map<std::pair<std::string, std::string>, GObjectPtr<GSettings>> settings_;
};

}  // namespace

std::unique_ptr<KeyBindingStore> makeGSettingsKeyStore() {
  return std::make_unique<GSettingsKeyStore>();
}

}  // namespace kesh
