// Cost of the script environment per call: a bare call state against one with
// everything preloaded, each with and without its small-block region, and the first use of the
// lazily loaded modules. And a CPU-bound loop in the service's state against the same loop in a
// plain LuaJIT state with LuaJIT's defaults: the environment and the JIT settings for short-lived
// states must leave compiled code at full speed.
#include <benchmark/benchmark.h>

#include "varnok/lua/memory.h"
#include "varnok/lua/state.h"
#include "varnok/lua_preload/lua_preload.h"

namespace varnok::lua_preload {
namespace {

// Argument of both: bytes of the state's small-block region (0: every block from malloc).
// The counter is the heap the environment leaves, which the default region should hold.
lua::CallStateOptions with_region(const benchmark::State& bench) {
  return lua::CallStateOptions{.small_block_region = static_cast<size_t>(bench.range(0))};
}

void BM_BareCallState(benchmark::State& bench) {
  const lua::CallStateOptions options = with_region(bench);
  for (auto _ : bench) {
    absl::StatusOr<lua::State> state = lua::make_call_state(options);
    benchmark::DoNotOptimize(state->get());
  }
}
BENCHMARK(BM_BareCallState)->Arg(0)->Arg(lua::kDefaultSmallBlockRegion);

void BM_PreloadedCallState(benchmark::State& bench) {
  const lua::CallStateOptions options = with_region(bench);
  size_t heap = 0;
  for (auto _ : bench) {
    absl::StatusOr<lua::State> state = lua::make_call_state(options);
    absl::Status preloaded = preload(state->get());
    if (!preloaded.ok()) bench.SkipWithError("preload failed");
    heap = lua::memory_use(state->get())->peak;
  }
  bench.counters["heap_KiB"] = static_cast<double>(heap) / 1024;
}
BENCHMARK(BM_PreloadedCallState)->Arg(0)->Arg(lua::kDefaultSmallBlockRegion);

void BM_PreloadedAndRequireAll(benchmark::State& bench) {
  for (auto _ : bench) {
    absl::StatusOr<lua::State> state = lua::make_call_state();
    lua_State* L = state->get();
    if (!preload(L).ok()) bench.SkipWithError("preload failed");
    luaL_dostring(L,
                  "require'socket' require'ltn12' require'periphery' require'inspect' "
                  "local _ = require'socket.http'.request");
  }
}
BENCHMARK(BM_PreloadedAndRequireAll);

constexpr char kCpuBoundLoop[] =
    "local s = 0 for i = 1, 3000000 do s = (s + i * 7) % 1000003 end return s";

void run_loop(benchmark::State& bench, lua_State* L) {
  if (luaL_loadstring(L, kCpuBoundLoop) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
    bench.SkipWithError("the loop failed");
    return;
  }
  benchmark::DoNotOptimize(lua_tonumber(L, -1));
}

void BM_CpuBoundLoopInServiceState(benchmark::State& bench) {
  for (auto _ : bench) {
    absl::StatusOr<lua::State> state = lua::make_call_state();
    if (!preload(state->get()).ok()) bench.SkipWithError("preload failed");
    run_loop(bench, state->get());
  }
}
BENCHMARK(BM_CpuBoundLoopInServiceState)->Unit(benchmark::kMillisecond);

void BM_CpuBoundLoopInPlainLuaJit(benchmark::State& bench) {
  for (auto _ : bench) {
    lua::State state(luaL_newstate());
    luaL_openlibs(state.get());
    run_loop(bench, state.get());
  }
}
BENCHMARK(BM_CpuBoundLoopInPlainLuaJit)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnok::lua_preload
