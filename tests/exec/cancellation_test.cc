// Cancellation: fires once, reaches the callback set before or after firing,
// and races between firing and replacing the callback run each callback at most once.
#include "varnok/exec/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace varnok::exec {
namespace {

TEST(CancellationTest, CallbackRunsOnceWhenFiredAndAtOnceWhenSetAfterwards) {
  Cancellation cancellation;
  int before = 0;
  cancellation.on_cancel([&] { ++before; });
  EXPECT_FALSE(cancellation.cancelled());
  EXPECT_EQ(before, 0);

  cancellation.cancel();
  cancellation.cancel();
  EXPECT_TRUE(cancellation.cancelled());
  EXPECT_EQ(before, 1);

  int after = 0;
  cancellation.on_cancel([&] { ++after; });
  EXPECT_EQ(after, 1);
  EXPECT_EQ(before, 1);
}

TEST(CancellationTest, ReplacedCallbackNeverRuns) {
  Cancellation cancellation;
  int first = 0;
  int second = 0;
  cancellation.on_cancel([&] { ++first; });
  cancellation.on_cancel([&] { ++second; });
  cancellation.on_cancel(nullptr);
  cancellation.cancel();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  EXPECT_TRUE(cancellation.cancelled());
}

TEST(CancellationTest, FiringRacingReplacementRunsEveryCallbackAtMostOnce) {
  for (int round = 0; round < 200; ++round) {
    Cancellation cancellation;
    std::vector<std::atomic<int>> runs(8);
    std::thread replacer([&] {
      for (size_t i = 0; i < runs.size(); ++i) cancellation.on_cancel([&, i] { ++runs[i]; });
    });
    std::thread canceller([&] { cancellation.cancel(); });
    replacer.join();
    canceller.join();
    int total = 0;
    for (std::atomic<int>& count : runs) {
      EXPECT_LE(count.load(), 1);
      total += count.load();
    }
    // Either the callback set at firing time ran, or later ones ran at once:
    // the last one set always ran.
    EXPECT_GE(total, 1);
    EXPECT_EQ(runs.back().load(), 1);
  }
}

}  // namespace
}  // namespace varnok::exec
