#include "ctl/gio_action_call.h"

#include "desktop/action_data.h"

namespace kesh::ctl {

namespace {

// A reply that never comes (a program stuck in a dialog, a bus that does not
// answer) must not keep a script waiting for ever.
constexpr int kOutcomeTimeoutMs = 25000;

GVariant* platformData(std::int64_t startedAt) {
  GVariantBuilder data;
  g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
  if (startedAt > 0) {
    g_variant_builder_add(&data, "{sv}", kActionStartedAtKey, g_variant_new_int64(startedAt));
  }
  return g_variant_builder_end(&data);
}

}  // namespace

desktop::GObjectPtr<GDBusMessage> activateActionMessage(const std::string& action,
                                                        std::int64_t startedAt) {
  auto message = desktop::GObjectPtr<GDBusMessage>::adopt(g_dbus_message_new_method_call(
      kBusName, kObjectPath, "org.freedesktop.Application", "ActivateAction"));
  g_dbus_message_set_body(message.get(),
                          g_variant_new("(s@av@a{sv})", action.c_str(),
                                        g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                                        platformData(startedAt)));
  // Auto-start stays allowed: should the program end between the check that
  // it runs and this call, a D-Bus service file (where the bus finds one)
  // starts it again rather than the press being lost.
  g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  return message;
}

Expected<void, std::string> sendActivateAction(GDBusConnection* bus, const std::string& action,
                                               std::int64_t startedAt) {
  const auto message = activateActionMessage(action, startedAt);
  GError* raw = nullptr;
  // The process ends right after: the message must have left the queue of
  // GDBus's worker thread by then.
  if (g_dbus_connection_send_message(bus, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                     &raw) &&
      g_dbus_connection_flush_sync(bus, nullptr, &raw))
    return {};
  desktop::GErrorPtr error(raw);
  return unexpected(std::string(error ? error->message : "the message was not sent"));
}

Expected<void, std::string> callActivateAction(GDBusConnection* bus, const std::string& action,
                                               std::int64_t startedAt, int timeoutMs) {
  GError* raw = nullptr;
  desktop::GVariantPtr reply(g_dbus_connection_call_sync(
      bus, kBusName, kObjectPath, "org.freedesktop.Application", "ActivateAction",
      g_variant_new("(s@av@a{sv})", action.c_str(),
                    g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                    platformData(startedAt)),
      G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &raw));
  if (reply) return {};
  desktop::GErrorPtr error(raw);
  return unexpected(std::string(error ? error->message : "the program did not answer"));
}

Expected<void, std::string> runOutcomeAction(GDBusConnection* bus, const std::string& action) {
  GError* raw = nullptr;
  desktop::GVariantPtr done(g_dbus_connection_call_sync(
      bus, kBusName, kObjectPath, "org.freedesktop.Application", "ActivateAction",
      g_variant_new("(s@av@a{sv})", action.c_str(),
                    g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0), platformData(0)),
      nullptr, G_DBUS_CALL_FLAGS_NONE, kOutcomeTimeoutMs, nullptr, &raw));
  if (!done) {
    desktop::GErrorPtr error(raw);
    return unexpected(std::string(error ? error->message : "the program did not answer"));
  }
  // GApplication answers only after the action has run, so its state is
  // this call's outcome.
  desktop::GVariantPtr described(
      g_dbus_connection_call_sync(bus, kBusName, kObjectPath, "org.gtk.Actions", "Describe",
                                  g_variant_new("(s)", action.c_str()), G_VARIANT_TYPE("((bgav))"),
                                  G_DBUS_CALL_FLAGS_NONE, kOutcomeTimeoutMs, nullptr, &raw));
  if (!described) {
    desktop::GErrorPtr error(raw);
    return unexpected(std::string(error ? error->message : "the program did not answer"));
  }
  gboolean enabled = FALSE;
  const gchar* signature = nullptr;
  GVariantIter* states = nullptr;
  g_variant_get(described.get(), "((b&gav))", &enabled, &signature, &states);
  std::string outcome = "the program reported no outcome";
  if (GVariant* state = nullptr; g_variant_iter_next(states, "v", &state)) {
    desktop::GVariantPtr held(state);
    if (g_variant_is_of_type(held.get(), G_VARIANT_TYPE_STRING))
      outcome = g_variant_get_string(held.get(), nullptr);
  }
  g_variant_iter_free(states);
  if (outcome == "done") return {};
  return unexpected(std::move(outcome));
}

}  // namespace kesh::ctl
