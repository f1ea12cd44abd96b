// The XDG rules for the configuration folders, from the variables' values.
#include "desktop/xdg_config.h"

#include <gtest/gtest.h>

namespace kesh {
namespace {

using Paths = std::vector<std::filesystem::path>;

// Only an absolute value is taken; anything else counts as unset and gives .config under the home
// folder.
TEST(XdgConfig, HomeFallsBackWhenUnsetEmptyOrRelative) {
  const std::filesystem::path home = "/home/u";
  EXPECT_EQ(xdg::configHome("/srv/cfg", home), "/srv/cfg");
  EXPECT_EQ(xdg::configHome(nullptr, home), "/home/u/.config");
  EXPECT_EQ(xdg::configHome("", home), "/home/u/.config");
  EXPECT_EQ(xdg::configHome("cfg", home), "/home/u/.config");
  EXPECT_EQ(xdg::configHome("./cfg", home), "/home/u/.config");
}

// The fallback /etc/xdg applies only when no absolute entry is left.
TEST(XdgConfig, DirsKeepTheirOrderAndDropRelativeEntries) {
  EXPECT_EQ(xdg::configDirs(nullptr), Paths{"/etc/xdg"});
  EXPECT_EQ(xdg::configDirs(""), Paths{"/etc/xdg"});
  EXPECT_EQ(xdg::configDirs("rel:also/rel"), Paths{"/etc/xdg"});
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(xdg::configDirs("/a:/b"), (Paths{"/a", "/b"}));
  // Leading, doubled and trailing colons yield empty entries, dropped just as rel is.
  EXPECT_EQ(xdg::configDirs("::/a:rel::/b:"), (Paths{"/a", "/b"}));
}

}  // namespace
}  // namespace kesh
