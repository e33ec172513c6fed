// Cost of running WebAssembly calls in slices with a stop check between them, against one
// unsliced run, on a compute-heavy module; and how long one slice takes, which bounds how late
// a stop request is noticed.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <lua.hpp>
#include <memory>
#include <string>

#include "engine.h"
#include "runtime_limits.h"
#include "varnok/lua/stop.h"

namespace varnok::wasmer {
namespace {

constexpr int32_t kRounds = 200'000;

// The check the Lua bindings make, counted.
struct Checked {
  lua_State* L;
  int64_t checks = 0;
};

bool stop_requested(void* context) {
  auto* checked = static_cast<Checked*>(context);
  ++checked->checks;
  return lua::stop_requested(checked->L);
}

std::string read_module() {
  std::ifstream file(VARNOK_COMPUTE_WASM, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Argument: instructions per slice; 0 runs each call in one piece without checks.
void BM_ComputeCall(benchmark::State& state) {
  const int slice = static_cast<int>(state.range(0));
  std::shared_ptr<Store> store = Store::create();
  absl::StatusOr<std::shared_ptr<Module>> module = store->compile(read_module());
  if (!module.ok()) return state.SkipWithError(std::string(module.status().message()).c_str());
  absl::StatusOr<std::shared_ptr<Instance>> instance = store->instantiate(**module, {}, nullptr);
  if (!instance.ok()) return state.SkipWithError(std::string(instance.status().message()).c_str());
  std::unique_ptr<lua_State, void (*)(lua_State*)> L(luaL_newstate(), lua_close);
  Checked checked{L.get()};
  const StopPolling stop{slice == 0 ? nullptr : &stop_requested, slice};
  const std::vector<WasmValue> args{WasmValue::of_i32(kRounds)};
  for (auto _ : state) {
    absl::StatusOr<std::vector<WasmValue>> result = (*instance)->call(0, args, &checked, stop);
    if (!result.ok()) return state.SkipWithError(std::string(result.status().message()).c_str());
    benchmark::DoNotOptimize(result->front().i32);
  }
  state.counters["rounds_per_s"] = benchmark::Counter(
      static_cast<double>(kRounds), benchmark::Counter::kIsIterationInvariantRate);
  if (checked.checks > 0) {
    // Time between two checks (CPU time: the machine may be shared): total time over checks.
    state.counters["slice_us"] =
        benchmark::Counter(static_cast<double>(checked.checks) / 1e6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
}
BENCHMARK(BM_ComputeCall)
    ->ArgName("slice")
    ->Arg(0)
    ->Arg(1000)
    ->Arg(kSliceInstructions)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnok::wasmer

BENCHMARK_MAIN();
