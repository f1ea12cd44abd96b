// The HUD's web view on WebKitGTK: it fills the panel, loads the composed page,
// runs the program's script calls, and reports navigations, the page's
// "keshVolume" messages and a lost content process to its delegate. While it
// exists it holds the content process to a memory limit; destroying it ends
// both WebKit processes (web and network).
//
// Messages reach the program only from the page's top frame: the handler lives
// in an isolated script world that subframes never run in, and a bridge script
// in that world, injected into the top frame alone, gives the page's own
// scripts window.webkit.messageHandlers.keshVolume.postMessage.
#pragma once

#include "desktop/gobject_ptr.h"
#include "desktop/main_context.h"
#include "hud/gtk_hud_panel.h"
#include "hud/hud_ports.h"

#include <webkit2/webkit2.h>

#include <optional>

namespace kesh {

class WebKitHudView final : public HudView {
 public:
  // The world the bridge and the handler live in; the page never runs there.
  static constexpr const char* kBridgeWorld = "kesh-volume-bridge";
  static constexpr const char* kHandlerName = "keshVolume";

  // Creates the view inside `panel`. Both `panel` and `delegate` must outlive
  // the view.
  WebKitHudView(GtkHudPanel& panel, HudViewDelegate& delegate);
  ~WebKitHudView() override;
  WebKitHudView(const WebKitHudView&) = delete;
  WebKitHudView& operator=(const WebKitHudView&) = delete;

  void loadPage(const std::string& html) override;
  void setVolume(const nlohmann::json& value) override;
  void setScene(const nlohmann::json& scene) override;
  void setSceneVisibility(bool visible) override;
  void removeMessageHandler() override;
  void ping(std::function<void()> answered) override;
  void terminateWebProcess() override;

  // The content process's memory limit: its anonymous memory (resident and
  // swapped) past which the view ends it, reported as
  // WebProcessEnd::memoryLimit. Measured on the headless machine with the HUD
  // shown and the scene animating, the content process holds 30-32 MB of
  // anonymous memory with room or village (12-13 MB by WebKit's own
  // footprint measure; about 18 MB of the rest is relocated library data).
  // 384 MB leaves an imported scene more than ten times that, room for
  // several full-screen images decoded, while a page that allocates without
  // bound is stopped long before it troubles the desktop.
  static constexpr unsigned kMemoryLimitMB = 384;
  // How often the view measures the content process, only while the view
  // exists: a look at /proc costs under 0.1 ms. A page growing 160 MB/s was
  // stopped at about 460 MB.
  static constexpr double kMemoryPollSeconds = 1.0;

  WebKitWebView* webView() const { return view_.get(); }
  // Runs a script in the page; its result and errors are ignored.
  void evaluate(const std::string& script);

 private:
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                 gpointer self);
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void onResponsive(GObject*, GParamSpec*, gpointer self);
  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer);
  void checkMemory();

  HudViewDelegate& delegate_;
  desktop::GObjectPtr<WebKitWebContext> context_;
  desktop::GObjectPtr<WebKitUserContentManager> content_;
  desktop::GObjectPtr<WebKitWebView> view_;
  bool handlerRegistered_ = false;
  // Why the view itself is ending the content process, until WebKit reports
  // the end (as terminated by the API).
  std::optional<WebProcessEnd> ending_;
  // Cancels the answers of pings still in flight when the view goes.
  desktop::GObjectPtr<GCancellable> pings_;
  // Declared last: stopped and disconnected before the objects they use.
  desktop::Source memoryWatch_;
  desktop::SignalConnection message_;
  desktop::SignalConnection decidePolicy_;
  desktop::SignalConnection create_;
  desktop::SignalConnection terminated_;
  desktop::SignalConnection contextMenu_;
  desktop::SignalConnection responsive_;
};

}  // namespace kesh
