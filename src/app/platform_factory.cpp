#include "app/platform_factory.h"

#include <system_error>

#include "desktop/glib_main_loop.h"
#include "hud/gtk_hud_panel.h"
#include "hud/webkit_hud_view.h"
#include "volume/pulse_output_device.h"
#include "volume/x11_key_grabber.h"

namespace kesh {

std::filesystem::path installationPrefix(const std::string& argv0) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe = std::filesystem::absolute(argv0, ec);
  return exe.parent_path().parent_path();
}

AppPlatform makePlatform(const std::string& argv0) {
  AppPlatform p;
  p.loop = std::make_unique<desktop::GLibMainLoop>();
  p.outputDevice = makePulseOutputDevice();
  p.makeKeyTap = [] { return makeX11KeyTap(); };
  p.makePanel = [] { return std::make_unique<GtkHudPanel>(); };
  p.makeView = [](HudPanel& panel, HudViewDelegate& delegate) {
    return std::make_unique<WebKitHudView>(static_cast<GtkHudPanel&>(panel), delegate);
  };
  p.resourceDir = installationPrefix(argv0) / "share" / "kesh-volume";
  p.sceneFolder = SceneLibrary::defaultDirectory();
  return p;
}

}  // namespace kesh
