// From the click on "安装并重新启动" to the new program's tray item registered
// with the tray host: unpack, check, swap, the old program's end, the guard and
// the new program's start. Ten rounds, each from a fresh 0.2.8 installation;
// prints the median and the 95th percentile. Run in the test session:
//   tests/harness/headless-session --compositor --wm --bus-service org.a11y.Bus
//     -- build/tests-bin/kesh_bench_install_relaunch
#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/update_install_fixture.h"

namespace kesh::update_install {
namespace {

constexpr int kRounds = 10;

TEST_F(UpdateInstall, ClickToNewTrayItem) {
  std::vector<double> ms;
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0) {
      TearDown();
      SetUp();
    }
    ASSERT_NO_FATAL_FAILURE(install());
    ASSERT_NO_FATAL_FAILURE(serve(Archives::get().good));
    ASSERT_NO_FATAL_FAILURE(startProgram());
    ASSERT_NO_FATAL_FAILURE(requestCheck());
    ASSERT_NO_FATAL_FAILURE(click(program_, "下载"));
    auto b = button(program_, "安装并重新启动", 60);
    ASSERT_TRUE(b);
    const std::size_t before = host_->registrations().size();
    const auto start = std::chrono::steady_clock::now();
    run("xdotool mousemove --sync " + std::to_string(b->centreX()) + " " +
        std::to_string(b->centreY()) + " click 1");
    ASSERT_TRUE(host_->waitForRegistrations(before + 1, 30s)) << "round " << round;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    std::printf("round %d: %.0f ms\n", round + 1, ms.back());
    waitFor(program_, 10);
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    return ms[std::min(ms.size() - 1,
                       static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  std::printf("click to new tray item over %zu rounds: median %.0f ms, p95 %.0f ms, max %.0f ms\n",
              ms.size(), at(0.5), at(0.95), ms.back());
}

}  // namespace
}  // namespace kesh::update_install
