// The HUD panel and web view on a real X server with a compositor: the
// message bridge, the navigation hooks, a lost content process, and the
// window's placement, kind, transparency and pointer input.
#include "hud/webkit_hud_view.h"
#include "hud/gtk_hud_panel.h"
#include "hud/navigation_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace kesh {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Answers navigations with the program's own rules, as the controller does,
// and records everything it is told.
class RecordingDelegate : public HudViewDelegate {
 public:
  // Raised just before each loadPage and dropped by the first about:blank question, so one raise
  // covers one load.
  bool ownLoadPending = false;
  std::vector<NavigationAction> navigations;
  std::vector<json> messages;
  int terminated = 0;

  // Records the action before judging it, so askedFor also finds navigations that were refused.
  bool allowNavigation(const NavigationAction& action) override {
    navigations.push_back(action);
    // The verdict is taken while the flag still stands. Clearing it first would have the page's
    // own about:blank load judged as if nobody had asked for it.
    const bool allowed = navigationAllowed(action, ownLoadPending);
    if (action.uri == "about:blank") ownLoadPending = false;
    return allowed;
  }
  void receiveMessage(const json& body) override { messages.push_back(body); }
  void webProcessTerminated(WebProcessEnd why) override {
    ++terminated;
    ends.push_back(why);
  }
  void webProcessResponsive(bool responsive) override { responsiveReports.push_back(responsive); }
  std::vector<WebProcessEnd> ends;
  std::vector<bool> responsiveReports;

  // Messages can be strings, numbers, arrays or null, and json::value throws on anything but an
  // object, hence the is_object check ahead of it.
  int countType(const std::string& type) const {
    int n = 0;
    for (const auto& m : messages)
      if (m.is_object() && m.value("type", "") == type) ++n;
    return n;
  }
  bool askedFor(const std::string& uri) const {
    for (const auto& a : navigations)
      if (a.uri == uri) return true;
    return false;
  }
};

// Runs the main loop until `done` holds or `timeout` passes.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  // The steady clock keeps the deadline unaffected by changes to the wall clock.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A ticking source keeps the blocking iteration from sleeping past the deadline.
  guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // Tested once before the loop, so a condition that already holds returns without dispatching
  // anything.
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    // TRUE lets the iteration block until a source is ready. The 10 ms tick guarantees one, so the
    // deadline is looked at again about every 10 ms even when nothing else happens.
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  // Without the removal each call would leave another ticking source on the default context.
  g_source_remove(tick);
  return ok;
}

// Waits by running the loop with a condition that never holds. A plain sleep would stop the
// dispatching through which messages and signals arrive, and a check that nothing came would then
// prove nothing.
void spinFor(std::chrono::milliseconds duration) {
  spinUntil([] { return false; }, duration);
}

// The script's result as text (JSON for objects), or none on a script error.
std::optional<std::string> evalText(WebKitWebView* view, const std::string& script,
                                    const char* world = nullptr) {
  // `done` is kept apart from `text` because a script error finishes the call without a value: the
  // wait then ends at once and the text stays empty.
  struct Result {
    bool done = false;
    std::optional<std::string> text;
  } result;
  // The length -1 means the script is null-terminated, and a null world means the page's own
  // script world.
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, world, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        r->done = true;
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (!value) {
          g_clear_error(&error);
          return;
        }
        desktop::GCharPtr text(jsc_value_to_string(value));
        r->text = text.get();
        g_object_unref(value);
      },
      &result);
  spinUntil([&] { return result.done; });
  return result.text;
}

// The test page: a blue box on the left, transparent elsewhere; it reports
// pointer input and what its frames tell it, and posts "ready" at once.
constexpr const char kPage[] = R"html(<!doctype html><html><head><meta charset="utf-8">
<style>html,body{margin:0;background:transparent;overflow:hidden}
#box{position:absolute;left:0;top:0;width:100px;height:148px;background:rgb(0,0,255)}
iframe{position:absolute;left:300px;top:0;width:10px;height:10px;border:0}</style></head>
<body><div id="box"></div>
<a id="link" href="https://example.com/link">link</a>
<a id="blank" href="https://example.com/blank" target="_blank">blank</a>
<script>
window.marker = 'original';
window.frameReports = [];
window.addEventListener('message', (e) => frameReports.push(e.data));
const post = (body) => window.webkit.messageHandlers.keshVolume.postMessage(body);
let moves = 0;
document.addEventListener('mousedown', (e) => { moves = 0; post({type: 'down', x: e.clientX, y: e.clientY}); });
document.addEventListener('mousemove', (e) => { if (e.buttons & 1) ++moves; });
document.addEventListener('mouseup', () => post({type: 'up', moves}));
window.addFrame = (source) => {
  const frame = document.createElement('iframe');
  frame.sandbox = 'allow-scripts';
  frame.srcdoc = source;
  document.body.appendChild(frame);
  return frame;
};
post({type: 'ready', level: 50, text: '柯什', list: [1, null, true]});
</script></body></html>)html";

// Each test starts with a fresh panel, view and delegate, and with the page's "ready" as the only
// message of that type.
class HudAdapters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  // The order matters: the flag goes up before loadPage, because the load itself asks
  // allowNavigation. The page posts "ready" from the end of its body, so once that arrives the
  // box, the links and the script helpers exist.
  void SetUp() override {
    panel = std::make_unique<GtkHudPanel>();
    view = std::make_unique<WebKitHudView>(*panel, delegate);
    delegate.ownLoadPending = true;
    view->loadPage(kPage);
    ASSERT_TRUE(spinUntil([&] { return delegate.countType("ready") == 1; }));
  }

  // A script error or a timeout becomes "<error>", which fails a comparison visibly. Scripts run
  // only for their effect end in `0`, so that the value handed back is a plain number.
  std::string eval(const std::string& script, const char* world = nullptr) {
    return evalText(view->webView(), script, world).value_or("<error>");
  }

  // Members are destroyed in reverse order: the view goes first, while the panel and the delegate
  // it was built with still exist.
  RecordingDelegate delegate;
  std::unique_ptr<GtkHudPanel> panel;
  std::unique_ptr<WebKitHudView> view;
};

TEST_F(HudAdapters, MainFrameMessagesArriveAsJson) {
  EXPECT_EQ(delegate.messages.at(0),
            json::parse(R"({"type":"ready","level":50,"text":"柯什","list":[1,null,true]})"));
  // One value of each kind that is not an object. With "ready" at index 0 they take indexes 1 to
  // 4, which makes the five messages awaited next; `undefined` has no JSON form and is expected as
  // null.
  eval("post([1, 'two']); post('text'); post(3.5); post(undefined); 0");
  ASSERT_TRUE(spinUntil([&] { return delegate.messages.size() == 5; }));
  EXPECT_EQ(delegate.messages[1], json::parse(R"([1,"two"])"));
  EXPECT_EQ(delegate.messages[2], "text");
  EXPECT_EQ(delegate.messages[3], 3.5);
  EXPECT_TRUE(delegate.messages[4].is_null());

  view->removeMessageHandler();
  eval("post({type: 'late'}); 0");
  // An absence cannot be awaited, so the loop runs for a fixed time in which a message still
  // getting through would be recorded.
  spinFor(300ms);
  EXPECT_EQ(delegate.countType("late"), 0);
}

// Script worlds share the document but have separate globals, so the same expression can find a
// different function in each. A built-in function prints as "[native code]" and a scripted one as
// its own source, which tells them apart.
TEST_F(HudAdapters, OnlyTheBridgeWorldSeesTheRealHandler) {
  // The page's window.webkit is the bridge's script shim; the native handler
  // exists only in the bridge's world.
  EXPECT_EQ(eval("String(window.webkit.messageHandlers.keshVolume.postMessage)"
                 ".includes('[native code]')"),
            "false");
  EXPECT_EQ(eval("String(window.webkit.messageHandlers.keshVolume.postMessage)"
                 ".includes('[native code]')",
                 WebKitHudView::kBridgeWorld),
            "true");
  // The page cannot swap the shim for something else.
  eval("try { window.webkit = null; } catch (e) {} 0");
  // The assignment may throw or be ignored, so the test looks at the effect: the function is still
  // there.
  EXPECT_EQ(eval("typeof window.webkit.messageHandlers.keshVolume.postMessage"), "function");
}

// The frame is sandboxed with allow-scripts alone, which gives it an opaque origin: its scripts
// run, but the parent's objects are closed to it. Every forged message carries a `from` field that
// the page's own "ready" lacks, so one that got through could be traced to its route.
TEST_F(HudAdapters, SandboxedFrameIsNeverHeard) {
  // Every route a sandboxed inline frame has towards the handler.
  eval(R"js(addFrame(`<script>
    const tried = {};
    const attempt = (name, f) => { try { f(); tried[name] = 'ran'; } catch (e) { tried[name] = e.name; } };
    const body = (from) => ({type: 'ready', from});
    attempt('own', () => window.webkit.messageHandlers.keshVolume.postMessage(body('own')));
    attempt('top', () => top.webkit.messageHandlers.keshVolume.postMessage(body('top')));
    attempt('parent', () => parent.webkit.messageHandlers.keshVolume.postMessage(body('parent')));
    attempt('parentEvent', () => parent.document.dispatchEvent(new CustomEvent('kesh-volume-message',
        {detail: JSON.stringify(body('parentEvent'))})));
    attempt('ownEvent', () => document.dispatchEvent(new CustomEvent('kesh-volume-message',
        {detail: JSON.stringify(body('ownEvent'))})));
    attempt('frameElement', () => frameElement.ownerDocument.defaultView.webkit
        .messageHandlers.keshVolume.postMessage(body('frameElement')));
    attempt('nested', () => { const f = document.createElement('iframe'); f.srcdoc =
        '<script>try{window.webkit.messageHandlers.keshVolume.postMessage({type:"ready",from:"nested"})}catch(e){}<\\/script>';
        document.documentElement.appendChild(f); });
    parent.postMessage(body('postMessage'), '*');
    setTimeout(() => parent.postMessage({done: true, webkit: typeof window.webkit, tried}, '*'), 200);
  <\/script>`); 0)js");
  // The frame sends its summary 200 ms after the attempts through window.postMessage, which is
  // open to other origins and ends in frameReports, not in the delegate.
  ASSERT_TRUE(spinUntil([&] { return eval("frameReports.some((r) => r.done)") == "true"; }));
  spinFor(300ms);
  EXPECT_EQ(delegate.countType("ready"), 1) << "only the page's own ready";
  for (const auto& m : delegate.messages) EXPECT_FALSE(m.contains("from")) << m.dump();
  // JSON.stringify keeps insertion order, so this text depends on the order of the attempts.
  // "TypeError" comes from reaching through something absent (the frame's own window.webkit, a
  // null frameElement), "SecurityError" from touching the parent across origins. "ran" only says
  // that the call did not throw: the event stayed in the frame's own document, and the nested
  // frame catches its own error.
  EXPECT_EQ(eval("JSON.stringify(frameReports.find((r) => r.done))"),
            R"({"done":true,"webkit":"undefined","tried":{"own":"TypeError","top":"SecurityError",)"
            R"("parent":"SecurityError","parentEvent":"SecurityError","ownEvent":"ran",)"
            R"("frameElement":"TypeError","nested":"ran"}})");
  // Even an inline frame's load is put to the delegate, under this address.
  EXPECT_TRUE(delegate.askedFor("about:srcdoc"));
}

TEST_F(HudAdapters, NavigationsAwayAreRefusedAndThePageStays) {
  int created = 0;
  // The counter is declared before the connection that holds its address, so it outlives it.
  desktop::SignalConnection create(
      view->webView(),
      g_signal_connect(view->webView(), "create",
                       G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer n) {
                         // Returning null from "create" means that no new view is made; the count
                         // shows that one was requested.
                         ++*static_cast<int*>(n);
                         return static_cast<GtkWidget*>(nullptr);
                       }),
                       &created));
  struct Case {
    const char* name;
    const char* script;
    // Null for window.open, where the sign to wait for is the "create" signal.
    const char* uri;  // the address the delegate is asked about, if any
  };
  const Case cases[] = {
      {"link", "document.getElementById('link').click()", "https://example.com/link"},
      {"location", "window.location = 'https://example.com/assign'", "https://example.com/assign"},
      {"blank target", "document.getElementById('blank').click()", "https://example.com/blank"},
      {"window.open", "window.open('https://example.com/open')", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared with the count before this case, so that a "create" from an earlier case cannot
    // satisfy the wait.
    const int createdBefore = created;
    eval(std::string(c.script) + "; 0");
    if (c.uri)
      EXPECT_TRUE(spinUntil([&] { return delegate.askedFor(c.uri); }));
    else
      EXPECT_TRUE(spinUntil([&] { return created > createdBefore; }));
    // Time for a navigation let through by mistake to replace the page before the checks below.
    spinFor(200ms);
    // The page's script sets the marker, so a document loaded from elsewhere would not have it.
    EXPECT_EQ(eval("window.marker"), "original");
    EXPECT_STREQ(webkit_web_view_get_uri(view->webView()), "about:blank");
  }
  for (const auto& a : delegate.navigations) {
    if (a.uri == "https://example.com/blank") {
      EXPECT_TRUE(a.newWindow);
    }
    if (a.uri == "https://example.com/link") {
      EXPECT_FALSE(a.typeOther);
    }
  }

  // A form in the sandboxed frame goes nowhere: the frame still answers.
  eval(R"js(window.formFrame = addFrame(`<form action="https://example.com/form" method="post">
      <input name="a" value="b"></form><form action="https://example.com/top" target="_top"></form>
      <script>addEventListener('message', (e) => parent.postMessage({pong: e.data}, '*'));
      document.forms[0].submit(); document.forms[1].submit();<\/script>`); 0)js");
  // Lets both submissions play out before the frame is questioned.
  spinFor(500ms);
  // The listener sits in the frame's first document. Had a form replaced that document, nobody
  // would send the pong.
  eval("formFrame.contentWindow.postMessage('after-submit', '*'); 0");
  EXPECT_TRUE(spinUntil(
      [&] { return eval("frameReports.some((r) => r.pong === 'after-submit')") == "true"; }));
  EXPECT_EQ(eval("window.marker"), "original");
  // The sandbox does not grant allow-forms, so the submission is stopped before it becomes a
  // navigation the delegate is asked about.
  EXPECT_FALSE(delegate.askedFor("https://example.com/form"));
}

TEST_F(HudAdapters, LostContentProcessIsReportedAndThePageComesBack) {
  webkit_web_view_terminate_web_process(view->webView());
  ASSERT_TRUE(spinUntil([&] { return delegate.terminated == 1; }));
  // The first load used the flag up, so it has to be raised again for this one.
  delegate.ownLoadPending = true;
  view->loadPage(kPage);
  // Two, because the delegate keeps the "ready" from SetUp and the reloaded page posts another.
  EXPECT_TRUE(spinUntil([&] { return delegate.countType("ready") == 2; }));
}

// The colour of a screen pixel as 0xRRGGBB.
unsigned long screenPixel(Display* dpy, int x, int y) {
  // XDestroyImage is a macro and cannot itself serve as a deleter, hence the lambda.
  auto destroy = [](XImage* i) { XDestroyImage(i); };
  std::unique_ptr<XImage, decltype(destroy)> image(
      XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap), destroy);
  // The mask drops whatever lies above the 24 colour bits. The failure value has higher bits set,
  // so it can equal no colour.
  return image ? XGetPixel(image.get(), 0, 0) & 0xffffff : ~0ul;
}

TEST_F(HudAdapters, PanelIsAnOverrideRedirectRgbaWindowThatTakesClicks) {
  Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  const int x = 120, y = 300;

  // A red window behind the panel, to see through the transparent part.
  XSetWindowAttributes backing{};
  // Override-redirect keeps a window manager from moving or framing the window, so it lies exactly
  // where the panel will be.
  backing.override_redirect = True;
  backing.background_pixel = 0xff0000;
  Window behind = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, GtkHudPanel::kWidth,
                                GtkHudPanel::kHeight, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWBackPixel, &backing);
  XMapWindow(dpy, behind);
  // Waits until the server has handled the requests, so the red window is in place before the
  // panel is presented.
  XSync(dpy, False);

  EXPECT_FALSE(panel->visible());
  auto area = panel->workAreaUnderPointer();
  ASSERT_TRUE(area);
  EXPECT_EQ(area->width, 1280);
  EXPECT_EQ(area->height, 800);
  panel->moveTo(x, y);
  panel->present();
  EXPECT_TRUE(panel->visible());
  EXPECT_EQ(panel->width(), GtkHudPanel::kWidth);
  EXPECT_EQ(panel->height(), GtkHudPanel::kHeight);

  Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(panel->window())));
  XWindowAttributes attrs{};
  // Mapping is asynchronous, so the attributes are fetched again until the window is viewable; the
  // checks below use the last set fetched.
  ASSERT_TRUE(spinUntil([&] {
    XGetWindowAttributes(dpy, xid, &attrs);
    return attrs.map_state == IsViewable;
  }));
  EXPECT_TRUE(attrs.override_redirect);
  // 32 bits are 24 of colour and 8 of alpha, which the compositor needs to blend the window.
  EXPECT_EQ(attrs.depth, 32);
  Window child;
  int rootX = 0, rootY = 0;
  // Translates the panel's own corner (0, 0) to root coordinates, which gives its real place on
  // the screen.
  XTranslateCoordinates(dpy, xid, DefaultRootWindow(dpy), 0, 0, &rootX, &rootY, &child);
  EXPECT_EQ(rootX, x);
  EXPECT_EQ(rootY, y);

  // The box is blue on screen; past it the red window shows through.
  EXPECT_TRUE(spinUntil(
      [&] {
        // The box covers 0 to 100 across and 0 to 148 down, so (50, 74) is its centre, at (170,
        // 374) on screen. 200 across lies well past its edge. Painting and compositing lag behind
        // mapping, hence the wait.
        return screenPixel(dpy, x + 50, y + 74) == 0x0000ff &&
               screenPixel(dpy, x + 200, y + 74) == 0xff0000;
      },
      5s))
      << std::hex << screenPixel(dpy, x + 50, y + 74) << " " << screenPixel(dpy, x + 200, y + 74);

  // A press, a drag and a release reach the page at once, without a focus click.
  XTestFakeMotionEvent(dpy, -1, x + 40, y + 60, CurrentTime);
  // Pressed at (160, 360) on screen, which is (40, 60) in the page since the panel's corner is at
  // (120, 300).
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  // Paced, since the view coalesces motion within a frame.
  for (int i = 1; i <= 5; ++i) {
    // Goes from 50 to 90 across in steps of 10, so the drag stays on the box.
    XTestFakeMotionEvent(dpy, -1, x + 40 + 10 * i, y + 60, CurrentTime);
    // Xlib buffers requests; without the flush the motion might not leave until later and the
    // pacing would be lost.
    XFlush(dpy);
    spinFor(30ms);
  }
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
  ASSERT_TRUE(spinUntil([&] { return delegate.countType("up") == 1; }));
  ASSERT_EQ(delegate.countType("down"), 1);
  for (const auto& m : delegate.messages) {
    if (m.value("type", "") == "down") {
      EXPECT_EQ(m, json::parse(R"({"type":"down","x":40,"y":60})"));
    }
    if (m.value("type", "") == "up") {
      // Five motions are sent and four suffice, which leaves room for one merged with its
      // neighbour. The page zeroes the counter at the press and counts only with the left button
      // held, so the move to the starting point does not add to it.
      EXPECT_GE(m["moves"].get<int>(), 4);
    }
  }

  panel->hide();
  EXPECT_FALSE(panel->visible());
  // A raw X window that no object here owns, so it is destroyed by hand.
  XDestroyWindow(dpy, behind);
  XSync(dpy, False);
}

}  // namespace
}  // namespace kesh
