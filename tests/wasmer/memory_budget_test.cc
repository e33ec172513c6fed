// WebAssembly memories count toward the memory cap of the state that made their store, however
// they grow: at instantiation, from Lua, or by memory.grow inside one long call.
#include <gmock/gmock.h>

#include "varnok/lua/memory.h"
#include "wasmer_fixture.h"

namespace varnok::wasmer {
namespace {

using varnok::testing::LuaRunner;
using varnok::testing::wasmer_runner;

using ::testing::HasSubstr;

constexpr size_t kPage = 64 * 1024;
constexpr size_t kCap = size_t{8} << 20;

// Imports for grow_until_refused.wasm: `touch` makes Lua allocate between two grows.
constexpr char kPrelude[] = R"(
  junk = {}
  function touching_imports()
    local imports = wasmer.Imports()
    imports:register('host', 'touch', function() junk[#junk + 1] = string.rep('j', 4096) .. #junk end)
    return imports
  end
  function greedy(store)
    return wasmer.Instance(wasmer.Module(store, wasm_bytes('grow_until_refused')),
                           touching_imports()).exports
  end
)";

class MemoryBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(script_.joined(kPrelude), ""); }

  std::string run(std::string_view code) { return script_.joined(code); }
  size_t in_use() { return lua::memory_use(script_.get()).value_or(lua::MemoryUse{}).in_use; }
  size_t number(std::string_view code) { return std::stoul(run(code)); }

  LuaRunner script_ = wasmer_runner(kCap);
};

TEST_F(MemoryBudgetTest, GrowthInsideOneLongCallStopsAtTheCap) {
  size_t pages = number("e = greedy(wasmer.Store()) return e.fill()");
  // Nearly all of the cap, but no byte past it: the Lua heap holds the rest.
  EXPECT_GT(pages * kPage, kCap / 2);
  EXPECT_LE(in_use(), kCap);
  EXPECT_GE(in_use(), pages * kPage);
  EXPECT_EQ(run("return e.grow(1)"), "-1");
}

TEST_F(MemoryBudgetTest, LuaAllocationsBetweenGrowsShareTheCap) {
  size_t pages = number("e = greedy(wasmer.Store()) return e.fill_calling_host()");
  size_t junk = number("return #junk");
  EXPECT_GT(junk, 0u);
  EXPECT_GE(in_use(), pages * kPage + junk * 4096);
  // The last touch may land after the last refused grow.
  EXPECT_LE(in_use(), kCap + 2 * 4096);
}

TEST_F(MemoryBudgetTest, HostGrowthAndNewMemoriesPastTheCapFail) {
  EXPECT_THAT(run("return greedy(wasmer.Store()).memory:grow(200)"),
              HasSubstr("not enough memory"));
  EXPECT_THAT(run("return wasmer.Memory(wasmer.Store(), 200)"), HasSubstr("not enough memory"));
  EXPECT_EQ(run("local m = greedy(wasmer.Store()).memory m:grow(10) return m:size()"), "11");
  EXPECT_EQ(run("return wasmer.Memory(wasmer.Store(), 10):size()"), "10");
}

TEST_F(MemoryBudgetTest, AModuleWhoseMemoryDoesNotFitIsNotInstantiated) {
  EXPECT_THAT(run("return instantiate('sixteen_mib_memory')"), HasSubstr("not enough memory"));
  EXPECT_EQ(run("return instantiate('basics').exports.memory:size()"), "1");
}

TEST_F(MemoryBudgetTest, MemoriesOfOneStoreShareTheCap) {
  std::string pages = run(R"(
    local store = wasmer.Store()
    local a, b = greedy(store), greedy(store)
    local first = a.fill()
    return first + b.fill()
  )");
  EXPECT_LE(std::stoul(pages) * kPage, kCap);
}

TEST_F(MemoryBudgetTest, AReclaimedStoreGivesItsMemoryBack) {
  size_t before = in_use();
  size_t first = number("return greedy(wasmer.Store()).fill()");
  ASSERT_GT(first * kPage, kCap / 2);
  ASSERT_EQ(run("collectgarbage() collectgarbage()"), "");
  EXPECT_LT(in_use(), before + kPage);
  EXPECT_GE(number("return greedy(wasmer.Store()).fill()") + 1, first);
}

// A counting state without a cap counts the same bytes and refuses nothing.
TEST(MemoryCountWithoutCapTest, GrowthReachesThePageLimitAndIsCounted) {
  LuaRunner script = wasmer_runner(0);
  ASSERT_EQ(script.joined(kPrelude), "");
  size_t before = lua::memory_use(script.get())->in_use;
  EXPECT_EQ(script.joined("e = greedy(wasmer.Store()) return e.fill()"), "1024");
  EXPECT_GE(lua::memory_use(script.get())->in_use, before + 1024 * kPage);
}

}  // namespace
}  // namespace varnok::wasmer
