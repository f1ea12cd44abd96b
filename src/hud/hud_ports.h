// The HUD's two platform pieces as the controller sees them: the panel window
// and the web view inside it, plus the events the web view reports back.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace kesh {

// Screen rectangle in desktop coordinates; y grows downwards.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The panel's size, and its distance from the bottom of the work area.
inline constexpr int kHudPanelWidth = 348;
inline constexpr int kHudPanelHeight = 148;
inline constexpr int kHudPanelMargin = 14;

// Where a panel of `width` x `height` goes in `area`: centred, kHudPanelMargin
// above the bottom.
inline std::pair<int, int> hudPanelOrigin(const Rect& area, int width, int height) {
  return {area.x + area.width / 2 - width / 2, area.y + area.height - kHudPanelMargin - height};
}

class HudPanel {
 public:
  virtual ~HudPanel() = default;
  virtual bool visible() const = 0;
  // The work area of the monitor under the pointer, else of the primary
  // monitor; none when the panel is placed by someone else (the compositor,
  // or the HUD process itself), and moveTo() is then not needed.
  virtual std::optional<Rect> workAreaUnderPointer() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual void moveTo(int x, int y) = 0;
  // Maps the panel above other windows without taking focus.
  virtual void present() = 0;
  virtual void hide() = 0;
};

// One navigation as the web view reports it.
struct NavigationAction {
  bool newWindow = false;  // a request for a new window (no target frame)
  bool typeOther = true;   // not a link, form, back/forward or reload
  std::optional<std::string> uri;
};

// Why the page's content process ended: it crashed, passed its memory
// limit, was stopped on purpose (a hang), or went with the HUD process that
// hosts it (which died, or said something it may not).
enum class WebProcessEnd { crashed, memoryLimit, stopped, hostEnded };

// What the web view reports to its owner, on the main thread.
class HudViewDelegate {
 public:
  virtual ~HudViewDelegate() = default;
  virtual bool allowNavigation(const NavigationAction& action) = 0;
  // A message posted to the "keshVolume" handler by the page's main frame;
  // `body` is the message as JSON (any type).
  virtual void receiveMessage(const nlohmann::json& body) = 0;
  virtual void webProcessTerminated(WebProcessEnd why) = 0;
  // WebKit's own view of whether the content process answers.
  virtual void webProcessResponsive(bool responsive) = 0;
};

class HudView {
 public:
  virtual ~HudView() = default;
  // Loads the page text with no base URL (its address is about:blank).
  virtual void loadPage(const std::string& html) = 0;
  // The page's three entry points: the level and mute (an object, or the
  // value that says the output is unavailable), the scene ({"kind", "html"?})
  // and whether the scene is on screen. Their results and errors are ignored.
  virtual void setVolume(const nlohmann::json& value) = 0;
  virtual void setScene(const nlohmann::json& scene) = 0;
  virtual void setSceneVisibility(bool visible) = 0;
  // Unregisters the "keshVolume" message handler.
  virtual void removeMessageHandler() = 0;
  // Runs an empty script in the page; `answered` runs on the main thread once
  // the page has run it: never while the page hangs, never after the view is
  // gone.
  virtual void ping(std::function<void()> answered) = 0;
  // Ends the content process on purpose; reported as WebProcessEnd::stopped.
  virtual void terminateWebProcess() = 0;
};

}  // namespace kesh
