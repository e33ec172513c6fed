// The region small blocks of a call state come from: blocks never overlap, a freed block
// serves its own size again, a spent region says so; and a state whose blocks move between
// the region and malloc keeps every value intact.
#include "small_block_region.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "varnok/lua/state.h"
#include "varnok/testing/build_kind.h"
#include "varnok/testing/lua_state.h"

namespace varnok::lua::internal {
namespace {

using Region = SmallBlockRegion;

TEST(SmallBlockRegionTest, BlocksAreAlignedDisjointAndKeepTheirBytes) {
  Region region(64 << 10);
  std::map<uintptr_t, size_t> blocks;  // start -> size
  std::vector<std::pair<unsigned char*, size_t>> written;
  for (size_t size : {1, 8, 15, 16, 17, 100, 511, 512, 33, 7}) {
    for (int copy = 0; copy < 3; ++copy) {
      auto* block = static_cast<unsigned char*>(region.allocate(size));
      ASSERT_NE(block, nullptr) << size;
      EXPECT_TRUE(region.holds(block));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % Region::kGranule, 0u) << size;
      std::memset(block, static_cast<int>(written.size() + 1), size);
      written.emplace_back(block, size);
      blocks[reinterpret_cast<uintptr_t>(block)] = size;
    }
  }
  uintptr_t previous_end = 0;
  for (const auto& [start, size] : blocks) {
    EXPECT_GE(start, previous_end) << "blocks overlap";
    previous_end = start + size;
  }
  for (size_t i = 0; i < written.size(); ++i) {
    const auto [block, size] = written[i];
    for (size_t byte = 0; byte < size; ++byte) {
      ASSERT_EQ(block[byte], static_cast<unsigned char>(i + 1)) << "block " << i;
    }
  }
}

TEST(SmallBlockRegionTest, AFreedBlockServesItsOwnSizeClassOnly) {
  Region region(64 << 10);
  void* block = region.allocate(40);
  region.release(block, 40);
  EXPECT_NE(region.allocate(64), block) << "another size class";
  EXPECT_EQ(region.allocate(33), block) << "same class of 16-byte steps";
  EXPECT_NE(region.allocate(40), block) << "handed out once only";
}

TEST(SmallBlockRegionTest, SpentOrLargeRequestsGetNothing) {
  Region region(1024);
  EXPECT_EQ(region.allocate(0), nullptr);
  EXPECT_EQ(region.allocate(Region::kLargestBlock + 1), nullptr);
  void* first = region.allocate(512);
  void* second = region.allocate(512);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(region.allocate(1), nullptr);
  int outside = 0;
  EXPECT_FALSE(region.holds(&outside));
  // A freed block is still there for its size when the region is spent.
  region.release(second, 512);
  EXPECT_EQ(region.allocate(500), second);
}

TEST(SmallBlockRegionTest, ResizesInPlaceOnlyWithinOneSmallSizeClass) {
  struct Case {
    size_t from, to;
    bool in_place;
  };
  const Case cases[] = {
      {1, 16, true},    {16, 17, false},   {17, 32, true},   {40, 20, false},
      {512, 500, true}, {512, 513, false}, {100, 100, true},
  };
  Region region(64 << 10);
  for (const Case& c : cases) {
    auto* block = static_cast<char*>(region.allocate(c.from));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(region.resize_in_place(block, c.from, c.to), c.in_place) << c.from << " -> " << c.to;
    if (c.in_place) std::memset(block, 'x', c.to);  // all of it usable, also under ASan
  }
}

TEST(SmallBlockRegionDeathTest, UnderAddressSanitizerOnlyLiveBytesMayBeTouched) {
  if (!varnok::testing::kAddressSanitizer) GTEST_SKIP() << "needs AddressSanitizer";
  Region region(4096);
  auto* block = static_cast<volatile char*>(region.allocate(20));
  block[19] = 1;
  EXPECT_DEATH(block[20] = 1, "use-after-poison");
  region.release(const_cast<char*>(block), 20);
  EXPECT_DEATH(block[0] = 1, "use-after-poison");
  EXPECT_DEATH(block[100] = 1, "use-after-poison") << "never handed out";
}

// Far more small blocks than the region holds, freed and grown across its edge (table parts
// resized from region blocks into malloc ones, strings of every small size), and checked.
TEST(SmallBlockRegionTest, StateOutgrowingItsRegionKeepsEveryValue) {
  absl::StatusOr<State> state = make_call_state(CallStateOptions{.memory_limit = 0});
  ASSERT_TRUE(state.ok()) << state.status();
  constexpr std::string_view kChurn = R"(
    local kept = {}
    for round = 1, 3 do
      local t = {}
      for i = 1, 20000 do
        local s = string.rep(string.char(65 + i % 26), i % 600) .. i
        t[i] = { s, i, { i } }
        if i % 3 == 0 then t[i - 1] = nil end
      end
      kept[round] = t
      collectgarbage()
    end
    for round = 1, 3 do
      for i = 1, 20000 do
        local e = kept[round][i]
        if e then
          local want = string.rep(string.char(65 + i % 26), i % 600) .. i
          if e[1] ~= want or e[2] ~= i or e[3][1] ~= i then return "bad " .. round .. ":" .. i end
        elseif i % 3 ~= 2 then
          return "lost " .. round .. ":" .. i
        end
      end
    end
    return "ok"
  )";
  EXPECT_EQ(varnok::testing::eval_lua(state->get(), kChurn), "ok");
}

}  // namespace
}  // namespace varnok::lua::internal
