// Cost of the per-call Lua state: made with its libraries and closed, with
// LuaJIT's allocator and with the system allocator.
#include <benchmark/benchmark.h>

#include "varnok/lua/state.h"

namespace varnok::lua {
namespace {

void BM_CallState(benchmark::State& state, Allocator allocator) {
  for (auto _ : state) {
    absl::StatusOr<State> lua = make_call_state(allocator);
    benchmark::DoNotOptimize(lua->get());
  }
}
BENCHMARK_CAPTURE(BM_CallState, luajit_allocator, Allocator::kLuaJit);
BENCHMARK_CAPTURE(BM_CallState, system_allocator, Allocator::kSystem);

// A state that also runs a small script, so that the allocator's effect on
// ordinary work shows too.
void BM_CallStateWithScript(benchmark::State& state, Allocator allocator) {
  constexpr char kScript[] =
      "local t = {} for i = 1, 200 do t[i] = {name = 'item' .. i, value = i * 1.5} end "
      "return #t";
  for (auto _ : state) {
    absl::StatusOr<State> lua = make_call_state(allocator);
    luaL_loadstring(lua->get(), kScript);
    lua_call(lua->get(), 0, 1);
    benchmark::DoNotOptimize(lua_tointeger(lua->get(), -1));
  }
}
BENCHMARK_CAPTURE(BM_CallStateWithScript, luajit_allocator, Allocator::kLuaJit);
BENCHMARK_CAPTURE(BM_CallStateWithScript, system_allocator, Allocator::kSystem);

}  // namespace
}  // namespace varnok::lua

BENCHMARK_MAIN();
