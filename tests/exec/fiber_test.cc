// Fiber: suspend and continue, its own stack, nesting, and the stack bounds
// the template engine's guard reads.
#include "varnok/exec/fiber.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnok::exec {
namespace {

TEST(FiberTest, RunsToEachSuspensionAndContinuesWhereItLeft) {
  std::vector<std::string> trace;
  Fiber fiber([&] {
    std::string kept = "local state";  // must survive the suspensions
    trace.push_back("start");
    Fiber::suspend();
    trace.push_back("middle " + kept);
    Fiber::suspend();
    trace.push_back("end " + kept);
  });
  EXPECT_FALSE(fiber.run());
  trace.push_back("outside 1");
  EXPECT_FALSE(fiber.run());
  trace.push_back("outside 2");
  EXPECT_TRUE(fiber.run());
  EXPECT_TRUE(fiber.finished());
  EXPECT_TRUE(fiber.run()) << "running a finished fiber does nothing";
  EXPECT_EQ(trace, (std::vector<std::string>{"start", "outside 1", "middle local state",
                                             "outside 2", "end local state"}));
}

TEST(FiberTest, KnowsWhetherCodeRunsOnAFiberAndOnWhichStack) {
  EXPECT_EQ(Fiber::current(), nullptr);
  EXPECT_EQ(Fiber::current_stack_low(), nullptr);
  Fiber* seen = nullptr;
  const void* low = nullptr;
  bool inside_stack = false;
  Fiber fiber([&] {
    seen = Fiber::current();
    low = Fiber::current_stack_low();
    char here = 0;
    auto address = reinterpret_cast<uintptr_t>(&here);
    auto bottom = reinterpret_cast<uintptr_t>(low);
    inside_stack = address > bottom && address < bottom + Fiber::kStackSize;
  });
  fiber.run();
  EXPECT_EQ(seen, &fiber);
  EXPECT_NE(low, nullptr);
  EXPECT_TRUE(inside_stack);
  EXPECT_EQ(Fiber::current(), nullptr) << "back on the thread's own stack";
}

// A fiber started from inside another one returns to it, not to the thread.
TEST(FiberTest, NestedFibersReturnToTheirRunner) {
  std::vector<std::string> trace;
  Fiber outer([&] {
    Fiber inner([&] {
      trace.push_back("inner");
      Fiber::suspend();
      trace.push_back("inner again");
    });
    EXPECT_FALSE(inner.run());
    EXPECT_EQ(Fiber::current(), &outer);
    trace.push_back("outer");
    Fiber::suspend();
    EXPECT_TRUE(inner.run());
    trace.push_back("outer again");
  });
  EXPECT_FALSE(outer.run());
  EXPECT_TRUE(outer.run());
  EXPECT_EQ(trace, (std::vector<std::string>{"inner", "outer", "inner again", "outer again"}));
}

// Exceptions thrown and caught on the fiber unwind its own frames only, and a
// deep frame uses most of the stack without touching anything else.
TEST(FiberTest, ExceptionsAndDeepFramesStayOnTheFiber) {
  int caught = 0;
  size_t filled = 0;
  Fiber fiber([&] {
    try {
      throw std::runtime_error("inside");
    } catch (const std::runtime_error& error) {
      caught = std::string(error.what()) == "inside" ? 1 : -1;
    }
    char big[Fiber::kStackSize / 2];
    std::memset(big, 'x', sizeof big);
    filled = static_cast<size_t>(std::count(big, big + sizeof big, 'x'));
  });
  EXPECT_TRUE(fiber.run());
  EXPECT_EQ(caught, 1);
  EXPECT_EQ(filled, Fiber::kStackSize / 2);
}

// Stacks are reused: many fibers one after another, and many alive at once,
// each with its own stack.
TEST(FiberTest, ManyFibersEachKeepTheirOwnStack) {
  constexpr int kAlive = 64;
  std::vector<std::unique_ptr<Fiber>> fibers;
  std::vector<int> values(kAlive, -1);
  for (int i = 0; i < kAlive; ++i) {
    fibers.push_back(std::make_unique<Fiber>([&values, i] {
      volatile int mine = i;
      Fiber::suspend();
      values[i] = mine;
    }));
    EXPECT_FALSE(fibers.back()->run());
  }
  for (auto& fiber : fibers) EXPECT_TRUE(fiber->run());
  for (int i = 0; i < kAlive; ++i) EXPECT_EQ(values[i], i);
  for (int round = 0; round < 1000; ++round) {
    int ran = 0;
    Fiber fiber([&] { ++ran; });
    fiber.run();
    ASSERT_EQ(ran, 1);
  }
}

// A stack handed back for reuse keeps its top resident (every call's frames are
// there) and nothing below it, wherever the fiber reached: a deep recursion, or
// one page far down and the pages above it never touched.
TEST(FiberTest, ReusedStacksKeepOnlyTheirTopResident) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // What stays resident, as Fiber's stack cache keeps it.
  constexpr size_t kTop = size_t{128} << 10;
  constexpr size_t kDeep = Fiber::kStackSize - kTop;
  struct Case {
    const char* name;
    // Touches the stack whose lowest address is given, from the fiber.
    void (*touch)(char* low, size_t page);
  };
  const Case cases[] = {
      {"a megabyte of frames",
       [](char*, size_t) {
         char frames[size_t{1} << 20];
         std::memset(frames, 'x', sizeof frames);
         asm volatile("" : : "r"(frames) : "memory");
       }},
      {"one page near the bottom", [](char* low, size_t page) { low[3 * page] = 'x'; }},
      {"the page just below the top", [](char* low, size_t) { low[kDeep - 1] = 'x'; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char* low = nullptr;
    {
      Fiber fiber([&] {
        low = static_cast<char*>(const_cast<void*>(Fiber::current_stack_low()));
        c.touch(low, page);
      });
      ASSERT_TRUE(fiber.run());
    }
    ASSERT_NE(low, nullptr);
    std::vector<unsigned char> resident(Fiber::kStackSize / page);
    if (mincore(low, Fiber::kStackSize, resident.data()) != 0) {
      // The cache was full and let the stack go: nothing of it is resident.
      EXPECT_EQ(errno, ENOMEM);
      continue;
    }
    const size_t deep_pages = kDeep / page;
    size_t still_resident = 0;
    for (size_t i = 0; i < deep_pages; ++i) still_resident += resident[i] & 1;
    EXPECT_EQ(still_resident, 0u) << "pages below the top";
    EXPECT_EQ(resident.back() & 1, 1) << "the top page, where the fiber's first frame was";
  }
}

}  // namespace
}  // namespace varnok::exec
