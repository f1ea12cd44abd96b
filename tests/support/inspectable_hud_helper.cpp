// kesh-volume-hud-inspectable: the HUD process as shipped, plus an inspection
// channel for the integration tests (never installed). Once its web view is
// made it connects to the socket named by KESH_TEST_HUD_INSPECT and answers
// the test's questions there: a script's value in the page, and the panel's X
// window (the wire is described in tests/support/hud_inspector.h). Without
// that variable, or when the test is not listening, it runs as the real
// helper and says so on stderr.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "desktop/gobject_ptr.h"
#include "hud/glib_frame_socket.h"
#include "hud/gtk_hud_panel.h"
#include "hud/hud_helper_run.h"
#include "hud/webkit_hud_view.h"
#include "support/hud_inspector.h"

namespace {

using nlohmann::json;

class Inspection {
 public:
  void viewMade(kesh::GtkHudPanel& panel, kesh::WebKitHudView& view) {
    panel_ = &panel;
    view_ = &view;
    if (!socket_) connectToTest();
  }

 private:
  void connectToTest() {
    const char* path = std::getenv(kesh::test::kHudInspectVariable);
    if (!path || !*path) {
      std::fprintf(stderr, "kesh-volume-hud-inspectable: %s is not set\n",
                   kesh::test::kHudInspectVariable);
      return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      std::perror("kesh-volume-hud-inspectable: cannot reach the test");
      if (fd >= 0) close(fd);
      return;
    }
    socket_ = std::make_unique<kesh::GLibFrameSocket>(
        fd, kesh::test::kHudInspectMaxFrame,
        kesh::GLibFrameSocket::Events{[this](std::string payload) { handle(payload); },
                                      [](const std::string&, bool) {}});
    socket_->send(
        json{{"hello", {{"pid", getpid()}, {"memoryLimitMB", kesh::WebKitHudView::kMemoryLimitMB}}}}
            .dump());
  }

  void handle(const std::string& payload) {
    const json request = json::parse(payload, nullptr, /*allow_exceptions=*/false);
    if (!request.is_object()) return;
    const auto id = request.find("id");
    if (id == request.end() || !id->is_number_unsigned()) return;
    if (const auto script = request.find("eval"); script != request.end() && script->is_string())
      return evaluate(id->get<std::uint64_t>(), script->get<std::string>());
    if (request.contains("xid"))
      socket_->send(json{{"id", id->get<std::uint64_t>()}, {"xid", panelXid()}}.dump());
  }

  unsigned long panelXid() const {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(panel_->window()));
    return window && GDK_IS_X11_WINDOW(window) ? gdk_x11_window_get_xid(window) : 0;
  }

  void evaluate(std::uint64_t id, const std::string& script) {
    struct Pending {
      Inspection* self;
      std::uint64_t id;
    };
    // The view runs the callback once, failed or not; this object outlives
    // the view (it lives in main).
    webkit_web_view_evaluate_javascript(
        view_->webView(), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          std::string text;
          if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                           result, nullptr)) {
            kesh::desktop::GCharPtr s(jsc_value_to_string(value));
            text = s ? s.get() : "";
            g_object_unref(value);
          }
          if (pending->self->socket_)
            pending->self->socket_->send(json{{"id", pending->id}, {"value", text}}.dump());
        },
        std::make_unique<Pending>(Pending{this, id}).release());
  }

  kesh::GtkHudPanel* panel_ = nullptr;
  kesh::WebKitHudView* view_ = nullptr;
  std::unique_ptr<kesh::GLibFrameSocket> socket_;
};

}  // namespace

int main(int argc, char** argv) {
  Inspection inspection;
  kesh::HudHelperHooks hooks;
  hooks.viewMade = [&inspection](kesh::GtkHudPanel& panel, kesh::WebKitHudView& view) {
    inspection.viewMade(panel, view);
  };
  return kesh::runHudHelper(argc, argv, hooks);
}
