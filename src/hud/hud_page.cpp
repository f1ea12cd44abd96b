/*
 * Reads the five resources and joins them in a fixed order into one HTML page held in memory. A
 * resource that cannot be used makes the whole composition fail, so no partial page is returned.
 */
#include "hud/hud_page.h"

#include <fstream>
#include <iterator>

#include "scenes/scene_text.h"

namespace kesh {

// The policy stands before the first script because a policy in a meta element governs only what
// follows it.
const char* const kHudPageHead =
    "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>柯什音量</title>\n"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src "
    "'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; font-src data:; frame-src "
    "about:; base-uri 'none'; form-action 'none'\">\n"
    "</head><body><script>";

std::optional<std::string> readResource(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& ext) {
  std::ifstream in(dir / (name + "." + ext), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !scene_text::isValidUtf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> composeHudPage(const std::filesystem::path& dir) {
  auto slider = readResource(dir, "SliderResident", "html");
  auto bridge = readResource(dir, "DesktopBridge", "html");
  auto host = readResource(dir, "SceneHost", "html");
  auto bundle = readResource(dir, "Village.bundle", "js");
  auto posters = readResource(dir, "VillagePosters", "js");
  // This tests presence, not length: an empty optional fails, an empty text does not.
  if (!slider || !bridge || !host || !bundle || !posters) return std::nullopt;
  std::string page;
  page.reserve(400 + slider->size() + bridge->size() + host->size() + bundle->size() +
               posters->size());
  page += kHudPageHead;
  // The texts go in unescaped, so the bundle must not contain a closing script tag: that would end
  // the element the head opened.
  page += *bundle;
  page += "</script><script>";
  page += *posters;
  page += "</script>";
  page += *host;
  page += *slider;
  page += *bridge;
  page += "</body></html>";
  return page;
}

}  // namespace kesh
