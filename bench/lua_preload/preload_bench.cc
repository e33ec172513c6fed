// Cost of the script environment per call: a bare call state against one with
// everything preloaded, and the first use of the lazily loaded modules.
#include <benchmark/benchmark.h>

#include "varnok/lua/state.h"
#include "varnok/lua_preload/lua_preload.h"

namespace varnok::lua_preload {
namespace {

void BM_BareCallState(benchmark::State& bench) {
  for (auto _ : bench) {
    absl::StatusOr<lua::State> state = lua::make_call_state();
    benchmark::DoNotOptimize(state->get());
  }
}
BENCHMARK(BM_BareCallState);

void BM_PreloadedCallState(benchmark::State& bench) {
  for (auto _ : bench) {
    absl::StatusOr<lua::State> state = lua::make_call_state();
    absl::Status preloaded = preload(state->get());
    if (!preloaded.ok()) bench.SkipWithError("preload failed");
  }
}
BENCHMARK(BM_PreloadedCallState);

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

}  // namespace
}  // namespace varnok::lua_preload
