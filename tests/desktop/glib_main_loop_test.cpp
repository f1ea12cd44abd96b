// The GLib main loop's timers at the edges of what GLib can count: a delay
// beyond a 32-bit count of milliseconds waits as long as GLib can instead of
// wrapping to a short one, and a delay below zero or not a number runs at once.
#include "desktop/glib_main_loop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <memory>
#include <vector>

namespace kesh::desktop {
namespace {

TEST(GLibMainLoopTimers, ADelayGLibCannotCountNeverWrapsAndOneBelowZeroRunsAtOnce) {
  // 2^32 ms plus 200 ms: wrapped, it would run within the second.
  const double wraps = 4294967.296 + 0.2;
  struct Case {
    double seconds;
    bool runsWithinASecond;
  };
  const Case cases[] = {
      {0.05, true},
      {-5, true},
      {std::numeric_limits<double>::quiet_NaN(), true},
      {wraps, false},
      {wraps * 4, false},
      {1e300, false},
      {std::numeric_limits<double>::infinity(), false},
  };
  GLibMainLoop loop;
  std::vector<int> ran(std::size(cases));
  std::vector<std::unique_ptr<Timer>> timers;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    timers.push_back(loop.after(cases[i].seconds, [&ran, i] { ++ran[i]; }));
  }
  bool waited = false;
  const auto second = loop.after(1.0, [&] { waited = true; });
  while (!waited) g_main_context_iteration(nullptr, TRUE);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ran[i], cases[i].runsWithinASecond ? 1 : 0) << cases[i].seconds << " s";
  }
}

}  // namespace
}  // namespace kesh::desktop
