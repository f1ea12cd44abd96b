// The updater's real check: UpdateClient's result, which comes on its transfer
// thread, reaches the updater only through the main loop, and never once the
// check is gone. The manifest host is a closed loopback port, so every check
// fails at once without a network.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "update/update_check.h"

namespace kesh {
namespace {

using namespace std::chrono_literals;

// Posted work is queued from any thread and run by the test's thread.
class QueueLoop final : public MainLoop {
 public:
  double now() const override { return 0; }
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    posted_.push_back({std::move(work), std::this_thread::get_id()});
    arrived_.notify_all();
  }
  std::unique_ptr<Timer> every(double, std::function<void()>) override { return nullptr; }
  std::unique_ptr<Timer> after(double, std::function<void()>) override { return nullptr; }

  // Waits for `count` posts; returns the threads they came from.
  std::vector<std::thread::id> await(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, 30s, [&] { return posted_.size() >= count; });
    std::vector<std::thread::id> from;
    for (auto& p : posted_) from.push_back(p.from);
    return from;
  }
  void runPosted() {
    std::vector<Posted> work;
    {
      std::lock_guard lock(mutex_);
      work.swap(posted_);
    }
    for (auto& p : work) p.work();
  }

 private:
  struct Posted {
    std::function<void()> work;
    std::thread::id from;
  };
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Posted> posted_;
};

const UpdateSettings kClosedPort{"unused", "127.0.0.1:1", "unused", "linux-x86_64",
                                 "-linux-x86_64.tar.gz"};

TEST(ClientUpdateCheck, TheResultComesThroughTheLoop) {
  QueueLoop loop;
  auto check = makeClientUpdateCheck(kClosedPort, loop);
  std::vector<UpdateClient::Result> results;
  check->start([&](UpdateClient::Result r) { results.push_back(std::move(r)); });
  auto from = loop.await(1);
  ASSERT_EQ(from.size(), 1u);
  EXPECT_NE(from[0], std::this_thread::get_id()) << "posted from the transfer thread";
  EXPECT_TRUE(results.empty()) << "nothing runs before the loop runs it";
  loop.runPosted();
  ASSERT_EQ(results.size(), 1u);
  ASSERT_FALSE(results[0]);
  EXPECT_TRUE(std::holds_alternative<TransferError>(results[0].error()));

  // The next check on the same port works the same way.
  check->start([&](UpdateClient::Result r) { results.push_back(std::move(r)); });
  loop.await(1);
  loop.runPosted();
  EXPECT_EQ(results.size(), 2u);
}

TEST(ClientUpdateCheck, AResultPostedBeforeTheCheckWentIsDropped) {
  QueueLoop loop;
  auto check = makeClientUpdateCheck(kClosedPort, loop);
  int calls = 0;
  check->start([&](UpdateClient::Result) { ++calls; });
  loop.await(1);
  check.reset();
  loop.runPosted();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kesh
