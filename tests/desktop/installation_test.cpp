// What kind of installation a prefix is, from the prefix, the system data
// folders and whether CMake's cache lies at its top.
#include "desktop/installation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh {
namespace {

using Kind = Installation::Kind;
using Paths = std::vector<std::filesystem::path>;

// One row: the arguments of installationKind() and the kind it must return. The members are filled
// by position, so their order must match the rows below.
struct Case {
  const char* what;
  std::filesystem::path prefix;
  Paths dataDirs;
  // Passed in as a plain flag, so no row needs a real CMake cache on disk.
  bool buildCache;
  Kind kind;
};

// As g_get_system_data_dirs() gives them by default, trailing separators kept.
const Paths kDefaults = {"/usr/local/share/", "/usr/share/"};

// The parent of a data folder counts as a system prefix, and so does a tree below it: /usr/share/
// yields /usr, which covers /usr/lib/kesh-volume. Whole path components must match, so /usrx/kesh
// stays an archive. The build cache outranks both.
TEST(InstallationKind, FollowsThePrefixesOfTheSystemDataFolders) {
  // The dotted folder reduces to /opt/vendor/share, hence prefix /opt/vendor. The parent of /share
  // is the root, which would cover every path, so it must not count.
  const Case cases[] = {
      {"a package under /usr", "/usr", kDefaults, false, Kind::system},
      {"a package under /usr/local", "/usr/local", kDefaults, false, Kind::system},
      {"a tree inside /usr", "/usr/lib/kesh-volume", kDefaults, false, Kind::system},
      {"a data folder without its trailing separator", "/usr", {"/usr/share"}, false, Kind::system},
      {"a data folder named with dots",
       "/opt/vendor",
       {"/opt/vendor/share/../share/."},
       false,
       Kind::system},
      {"an archive in the home folder", "/home/u/opt/KeshVolume-0.2.8-linux-x86_64", kDefaults,
       false, Kind::archive},
      {"an archive whose folder has a space", "/home/u/Kesh Volume", kDefaults, false,
       Kind::archive},
      {"an archive beside a system prefix, sharing its name's start", "/usrx/kesh", kDefaults,
       false, Kind::archive},
      {"an archive in /opt", "/opt/kesh-volume", kDefaults, false, Kind::archive},
      {"no data folders at all", "/usr", {}, false, Kind::archive},
      {"a data folder right under the root names no prefix",
       "/home/u/kesh",
       {"/share", "/"},
       false,
       Kind::archive},
      {"a relative data folder counts for nothing",
       "/home/u/kesh",
       {"share", "home/u/share"},
       false,
       Kind::archive},
      {"the build tree", "/home/u/src/kesh/build", kDefaults, true, Kind::buildTree},
      {"a build tree wins over a system prefix", "/usr/src/kesh/build", kDefaults, true,
       Kind::buildTree},
  };
  for (const Case& c : cases) {
    // All rows share one expectation, so the trace tells which of them failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(installationKind(c.prefix, c.dataDirs, c.buildCache), c.kind);
  }
}

}  // namespace
}  // namespace kesh
