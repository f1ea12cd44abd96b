#include "ctl/gio_action_call.h"

namespace kesh::ctl {

desktop::GObjectPtr<GDBusMessage> activateActionMessage(const std::string& action) {
  auto message = desktop::GObjectPtr<GDBusMessage>::adopt(g_dbus_message_new_method_call(
      kBusName, kObjectPath, "org.freedesktop.Application", "ActivateAction"));
  g_dbus_message_set_body(message.get(),
                          g_variant_new("(s@av@a{sv})", action.c_str(),
                                        g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                                        g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
  // Auto-start stays allowed: should the program end between the check that
  // it runs and this call, a D-Bus service file (where the bus finds one)
  // starts it again rather than the press being lost.
  g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  return message;
}

Expected<void, std::string> sendActivateAction(GDBusConnection* bus, const std::string& action) {
  const auto message = activateActionMessage(action);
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

}  // namespace kesh::ctl
