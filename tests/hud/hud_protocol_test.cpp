// The HUD process's connection: the messages each way, their framing and the
// refusal of anything else; the program's stand-ins for the HUD ports over a
// fake link; and the helper's session over a fake panel and view.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hud/helper_hud.h"
#include "hud/hud_helper_session.h"
#include "hud/hud_protocol.h"

namespace kesh {
namespace {

using nlohmann::json;
namespace wire = hud_wire;

// Through the whole path: encoded, framed, cut from the stream, decoded.
template <class Message, class Decode>
std::vector<Message> throughTheWire(const std::vector<Message>& messages, std::size_t limit,
                                    Decode decode) {
  // All messages share one stream, so the reader has nothing but the length before each payload to
  // tell where one ends.
  std::string stream;
  for (const auto& m : messages) stream += wire::frame(wire::encode(m));
  wire::FrameReader reader(limit);
  std::vector<Message> out;
  // One byte at a time: frames split anywhere must come out whole.
  for (char c : stream) {
    // The view points at the loop variable, so the reader must copy what it keeps between calls. A
    // call yields a frame only when its byte completes one; otherwise the list is empty.
    auto frames = reader.feed(std::string_view(&c, 1));
    EXPECT_TRUE(frames.has_value());
    for (const auto& f : *frames) {
      auto decoded = decode(f);
      // ASSERT needs a function that returns void, so a failure is recorded and the message
      // skipped; the callers then see a shorter list.
      EXPECT_TRUE(decoded.has_value()) << f;
      if (decoded) out.push_back(*decoded);
    }
  }
  return out;
}

TEST(HudWire, EveryMessageToTheHelperArrivesAsSent) {
  // The values are picked to be easily damaged on the way: text outside ASCII, a fraction, nested
  // objects, and the largest unsigned 64-bit ping number, which neither a signed integer nor a
  // double could carry exactly.
  const std::vector<wire::ToHelper> sent = {
      wire::LoadPage{"<!doctype html><p>页面</p>"},
      wire::SetVolume{json{{"level", 0.5}, {"muted", false}}},
      wire::SetScene{json{{"kind", "imported"}, {"html", "<p>x</p>"}}},
      wire::SetScene{json{{"kind", "room"}}},
      wire::SetSceneVisibility{true},
      wire::Show{},
      wire::Hide{},
      wire::Ping{18446744073709551615ull},
      wire::Detach{},
  };
  const auto got = throughTheWire(sent, wire::kMaxToHelperBytes, wire::decodeToHelper);
  // Stops here on a lost message, since the loop below indexes both lists by the same position.
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // The index shows that the same kind of message came back, and the encoded text that its
    // fields did, so the message types need no equality of their own.
    EXPECT_EQ(got[i].index(), sent[i].index()) << i;
    EXPECT_EQ(wire::encode(got[i]), wire::encode(sent[i])) << i;
  }
}

TEST(HudWire, EveryMessageFromTheHelperArrivesAsSent) {
  // Covers both ends of the volume range and each reason for a page's end that the tests here use,
  // as each reason has its own text on the wire.
  const std::vector<wire::FromHelper> sent = {
      wire::PageReady{},
      wire::PageVolume{0},
      wire::PageVolume{100},
      wire::DragStart{},
      wire::DragEnd{},
      wire::Pong{7},
      wire::PageEnded{wire::PageEnded::Why::crashed},
      wire::PageEnded{wire::PageEnded::Why::memoryLimit},
      wire::PageEnded{wire::PageEnded::Why::stopped},
      wire::Responsive{false},
  };
  const auto got = throughTheWire(sent, wire::kMaxFromHelperBytes, wire::decodeFromHelper);
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(wire::encode(got[i]), wire::encode(sent[i])) << i;
}

TEST(HudWire, TheProgramRefusesAnythingTheHelperMayNotSend) {
  struct Case {
    std::string payload;
    wire::WireError error;
  };
  // The expected error tells how far decoding got. Text that is not exactly one JSON object in
  // valid UTF-8 is malformed, which includes two objects in a row. A missing or non-text type, or
  // a field that is absent, surplus, out of range or of the wrong kind, is badFields. The load and
  // show rows are proper messages in the other direction, yet count as unknown here.
  const Case cases[] = {
      {"not json", wire::WireError::malformed},
      {"[1,2]", wire::WireError::malformed},
      {R"({"type":"ready"} {"type":"ready"})", wire::WireError::malformed},
      {"{\"type\":\"ready\",\"x\":\"\xff\"}", wire::WireError::malformed},
      {R"({"kind":"ready"})", wire::WireError::badFields},
      {R"({"type":7})", wire::WireError::badFields},
      {R"({"type":"load","html":"x"})", wire::WireError::unknownType},
      {R"({"type":"show"})", wire::WireError::unknownType},
      {R"({"type":"evaluate","script":"x"})", wire::WireError::unknownType},
      {R"({"type":"ready","extra":1})", wire::WireError::badFields},
      {R"({"type":"volume"})", wire::WireError::badFields},
      {R"({"type":"volume","level":101})", wire::WireError::badFields},
      {R"({"type":"volume","level":50.5})", wire::WireError::badFields},
      {R"({"type":"volume","level":"50"})", wire::WireError::badFields},
      {R"({"type":"volume","level":50,"muted":true})", wire::WireError::badFields},
      {R"({"type":"pong","n":-1})", wire::WireError::badFields},
      {R"({"type":"pong","n":1.5})", wire::WireError::badFields},
      {R"({"type":"ended","why":"bored"})", wire::WireError::badFields},
      {R"({"type":"responsive","value":1})", wire::WireError::badFields},
  };
  for (const auto& c : cases) {
    auto decoded = wire::decodeFromHelper(c.payload);
    // The error may be read only when there is no value, so the row has to stop the test if
    // decoding succeeded.
    ASSERT_FALSE(decoded.has_value()) << c.payload;
    EXPECT_EQ(decoded.error(), c.error) << c.payload;
  }
  // The helper holds the program's messages to the same rules.
  EXPECT_FALSE(wire::decodeToHelper(R"({"type":"scene","scene":{"kind":1}})"));
  // The strictness reaches into the nested scene: a surplus key there is refused just like one at
  // the top level.
  EXPECT_FALSE(wire::decodeToHelper(R"({"type":"scene","scene":{"kind":"x","js":"y"}})"));
  EXPECT_FALSE(wire::decodeToHelper(R"({"type":"ready"})"));
}

TEST(HudWire, AnOversizedFrameIsRefusedOnItsLengthAndTheStreamStaysFailed) {
  wire::FrameReader reader(wire::kMaxFromHelperBytes);
  // The length alone, no payload yet: refused before anything is buffered.
  const std::string header =
      wire::frame(std::string(wire::kMaxFromHelperBytes + 1, 'x')).substr(0, 4);
  // The four bytes announce one byte more than the limit, the smallest length that must be
  // refused.
  auto result = reader.feed(header);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), wire::WireError::oversized);
  // A well-formed frame is refused as well: once a length has been rejected, the reader can no
  // longer know where the next frame starts.
  EXPECT_FALSE(reader.feed(wire::frame(R"({"type":"ready"})")).has_value());

  wire::FrameReader empty(64);
  EXPECT_FALSE(empty.feed(std::string(4, '\0')).has_value()) << "a zero length is no frame";

  // The limit is inclusive and counts the payload alone: 16 bytes pass a limit of 16 although the
  // frame with its length takes 20.
  wire::FrameReader exact(16);
  auto ok = exact.feed(wire::frame(std::string(16, 'y')));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 1u);
}

// ---- the program's side: the ports over a fake link -------------------------

struct FakeLinks {
  // What a test can see of one started helper. It is shared between the list below and the handle
  // given to the code under test, so it can still be read after that handle is destroyed.
  struct Link {
    std::vector<std::string> sent;  // encoded
    HudLinkEvents events;
    bool alive = true;
    int kills = 0;
  };
  std::vector<std::shared_ptr<Link>> started;

  // The returned factory keeps a pointer to this object, which therefore has to outlive it and
  // whatever holds it.
  HudLinkFactory factory() {
    return [this](HudLinkEvents events) -> std::unique_ptr<HudLink> {
      auto link = std::make_shared<Link>();
      link->events = std::move(events);
      started.push_back(link);
      return std::make_unique<Handle>(link);
    };
  }
  // The code under test owns this object, so its destructor is how a test learns that a link was
  // let go.
  struct Handle final : HudLink {
    explicit Handle(std::shared_ptr<Link> l) : link(std::move(l)) {}
    ~Handle() override { link->alive = false; }
    void send(const wire::ToHelper& m) override { link->sent.push_back(wire::encode(m)); }
    // Only counts. No end is reported from here; a test that wants one calls the ended event
    // itself, as a real end would arrive later.
    void kill() override { ++link->kills; }
    std::shared_ptr<Link> link;
  };
  // Needs at least one started link, so tests check the list's size or load a page first.
  Link& last() { return *started.back(); }
};

// Keeps what the view reports, in order, for comparison afterwards.
struct RecordingDelegate final : HudViewDelegate {
  std::vector<json> messages;
  std::vector<WebProcessEnd> ends;
  std::vector<bool> responsive;
  std::function<void()> onEnd;
  bool allowNavigation(const NavigationAction&) override { return false; }
  void receiveMessage(const json& body) override { messages.push_back(body); }
  void webProcessTerminated(WebProcessEnd why) override {
    ends.push_back(why);
    // Runs after the end is recorded, so a test can call back into the view from within the
    // report.
    if (onEnd) onEnd();
  }
  void webProcessResponsive(bool r) override { responsive.push_back(r); }
};

std::string typeOf(const std::string& encoded) { return json::parse(encoded)["type"]; }

TEST(HelperHud, PassesCallsAndReportsBothWays) {
  FakeLinks links;
  RecordingDelegate delegate;
  HelperHudPanel panel(links.factory());
  auto view = panel.makeView(delegate);
  EXPECT_TRUE(links.started.empty()) << "the helper starts with the first page";
  panel.present();
  EXPECT_FALSE(panel.visible()) << "nothing to show without a helper";

  view->loadPage("<p>page</p>");
  // The assertion guards the access to the last link on the next line.
  ASSERT_EQ(links.started.size(), 1u);
  auto& link = links.last();
  view->setVolume(json{{"level", 0.25}});
  view->setSceneVisibility(true);
  panel.present();
  EXPECT_TRUE(panel.visible());
  EXPECT_FALSE(panel.workAreaUnderPointer()) << "the helper places the panel";
  panel.hide();
  std::vector<std::string> types;
  for (const auto& s : link.sent) types.push_back(typeOf(s));
  // The exact list also shows that the present call made before the page was loaded is not kept
  // and sent later, and that asking for the work area sends nothing.
  EXPECT_EQ(types, (std::vector<std::string>{"load", "volume", "visibility", "show", "hide"}));

  // Messages from the helper reach the delegate in the JSON form the page itself would have
  // posted, while responsiveness goes to its own method.
  link.events.message(wire::PageReady{});
  link.events.message(wire::PageVolume{40});
  link.events.message(wire::Responsive{false});
  ASSERT_EQ(delegate.messages.size(), 2u);
  EXPECT_EQ(delegate.messages[0], (json{{"type", "ready"}}));
  EXPECT_EQ(delegate.messages[1], (json{{"type", "volume"}, {"level", 40}}));
  EXPECT_EQ(delegate.responsive, std::vector<bool>{false});

  int answered = 0;
  view->ping([&] { ++answered; });
  // The number is chosen inside the view, so it is read back from the ping just sent. The pong for
  // n + 1 matches no open ping, the first for n answers it, and the second finds it already
  // settled.
  const auto n = json::parse(link.sent.back())["n"].get<std::uint64_t>();
  link.events.message(wire::Pong{n + 1});
  link.events.message(wire::Pong{n});
  link.events.message(wire::Pong{n});
  EXPECT_EQ(answered, 1) << "each ping is answered once, by its own number";

  view->removeMessageHandler();
  link.events.message(wire::DragStart{});
  EXPECT_EQ(delegate.messages.size(), 2u) << "nothing of the page after detaching";
  EXPECT_EQ(typeOf(link.sent.back()), "detach");

  // Resetting the view destroys the handle it holds. The reference to the link stays valid because
  // the list of started links still shares it.
  view.reset();
  EXPECT_FALSE(link.alive) << "the view's end ends its helper";
}

TEST(HelperHud, AHelperThatEndsCountsAsACrashAndTheNextLoadStartsAnother) {
  struct Case {
    const char* what;
    bool killFirst;
    HelperEnd end;
    WebProcessEnd expected;
  };
  // Only an end that follows a kill is reported as stopped; a helper that exits or is refused by
  // itself is reported as hostEnded.
  const Case cases[] = {
      {"died", false, HelperEnd::exited, WebProcessEnd::hostEnded},
      {"refused", false, HelperEnd::refused, WebProcessEnd::hostEnded},
      {"killed as hung", true, HelperEnd::killed, WebProcessEnd::stopped},
  };
  for (const auto& c : cases) {
    FakeLinks links;
    RecordingDelegate delegate;
    HelperHudPanel panel(links.factory());
    auto view = panel.makeView(delegate);
    view->loadPage("<p>1</p>");
    panel.present();
    int answered = 0;
    view->ping([&] { ++answered; });
    // Copies the shared pointer, because the reload adds a second entry and may move the list's
    // elements.
    auto first = links.started.front();
    if (c.killFirst) {
      view->terminateWebProcess();
      // Terminating the web process from this side means killing the helper, not sending it a
      // message.
      EXPECT_EQ(first->kills, 1) << c.what;
    }
    // The controller reloads from inside the report, as it does after a crash.
    delegate.onEnd = [&] { view->loadPage("<p>2</p>"); };
    first->events.ended(c.end, "test");
    EXPECT_EQ(delegate.ends, std::vector<WebProcessEnd>{c.expected}) << c.what;
    // The panel was up before the end, and by now the reload has started a second helper; being
    // shown does not carry over to it.
    EXPECT_FALSE(panel.visible()) << c.what;
    ASSERT_EQ(links.started.size(), 2u) << c.what;
    EXPECT_EQ(typeOf(links.started[1]->sent.front()), "load") << c.what;

    // The old helper's late words reach nobody.
    first->events.message(wire::Pong{1});
    // The old link's events can still be called after the replacement has started, so they must be
    // told apart from the new link's. The ping sent to the first helper stays unanswered.
    first->events.message(wire::PageReady{});
    EXPECT_EQ(answered, 0) << c.what;
    EXPECT_TRUE(delegate.messages.empty()) << c.what;
  }
}

TEST(HelperHud, TheContentProcessEndingInsideTheHelperKeepsTheHelper) {
  FakeLinks links;
  RecordingDelegate delegate;
  HelperHudPanel panel(links.factory());
  auto view = panel.makeView(delegate);
  view->loadPage("<p>1</p>");
  // Here the end arrives as an ordinary message over a link that lives on, unlike the link's own
  // ended event. The delegate hears of it, but the next page goes to the same helper.
  links.last().events.message(wire::PageEnded{wire::PageEnded::Why::memoryLimit});
  EXPECT_EQ(delegate.ends, std::vector<WebProcessEnd>{WebProcessEnd::memoryLimit});
  view->loadPage("<p>again</p>");
  EXPECT_EQ(links.started.size(), 1u);
  EXPECT_TRUE(links.last().alive);
}

TEST(PrestartedHudLink, TheFirstCallerTakesTheHelperStartedAheadOfNeed) {
  FakeLinks links;
  auto factory = prestartedHudLinkFactory(links.factory());
  ASSERT_EQ(links.started.size(), 1u) << "started at once";
  // Keeps the early link at hand, as the list grows when the later caller starts its own.
  auto early = links.started[0];

  std::vector<std::string> got;
  std::vector<HelperEnd> ends;
  // Builds a fresh set of callbacks for each caller, all recording into the same two lists.
  auto events = [&] {
    HudLinkEvents e;
    e.message = [&](const wire::FromHelper& m) { got.push_back(wire::encode(m)); };
    e.ended = [&](HelperEnd end, const std::string&) { ends.push_back(end); };
    return e;
  };
  auto first = factory(events());
  EXPECT_EQ(links.started.size(), 1u) << "the first caller gets the early one";
  first->send(wire::Show{});
  EXPECT_EQ(early->sent.size(), 1u);
  // The early helper was started before this caller's callbacks existed, so its events have to be
  // passed on to whoever took it over.
  early->events.message(wire::PageReady{});
  early->events.ended(HelperEnd::exited, "gone");
  EXPECT_EQ(got, std::vector<std::string>{R"({"type":"ready"})"});
  EXPECT_EQ(ends, std::vector<HelperEnd>{HelperEnd::exited});

  auto second = factory(events());
  EXPECT_EQ(links.started.size(), 2u) << "later callers start their own";
}

TEST(PrestartedHudLink, AnEarlyHelperThatEndedUnwantedIsReplaced) {
  FakeLinks links;
  auto factory = prestartedHudLinkFactory(links.factory());
  // The end comes while nobody has asked for a link yet, so there is no caller to tell. The
  // wrapper lets go of the handle, and the next request starts a new helper instead of handing out
  // the dead one.
  links.started[0]->events.ended(HelperEnd::exited, "died at start");
  EXPECT_FALSE(links.started[0]->alive) << "dropped";
  auto link = factory(HudLinkEvents{});
  EXPECT_EQ(links.started.size(), 2u);
}

// ---- the helper's side: the session over a fake panel and view --------------

struct SessionFixture {
  struct Panel final : HudPanel {
    // Empty when the position is not the program's to choose; the session must then show the panel
    // without moving it.
    std::optional<Rect> area;
    bool shown = false;
    std::vector<std::pair<int, int>> moves;
    bool visible() const override { return shown; }
    std::optional<Rect> workAreaUnderPointer() const override { return area; }
    int width() const override { return kHudPanelWidth; }
    int height() const override { return kHudPanelHeight; }
    void moveTo(int x, int y) override { moves.emplace_back(x, y); }
    void present() override { shown = true; }
    void hide() override { shown = false; }
  };
  struct View final : HudView {
    // The session owns the view, so the records live in the fixture and the view only points at
    // them. Both pointers have to be set before the first call.
    std::vector<std::string>* calls;
    std::vector<std::function<void()>>* pings;
    void loadPage(const std::string& html) override { calls->push_back("load " + html); }
    void setVolume(const json& v) override { calls->push_back("volume " + v.dump()); }
    void setScene(const json& s) override { calls->push_back("scene " + s.dump()); }
    void setSceneVisibility(bool v) override { calls->push_back(v ? "visible" : "hidden"); }
    void removeMessageHandler() override { calls->push_back("detach"); }
    // Holds the answer back until the test runs it, playing a page that replies later.
    void ping(std::function<void()> answered) override { pings->push_back(std::move(answered)); }
    void terminateWebProcess() override {}
  };

  Panel panel;
  std::vector<std::string> calls;
  std::vector<std::function<void()>> pings;
  std::vector<std::string> sent;
  int viewsMade = 0;
  // Declared last on purpose: the session is built after the panel and the lists its callbacks
  // use, and destroyed before them.
  HudHelperSession session{panel,
                           [this](HudPanel&, HudViewDelegate&) -> std::unique_ptr<HudView> {
                             ++viewsMade;
                             auto v = std::make_unique<View>();
                             v->calls = &calls;
                             v->pings = &pings;
                             return v;
                           },
                           [this](const wire::FromHelper& m) { sent.push_back(wire::encode(m)); }};
};

TEST(HudHelperSession, AppliesTheProgramsMessagesAndPlacesThePanelOnce) {
  SessionFixture f;
  f.session.handle(wire::SetVolume{json::object()});
  EXPECT_TRUE(f.calls.empty()) << "nothing runs before a page is loaded";
  f.session.prepare();  // the view made ahead of the page
  EXPECT_EQ(f.viewsMade, 1);
  // A view exists by now, so having one is not enough. The list checked further down starts with
  // the first load, which shows that these early volume messages are dropped and not replayed.
  f.session.handle(wire::SetVolume{json::object()});
  EXPECT_TRUE(f.calls.empty()) << "still nothing runs before a page is loaded";
  f.session.handle(wire::LoadPage{"a"});
  f.session.handle(wire::LoadPage{"b"});
  f.session.handle(wire::SetScene{json{{"kind", "room"}}});
  f.session.handle(wire::SetSceneVisibility{true});
  // The view made ahead by prepare serves both loads.
  EXPECT_EQ(f.viewsMade, 1);
  EXPECT_EQ(f.calls,
            (std::vector<std::string>{"load a", "load b", R"(scene {"kind":"room"})", "visible"}));

  f.panel.area = Rect{1920, 0, 1280, 1000};
  f.session.handle(wire::Show{});
  f.session.handle(wire::Show{});  // already up: stays where it is
  ASSERT_EQ(f.panel.moves.size(), 1u);
  // Centred across the work area and a margin above its lower edge. The area starts at 1920 and is
  // 1280 wide, so its middle is 1920 + 640 = 2560, less half the panel's width; its bottom is at 0
  // + 1000.
  EXPECT_EQ(f.panel.moves[0], std::make_pair(1920 + 640 - kHudPanelWidth / 2,
                                             1000 - kHudPanelMargin - kHudPanelHeight));
  f.session.handle(wire::Hide{});
  f.panel.area.reset();  // a layer surface: the compositor places it
  f.session.handle(wire::Show{});
  // Still the single move from before, although the panel was hidden and shown again.
  EXPECT_EQ(f.panel.moves.size(), 1u);
  EXPECT_TRUE(f.panel.shown);

  f.session.handle(wire::Ping{9});
  ASSERT_EQ(f.pings.size(), 1u);
  // The pong carries the program's own number, 9. Its keys come out as n before type because the
  // JSON library sorts them by name.
  f.pings[0]();
  EXPECT_EQ(f.sent, std::vector<std::string>{R"({"n":9,"type":"pong"})"});
}

TEST(HudHelperSession, PassesOnOnlyThePagesCheckedMessagesAndKeepsTheNavigationRules) {
  SessionFixture f;
  f.session.handle(wire::LoadPage{"a"});
  // Loading the page allows one about:blank navigation, and this call uses it up, so the same
  // question is refused next.
  EXPECT_TRUE(f.session.allowNavigation({false, true, "about:blank"}));
  EXPECT_FALSE(f.session.allowNavigation({false, true, "about:blank"})) << "only the own load";
  EXPECT_FALSE(f.session.allowNavigation({false, true, "https://example.com/"}));

  f.session.receiveMessage(json{{"type", "ready"}});
  // Neither this level, above 100, nor the unknown type that follows is passed on, and no error is
  // sent in their place.
  f.session.receiveMessage(json{{"type", "volume"}, {"level", 250}});
  f.session.receiveMessage(json{{"type", "steal"}, {"what", "keys"}});
  f.session.receiveMessage(json{{"type", "drag-end"}});
  f.session.webProcessTerminated(WebProcessEnd::memoryLimit);
  // From here the page is cut off: the ready that follows is missing from the expected list, which
  // holds just the one sent earlier.
  f.session.handle(wire::Detach{});
  f.session.receiveMessage(json{{"type", "ready"}});
  EXPECT_EQ(f.sent, (std::vector<std::string>{R"({"type":"ready"})", R"({"type":"drag-end"})",
                                              R"({"type":"ended","why":"memory-limit"})"}));
  EXPECT_EQ(f.calls.back(), "detach");
}

}  // namespace
}  // namespace kesh
