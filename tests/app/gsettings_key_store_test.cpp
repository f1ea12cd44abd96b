// GNOME's volume keys taken and given back through the real GSettings with
// dconf, on the session's private bus, with the media-keys schemas that
// gnome-settings-daemon installs. What reached dconf is read back by another
// client (the dconf tool), as gsd would see it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/gnome_volume_keys.h"
#include "app/gsettings_key_store.h"
#include "desktop/glib_key_file_defaults.h"
#include "support/command_run.h"
#include "support/temporary_folder.h"

namespace kesh {
namespace {

constexpr const char* kFolder = "/org/gnome/settings-daemon/plugins/media-keys/";
const std::string kCtl = "'/home/u/kesh volume/bin/kesh-volume-ctl'";

std::string dconfRead(const std::string& key) {
  auto out = test::runCommand("dconf read " + std::string(kFolder) + key).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string dconfDump() { return test::runCommand(std::string("dconf dump ") + kFolder).out; }

class GSettingsKeyStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // dconf's service, started by the bus on first use, writes where the
    // bus's activation environment says; this process reads from its own.
    // Both name a fresh folder, as one login session's would.
    static testing::TemporaryFolder config;
    g_setenv("XDG_CONFIG_HOME", config.path().c_str(), TRUE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    GVariantBuilder env;
    g_variant_builder_init(&env, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&env, "{ss}", "XDG_CONFIG_HOME", config.path().c_str());
    g_variant_builder_add(&env, "{ss}", "XDG_RUNTIME_DIR", g_getenv("XDG_RUNTIME_DIR"));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "UpdateActivationEnvironment", g_variant_new("(a{ss})", &env), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
    g_object_unref(bus);
  }

  void SetUp() override {
    ASSERT_EQ(test::runCommand(std::string("dconf reset -f ") + kFolder).status, 0);
    keys_ = std::make_unique<GnomeVolumeKeys>(
        makeGSettingsKeyStore(),
        std::make_unique<GLibKeyFileDefaults>(folder_.path() / "defaults.ini"),
        [](std::string_view args) { return kCtl + " " + std::string(args); }, [] { return true; });
  }

  testing::TemporaryFolder folder_;
  std::unique_ptr<GnomeVolumeKeys> keys_;
};

TEST_F(GSettingsKeyStoreTest, TakeAndGiveBackReachDconfAndLeaveItAsItWas) {
  ASSERT_TRUE(keys_->available()) << "gnome-settings-daemon's schemas must be installed";
  ASSERT_EQ(test::runCommand("dconf write " + std::string(kFolder) + "volume-mute \"['<Super>m']\"")
                .status,
            0);
  const std::string before = dconfDump();

  const auto taken = keys_->take();
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(dconfRead("volume-up-static"), "@as []");
  EXPECT_EQ(dconfRead("volume-mute"), "@as []");
  EXPECT_EQ(dconfRead("custom-keybindings"),
            "['/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/kesh-volume-up/', "
            "'/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/kesh-volume-down/', "
            "'/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/kesh-volume-mute/', "
            "'/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/"
            "kesh-volume-up-fine/', "
            "'/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/"
            "kesh-volume-down-fine/']");
  EXPECT_EQ(dconfRead("custom-keybindings/kesh-volume-up-fine/command"),
            "\"'/home/u/kesh volume/bin/kesh-volume-ctl' up --fine\"");
  EXPECT_EQ(dconfRead("custom-keybindings/kesh-volume-down-fine/binding"),
            "'<Shift><Alt>XF86AudioLowerVolume'");
  EXPECT_TRUE(keys_->released());
  EXPECT_TRUE(keys_->bound());

  const auto given = keys_->giveBack();
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(dconfDump(), before) << "only the user's own value is left";
  EXPECT_FALSE(keys_->bound());
}

}  // namespace
}  // namespace kesh
