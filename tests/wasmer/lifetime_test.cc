// Lifetimes: objects keep what they need alive, collection in any order releases everything,
// and closing the state with live objects is safe.
#include <gmock/gmock.h>

#include "wasmer_fixture.h"

namespace varnok::wasmer {
namespace {

using varnok::testing::WasmerTest;

using ::testing::HasSubstr;

// Imports whose host functions close over a large table, so leaks would show in the count.
constexpr char kChurn[] = R"(
  local function churn(rounds)
    for i = 1, rounds do
      local store = wasmer.Store()
      local module = wasmer.Module(store, wasm_bytes('imports'))
      local ballast = {}
      for k = 1, 100 do ballast[k] = tostring(k) end
      local imports = wasmer.Imports()
      imports:register('env', {
        add = function(a, b) return a + b + #ballast - 100 end,
        log = function() end,
        fail = function() error('no') end,
        twice = function(n) return n * 2 end,
      })
      local e = wasmer.Instance(module, imports).exports
      assert(e.call_add(i, 1) == i + 1)
      pcall(e.call_fail)
      local memory = wasmer.Memory(store, 1)
      memory:write(0, 'x')
    end
  end
  churn(20)
  collectgarbage('collect')
  collectgarbage('collect')
  local before = collectgarbage('count')
  churn(200)
  collectgarbage('collect')
  collectgarbage('collect')
  return collectgarbage('count') - before < 64
)";

// churn(20) runs first so that one-time allocations are already in the baseline. The count is in
// kilobytes, so 200 further rounds may leave less than 64 KB, about a third of a kilobyte each. A
// leaked ballast table of 100 slots takes at least 800 bytes, so 200 of them would add over 150 KB
// and fail the check.
TEST_F(WasmerTest, CollectingObjectsReleasesTheirLuaReferences) { EXPECT_EQ(run(kChurn), "true"); }

// After the block the script holds only the memory, so that object alone must keep the storage
// usable. Byte 99 is 'c', stored by wasm before the collection, and 'z' is written after it, hence
// "cz". grow returns the previous size, 1 page.
TEST_F(WasmerTest, MemoryOutlivesItsInstanceAndStoreObjects) {
  EXPECT_EQ(run(R"(
    local memory
    do
      local e = instantiate('basics').exports
      memory = e.memory
      e.store8(10, 99)
    end
    collectgarbage('collect')
    collectgarbage('collect')
    memory:write(11, 'z')
    return memory:read(10, 2), memory:grow(1)
  )"),
            "cz 1");
}

// Store, module, instance and exports are all temporaries here; the function value is the only
// reference left when the collector runs.
TEST_F(WasmerTest, ExportedFunctionKeepsItsInstanceAlive) {
  EXPECT_EQ(run(R"(
    local fib = instantiate('basics').exports.fib
    collectgarbage('collect')
    collectgarbage('collect')
    return fib(15)
  )"),
            "610");
}

// The script drops the Imports object and its functions, so only the instance can still reach
// them. This add multiplies: 42 shows that the registered Lua function ran, where a sum would give
// 13.
TEST_F(WasmerTest, HostFunctionsSurviveWhileTheirInstanceLives) {
  EXPECT_EQ(run(R"(
    local e
    do
      local imports = wasmer.Imports()
      imports:register('env', {add = function(a, b) return a * b end, log = print,
                               fail = print, twice = function(n) return n end})
      e = instantiate('imports', imports).exports
    end
    collectgarbage('collect')
    collectgarbage('collect')
    return e.call_add(6, 7)
  )"),
            "42");
}

// Each add runs inside a wasm call of the outer instance, leaves 50 unreferenced instances with
// their own stores, and forces a full collection before it returns. The outer call must then
// resume with its state intact: 1 + 2 + ... + 20 = 210.
TEST_F(WasmerTest, CollectingDuringAHostCallIsSafe) {
  EXPECT_EQ(run(R"(
    local imports = wasmer.Imports()
    local e
    imports:register('env', {
      add = function(a, b)
        for i = 1, 50 do wasmer.Instance(wasmer.Module(wasmer.Store(), wasm_bytes('basics'))) end
        collectgarbage('collect')
        return a + b
      end,
      log = print, fail = print, twice = function(n) return n end})
    e = instantiate('imports', imports).exports
    local sum = 0
    for i = 1, 20 do sum = sum + e.call_add(i, 0) end
    return sum
  )"),
            "210");
}

// The global keep still references every object at the end of the chunk, so none is collected
// before the state closes.
TEST_F(WasmerTest, ClosingTheStateWithLiveObjectsIsSafe) {
  EXPECT_EQ(run(R"(
    keep = {}
    for i = 1, 10 do
      local store = wasmer.Store()
      local module = wasmer.Module(store, wasm_bytes('basics'))
      local instance = wasmer.Instance(module)
      keep[#keep + 1] = {store, module, instance, instance.exports, instance.exports.memory,
                         wasmer.Memory(store, 1), wasmer.Imports(), wasmer.Value.i64(1),
                         wasmer.WasmPtr_u8(3)}
    end
    return #keep
  )"),
            "10");
  // Nothing is checked after this; the test passes if closing returns normally.
  close();
}

TEST_F(WasmerTest, ReleasedObjectsReportItInsteadOfCrashing) {
  // A finalizer of a Lua proxy may see objects whose own finalizer already ran in the same
  // cycle; either way the access must end in a value or a Lua error.
  std::string result = run(R"(
    seen = {}
    for i = 1, 50 do
      local e = instantiate('basics').exports
      local memory, fib = e.memory, e.fib
      local proxy = newproxy(true)
      getmetatable(proxy).__gc = function()
        local ok, value = pcall(function() return memory:size() + fib(3) end)
        seen[#seen + 1] = ok and tostring(value) or value
      end
    end
    collectgarbage('collect')
    collectgarbage('collect')
    return #seen
  )");
  // Every finalizer must get past its pcall and append one entry, whichever way the access ended.
  EXPECT_EQ(result, "50");
  // seen is a global, so a second chunk can read it. One page plus fib(3) = 2 gives '3'; the loop
  // returns the first entry that differs, which has to be the release error.
  EXPECT_THAT(run("for _, v in ipairs(seen) do if v ~= '3' then return v end end return 'all 3'"),
              ::testing::AnyOf("all 3", HasSubstr("was released")));
}

}  // namespace
}  // namespace varnok::wasmer
