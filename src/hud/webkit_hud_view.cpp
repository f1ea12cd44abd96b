#include "hud/webkit_hud_view.h"

#include <sys/types.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kesh {

namespace {

using desktop::GCharPtr;
using desktop::GObjectPtr;
using desktop::SignalConnection;

// Runs in the isolated world of the top frame at document start, before any
// of the page's scripts. It keeps the real handler to itself and inserts a
// main-world script that defines the page's postMessage: that one serialises
// the body to JSON and hands the text over as the detail of a DOM event on the
// page's own document, which both worlds share. A sandboxed subframe has
// another origin, so it can neither dispatch events on this document nor see
// this world.
constexpr const char kBridgeScript[] = R"js((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.keshVolume;
  if (!handler) return;
  const eventName = 'kesh-volume-message';
  document.addEventListener(eventName, (event) => {
    if (typeof event.detail !== 'string') return;
    let body;
    try { body = JSON.parse(event.detail); } catch (e) { return; }
    handler.postMessage(body);
  });
  const shim = document.createElement('script');
  shim.textContent = `(() => {
    const doc = document, stringify = JSON.stringify, Custom = CustomEvent;
    const keshVolume = Object.freeze({
      postMessage(body) {
        const text = stringify(body);
        doc.dispatchEvent(new Custom('${eventName}', {detail: text === undefined ? 'null' : text}));
      }
    });
    Object.defineProperty(window, 'webkit', {
      value: Object.freeze({messageHandlers: Object.freeze({keshVolume})}),
      enumerable: false, configurable: false, writable: false
    });
  })();`;
  (document.head || document.documentElement).appendChild(shim);
  shim.remove();
})();)js";

struct UserScriptUnref {
  void operator()(WebKitUserScript* s) const { webkit_user_script_unref(s); }
};

GObjectPtr<WebKitSettings> footprintSettings() {
  auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  WebKitSettings* s = settings.get();
  // Software drawing: no compositing buffers or GL rendering in the content
  // process, which is most of what a default view costs beyond its libraries
  // (about 50 MB PSS here).
  webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Features the page never uses stay off. On a small page they save little
  // memory; they are off so that the view offers nothing the page does not need.
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_enable_webgl(s, FALSE);
  webkit_settings_set_enable_webaudio(s, FALSE);
  webkit_settings_set_enable_media(s, FALSE);
  webkit_settings_set_enable_mediasource(s, FALSE);
  webkit_settings_set_enable_media_stream(s, FALSE);
  webkit_settings_set_enable_encrypted_media(s, FALSE);
  webkit_settings_set_enable_webrtc(s, FALSE);
  webkit_settings_set_enable_html5_database(s, FALSE);
  webkit_settings_set_enable_html5_local_storage(s, FALSE);
  webkit_settings_set_enable_page_cache(s, FALSE);
  webkit_settings_set_enable_smooth_scrolling(s, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  return settings;
}

// An ephemeral context: the page keeps nothing on disk.
GObjectPtr<WebKitWebContext> ephemeralContext() {
  auto data =
      GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
  return GObjectPtr<WebKitWebContext>::adopt(WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(), nullptr)));
}

// The content processes of this program: its child processes that run
// WebKit's web process. The program has one web view, so they are this
// view's (one, or two for a moment while WebKit replaces one).
std::vector<pid_t> contentProcesses() {
  namespace fs = std::filesystem;
  std::vector<pid_t> found;
  std::error_code ec;
  // Each thread lists the children it started.
  for (fs::directory_iterator task("/proc/self/task", ec), end; !ec && task != end;
       task.increment(ec)) {
    std::ifstream children(task->path() / "children");
    for (long pid; children >> pid;) {
      std::error_code gone;  // a child that has ended has no executable
      const fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", gone);
      if (!gone && exe.filename() == "WebKitWebProcess") found.push_back(static_cast<pid_t>(pid));
    }
  }
  return found;
}

// The anonymous memory a process holds, in RAM and in swap, in kB; none once
// it has gone. This is what a page's own allocations grow (WebKit's own
// footprint measure counts a subset of it: the private dirty pages).
std::optional<long> anonymousMemoryKB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::optional<long> anon;
  long swap = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) anon = std::stol(line.substr(8));
    if (line.starts_with("VmSwap:")) swap = std::stol(line.substr(7));
  }
  if (!anon) return std::nullopt;
  return *anon + swap;
}

}  // namespace

WebKitHudView::WebKitHudView(GtkHudPanel& panel, HudViewDelegate& delegate)
    : delegate_(delegate),
      context_(ephemeralContext()),
      content_(GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new())),
      pings_(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  // Connected before the handler is registered, so no message can slip by.
  message_ = SignalConnection(
      content_.get(), g_signal_connect(content_.get(), "script-message-received::keshVolume",
                                       G_CALLBACK(onMessage), this));
  handlerRegistered_ = webkit_user_content_manager_register_script_message_handler_in_world(
      content_.get(), kHandlerName, kBridgeWorld);

  // WebKit creates the isolated world from its name; the page's scripts run
  // in the default world and subframes get no bridge.
  std::unique_ptr<WebKitUserScript, UserScriptUnref> bridge(webkit_user_script_new_for_world(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr));
  webkit_user_content_manager_add_script(content_.get(), bridge.get());

  auto settings = footprintSettings();
  view_ = GObjectPtr<WebKitWebView>::retain(WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                   content_.get(), "settings", settings.get(), nullptr)));
  const GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(view_.get(), &clear);

  WebKitWebView* v = view_.get();
  decidePolicy_ =
      SignalConnection(v, g_signal_connect(v, "decide-policy", G_CALLBACK(onDecidePolicy), this));
  create_ = SignalConnection(v, g_signal_connect(v, "create", G_CALLBACK(onCreate), this));
  terminated_ = SignalConnection(
      v, g_signal_connect(v, "web-process-terminated", G_CALLBACK(onTerminated), this));
  contextMenu_ =
      SignalConnection(v, g_signal_connect(v, "context-menu", G_CALLBACK(onContextMenu), this));
  responsive_ = SignalConnection(
      v, g_signal_connect(v, "notify::is-web-process-responsive", G_CALLBACK(onResponsive), this));

  panel.setContent(GTK_WIDGET(v));

  // The program turns off WebKit's own memory-pressure handling (its monitor
  // in this process wakes every few seconds for the whole run, asleep or
  // not), and with it goes the content process's own limit; so the view
  // measures the content process itself, and only while it exists.
  memoryWatch_ = desktop::addTimeout(
      std::chrono::milliseconds(static_cast<int>(kMemoryPollSeconds * 1000)), [this] {
        checkMemory();
        return true;
      });
}

WebKitHudView::~WebKitHudView() {
  g_cancellable_cancel(pings_.get());
  removeMessageHandler();
  GtkWidget* widget = GTK_WIDGET(view_.get());
  if (GtkWidget* parent = gtk_widget_get_parent(widget))
    gtk_container_remove(GTK_CONTAINER(parent), widget);
}

void WebKitHudView::loadPage(const std::string& html) {
  webkit_web_view_load_html(view_.get(), html.c_str(), nullptr);
}

void WebKitHudView::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_.get(), script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void WebKitHudView::setVolume(const nlohmann::json& value) {
  evaluate("window.setKeshVolume(" + value.dump() + ")");
}

void WebKitHudView::setScene(const nlohmann::json& scene) {
  // A text that is not UTF-8 is replaced, never thrown.
  evaluate("window.setKeshScene(" +
           scene.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")");
}

void WebKitHudView::setSceneVisibility(bool visible) {
  evaluate(std::string("window.setKeshSceneVisibility(") + (visible ? "true" : "false") + ")");
}

void WebKitHudView::ping(std::function<void()> answered) {
  // The answer owns the callback; a cancelled ping (the view went) drops it
  // without running it.
  auto pending = std::make_unique<std::function<void()>>(std::move(answered));
  webkit_web_view_evaluate_javascript(
      view_.get(), "0", -1, nullptr, nullptr, pings_.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void()>> callback(static_cast<std::function<void()>*>(data));
        desktop::GErrorPtr error;
        GError* raw = nullptr;
        if (JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw))
          g_object_unref(value);
        error.reset(raw);
        // Cancelled (the view went) or failed (the content process ended
        // first): the page never ran it.
        if (error) return;
        (*callback)();
      },
      pending.release());  // taken back by the callback, which always runs
}

void WebKitHudView::terminateWebProcess() {
  ending_ = WebProcessEnd::stopped;
  webkit_web_view_terminate_web_process(view_.get());
}

void WebKitHudView::checkMemory() {
  // A process being ended is a zombie or gone by the next look; one that is
  // still over the limit then is ended again.
  for (pid_t pid : contentProcesses()) {
    const auto kb = anonymousMemoryKB(pid);
    if (!kb || *kb < static_cast<long>(kMemoryLimitMB) * 1024) continue;
    ending_ = WebProcessEnd::memoryLimit;
    webkit_web_view_terminate_web_process(view_.get());
    return;
  }
}

void WebKitHudView::removeMessageHandler() {
  if (!handlerRegistered_) return;
  handlerRegistered_ = false;
  webkit_user_content_manager_unregister_script_message_handler_in_world(
      content_.get(), kHandlerName, kBridgeWorld);
  message_.disconnect();
}

gboolean WebKitHudView::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses keep WebKit's own handling
  WebKitNavigationAction* nav = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  NavigationAction action;
  action.newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  action.typeOther =
      webkit_navigation_action_get_navigation_type(nav) == WEBKIT_NAVIGATION_TYPE_OTHER;
  if (WebKitURIRequest* request = webkit_navigation_action_get_request(nav)) {
    if (const char* uri = webkit_uri_request_get_uri(request)) action.uri = uri;
  }
  if (static_cast<WebKitHudView*>(self)->delegate_.allowNavigation(action))
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* WebKitHudView::onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // the HUD never opens another window
}

void WebKitHudView::onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                 gpointer self) {
  auto* view = static_cast<WebKitHudView*>(self);
  const std::optional<WebProcessEnd> ending = std::exchange(view->ending_, std::nullopt);
  WebProcessEnd why = WebProcessEnd::crashed;
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) why = WebProcessEnd::memoryLimit;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) why = ending.value_or(WebProcessEnd::stopped);
  view->delegate_.webProcessTerminated(why);
}

void WebKitHudView::onResponsive(GObject* view, GParamSpec*, gpointer self) {
  static_cast<WebKitHudView*>(self)->delegate_.webProcessResponsive(
      webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(view)));
}

void WebKitHudView::onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  GCharPtr text(jsc_value_to_json(value, 0));
  if (!text) return;  // not representable as JSON (undefined, a function)
  nlohmann::json body = nlohmann::json::parse(text.get(), nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return;
  static_cast<WebKitHudView*>(self)->delegate_.receiveMessage(body);
}

gboolean WebKitHudView::onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                      WebKitHitTestResult*, gpointer) {
  return TRUE;  // no browser menu (reload, back, inspect) on the HUD
}

}  // namespace kesh
