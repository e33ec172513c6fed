// JIT parameters for short-lived states: a fresh call state running the body of a small
// handler (loops of 100 iterations, which default thresholds compile, paying for a machine
// code area per state) and a CPU-bound loop that must keep its compiled speed.
#include <benchmark/benchmark.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "varnok/lua/state.h"

namespace varnok::lua {
namespace {

// Builds a table of 100 entries, then sums, builds strings and sorts with a Lua comparator.
constexpr char kWorkScript[] = R"(
return {
  handler = function(event)
    local items = {}
    for i = 1, 100 do
      items[i] = { index = i, label = "item-" .. i, square = i * i, even = (i % 2 == 0) }
    end
    local sum, evens, labels = 0, 0, {}
    for _, it in ipairs(items) do
      sum = sum + it.square
      if it.even then evens = evens + 1 end
      if it.index % 10 == 0 then labels[#labels + 1] = it.label end
    end
    table.sort(labels, function(a, b) return a > b end)
    return { name = tostring(event.name), count = #items, evens = evens,
             sum_of_squares = string.format("%d", sum), top_labels = table.concat(labels, ",") }
  end,
}
)";

constexpr char kCpuBoundScript[] = R"(
return {
  handler = function()
    local s = 0
    for i = 1, 3000000 do s = (s + i * 7) % 1000003 end
    return s
  end,
}
)";

// Each set is complete, so that the set-up's own choice does not leak into a row.
// LuaJIT 2.1's defaults on 64-bit hosts: hotloop=56 hotexit=10 sizemcode=64 maxmcode=512.
const std::vector<std::vector<std::string>> kParameterSets = {
    {"hotloop=56", "hotexit=10", "sizemcode=64", "maxmcode=512"},
    {"hotloop=1000", "hotexit=10", "sizemcode=64", "maxmcode=512"},
    {"hotloop=1000", "hotexit=100", "sizemcode=64", "maxmcode=512"},
    {"hotloop=1000", "hotexit=10", "sizemcode=16", "maxmcode=512"},
    {"hotloop=56", "hotexit=10", "sizemcode=16", "maxmcode=512"},
    {"hotloop=300", "hotexit=10", "sizemcode=64", "maxmcode=512"},
};

std::string label(const std::vector<std::string>& set) {
  std::string out;
  for (const std::string& p : set) out += (out.empty() ? "" : " ") + p;
  return out;
}

void start_jit(lua_State* L, const std::vector<std::string>& set) {
  lua_getglobal(L, "jit");
  lua_getfield(L, -1, "opt");
  lua_getfield(L, -1, "start");
  for (const std::string& p : set) lua_pushstring(L, p.c_str());
  lua_call(L, static_cast<int>(set.size()), 0);
  lua_pop(L, 2);
}

// One call as the service makes it: fresh state, script, handler, close.
void run_fresh(benchmark::State& bench, const char* script) {
  const std::vector<std::string>& set = kParameterSets[bench.range(0)];
  bench.SetLabel(label(set));
  for (auto _ : bench) {
    absl::StatusOr<State> state = make_call_state();
    lua_State* L = state->get();
    start_jit(L, set);
    if (luaL_dostring(L, "return jit.status()") != 0 || !lua_toboolean(L, -1)) {
      bench.SkipWithError("the compiler is off");
      break;
    }
    lua_pop(L, 1);
    if (luaL_loadstring(L, script) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
      bench.SkipWithError("script failed");
      break;
    }
    lua_getfield(L, -1, "handler");
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "bench");
    lua_setfield(L, -2, "name");
    if (lua_pcall(L, 1, 1, 0) != 0) {
      bench.SkipWithError("handler failed");
      break;
    }
    benchmark::DoNotOptimize(lua_type(L, -1));
  }
}

void BM_WorkBody(benchmark::State& bench) { run_fresh(bench, kWorkScript); }
BENCHMARK(BM_WorkBody)->DenseRange(0, static_cast<int>(kParameterSets.size()) - 1);

void BM_CpuBoundLoop(benchmark::State& bench) { run_fresh(bench, kCpuBoundScript); }
BENCHMARK(BM_CpuBoundLoop)
    ->DenseRange(0, static_cast<int>(kParameterSets.size()) - 1)
    ->Unit(benchmark::kMillisecond);

// With the compiler off: the speed the loop must stay well away from.
void BM_CpuBoundLoopInterpreted(benchmark::State& bench) {
  for (auto _ : bench) {
    absl::StatusOr<State> state = make_call_state();
    lua_State* L = state->get();
    luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    luaL_loadstring(L, kCpuBoundScript);
    lua_call(L, 0, 1);
    lua_getfield(L, -1, "handler");
    lua_call(L, 0, 1);
    benchmark::DoNotOptimize(lua_tonumber(L, -1));
  }
}
BENCHMARK(BM_CpuBoundLoopInterpreted)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnok::lua

BENCHMARK_MAIN();
