/*
 * Sends notifications through the default GApplication, looked up on each call because the
 * notifier keeps no state of its own.
 */
#include "app/gio_notifier.h"

#include <gio/gio.h>

#include "desktop/gobject_ptr.h"

namespace kesh {

namespace {

class GioNotifier final : public Notifier {
 public:
  void notify(const std::string& id, const std::string& title, const std::string& body) override {
    GApplication* app = g_application_get_default();
    if (!app || !g_application_get_is_registered(app)) return;
    auto notification =
        desktop::GObjectPtr<GNotification>::adopt(g_notification_new(title.c_str()));
    g_notification_set_body(notification.get(), body.c_str());
    // A notification sent again under the same id replaces the earlier one instead of adding to
    // it.
    g_application_send_notification(app, id.c_str(), notification.get());
  }
};

}  // namespace

std::unique_ptr<Notifier> makeGioNotifier() { return std::make_unique<GioNotifier>(); }

}  // namespace kesh
