// The HUD's web view on WebKitGTK: it fills the panel, loads the composed page,
// runs the program's script calls, and reports navigations, the page's
// "keshVolume" messages and a lost content process to its delegate.
//
// Messages reach the program only from the page's top frame: the handler lives
// in an isolated script world that subframes never run in, and a bridge script
// in that world, injected into the top frame alone, gives the page's own
// scripts window.webkit.messageHandlers.keshVolume.postMessage.
#pragma once

#include "desktop/gobject_ptr.h"
#include "hud/gtk_hud_panel.h"
#include "hud/hud_ports.h"

#include <webkit2/webkit2.h>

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
  void evaluate(const std::string& script) override;
  void removeMessageHandler() override;
  void ping(std::function<void()> answered) override;
  void terminateWebProcess() override;

  // The content process's memory limit, past which WebKit ends it, and how
  // often the content process measures itself against it.
  static constexpr unsigned kMemoryLimitMB = 384;
  static constexpr double kMemoryPollSeconds = 2.0;

  WebKitWebView* webView() const { return view_.get(); }

 private:
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                 gpointer self);
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void onResponsive(GObject*, GParamSpec*, gpointer self);
  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer);

  HudViewDelegate& delegate_;
  desktop::GObjectPtr<WebKitWebContext> context_;
  desktop::GObjectPtr<WebKitUserContentManager> content_;
  desktop::GObjectPtr<WebKitWebView> view_;
  bool handlerRegistered_ = false;
  // Cancels the answers of pings still in flight when the view goes.
  desktop::GObjectPtr<GCancellable> pings_;
  // Declared last: disconnected before the objects they are connected to.
  desktop::SignalConnection message_;
  desktop::SignalConnection decidePolicy_;
  desktop::SignalConnection create_;
  desktop::SignalConnection terminated_;
  desktop::SignalConnection contextMenu_;
  desktop::SignalConnection responsive_;
};

}  // namespace kesh
