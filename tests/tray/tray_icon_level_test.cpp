// The icon's variant for a level, at the edges of its thirds as the HUD shows
// the level (whole percents), and the installed name of each variant.
#include "tray/tray_icon_level.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace kesh {
namespace {

TEST(TrayIconLevel, ThirdsOfTheLevelAsShown) {
  const struct {
    float level;
    bool muted;
    TrayLevel variant;
  } cases[] = {
      {0.0f, false, TrayLevel::muted},    {0.004f, false, TrayLevel::muted},  // shown as 0 %
      {0.006f, false, TrayLevel::low},                                        // shown as 1 %
      {0.8f, true, TrayLevel::muted},     {1.0f, true, TrayLevel::muted},
      {0.33f, false, TrayLevel::low},     {0.334f, false, TrayLevel::low},  // shown as 33 %
      {0.335f, false, TrayLevel::medium}, {0.34f, false, TrayLevel::medium},
      {0.5f, false, TrayLevel::medium},   {0.66f, false, TrayLevel::medium},
      {0.665f, false, TrayLevel::high},  // shown as 67 % (float rounding aside)
      {0.67f, false, TrayLevel::high},    {1.0f, false, TrayLevel::high},
      {1.5f, false, TrayLevel::high},  // amplified past 100 %
      {-0.1f, false, TrayLevel::muted},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trayLevelFor(c.level, c.muted), c.variant) << c.level << (c.muted ? " muted" : "");
}

// Hosts find the icon by name in hicolor: each variant's name is a file the
// installation ships, a symbolic one (a single grey, which GTK and Plasma
// recolour to the panel's text colour).
TEST(TrayIconLevel, EachVariantNamesAnInstalledSymbolicIcon) {
  std::set<std::string> names;
  for (TrayLevel level : {TrayLevel::muted, TrayLevel::low, TrayLevel::medium, TrayLevel::high}) {
    const std::string name = trayIconName(level);
    EXPECT_TRUE(name.ends_with("-symbolic")) << name;
    names.insert(name);
    const std::string path =
        std::string(KESH_SOURCE_DIR) + "/data/icons/hicolor/scalable/status/" + name + ".svg";
    std::ifstream file(path);
    ASSERT_TRUE(file) << path;
    const std::string svg{std::istreambuf_iterator<char>(file), {}};
    EXPECT_NE(svg.find("<svg"), std::string::npos) << path;
    EXPECT_NE(svg.find("fill=\"#bebebe\""), std::string::npos) << path;
    EXPECT_EQ(svg.find("stroke"), std::string::npos) << path << ": hosts recolour fills only";
  }
  EXPECT_EQ(names.size(), 4u);
}

}  // namespace
}  // namespace kesh
