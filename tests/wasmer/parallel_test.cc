// Lua states on different threads run WebAssembly side by side: nothing is shared between
// their stores.
#include <gmock/gmock.h>

#include <string>
#include <thread>
#include <vector>

#include "wasmer_fixture.h"

namespace varnok::wasmer {
namespace {

using varnok::testing::LuaRunner;
using varnok::testing::wasmer_runner;

// e2 is a global because back is created before the instance it calls; a local declared later
// would not be visible in it. Over 200 rounds the fib calls add 12830 and the down calls 400, and
// each division by zero traps once.
constexpr char kWork[] = R"(
  local e = instantiate('basics').exports
  local imports = wasmer.Imports():register('env', 'back', function(n) return e2.down(n) end)
  e2 = instantiate('reenter', imports).exports
  local sum, traps = 0, 0
  for i = 1, 200 do
    sum = sum + e.fib(i % 15) + e2.down(i % 5)
    e.memory:write(i, 'x')
    if not pcall(e.div_s, i, 0) then traps = traps + 1 end
  end
  return sum, traps, #e.memory:read(0, 300)
)";

TEST(ParallelTest, IndependentStatesRunAtTheSameTime) {
  constexpr int kThreads = 4;
  std::vector<std::string> results(kThreads);
  {
    // The inner block joins the threads: each jthread joins in its destructor, so results is
    // complete before it is read. The vector has its full size beforehand and each thread writes
    // only its own element.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&results, t] {
        LuaRunner state = wasmer_runner();
        results[t] = state.joined(kWork);
      });
    }
  }
  for (const std::string& result : results) EXPECT_EQ(result, "13230 200 300");
}

}  // namespace
}  // namespace varnok::wasmer
