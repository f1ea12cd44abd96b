// The message kesh-volume-ctl puts on the bus: what GApplication's
// org.freedesktop.Application interface expects, asking for no reply.
#include <gtest/gtest.h>

#include "ctl/gio_action_call.h"
#include "desktop/action_data.h"

namespace kesh::ctl {
namespace {

TEST(ActivateActionMessage, CallsTheApplicationInterfaceWithoutReply) {
  const auto message = activateActionMessage("volume-down-fine", 123456789);
  ASSERT_TRUE(message);
  GDBusMessage* m = message.get();
  EXPECT_EQ(g_dbus_message_get_message_type(m), G_DBUS_MESSAGE_TYPE_METHOD_CALL);
  EXPECT_STREQ(g_dbus_message_get_destination(m), "com.quorbel.keshvolume");
  EXPECT_STREQ(g_dbus_message_get_path(m), "/com/quorbel/keshvolume");
  EXPECT_STREQ(g_dbus_message_get_interface(m), "org.freedesktop.Application");
  EXPECT_STREQ(g_dbus_message_get_member(m), "ActivateAction");
  EXPECT_STREQ(g_dbus_message_get_signature(m), "sava{sv}");
  const GDBusMessageFlags flags = g_dbus_message_get_flags(m);
  EXPECT_TRUE(flags & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  // The bus may start the program should it have ended meanwhile.
  EXPECT_FALSE(flags & G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);

  GVariant* body = g_dbus_message_get_body(m);
  ASSERT_TRUE(body);
  const gchar* action = nullptr;
  desktop::GVariantPtr parameters;
  desktop::GVariantPtr platform;
  GVariant* p = nullptr;
  GVariant* d = nullptr;
  g_variant_get(body, "(&s@av@a{sv})", &action, &p, &d);
  parameters.reset(p);
  platform.reset(d);
  EXPECT_STREQ(action, "volume-down-fine");
  // No parameter, and no activation token (the HUD must not take focus):
  // only when the command started.
  EXPECT_EQ(g_variant_n_children(parameters.get()), 0u);
  EXPECT_EQ(g_variant_n_children(platform.get()), 1u);
  gint64 startedAt = 0;
  EXPECT_TRUE(g_variant_lookup(platform.get(), kActionStartedAtKey, "x", &startedAt));
  EXPECT_EQ(startedAt, 123456789);
}

}  // namespace
}  // namespace kesh::ctl
