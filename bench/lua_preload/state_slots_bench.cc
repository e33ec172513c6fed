// A lambda state ready for its script, and the end of its call: built with the environment and
// closed (as without slots) against restored from its slot's image and ended by finalizing
// alone or by lua_close into the region. And the resident memory over a million calls.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "varnok/lua/state.h"
#include "varnok/lua/state_slots.h"
#include "varnok/lua_preload/lua_preload.h"

namespace varnok::lua_preload {
namespace {

using Clock = std::chrono::steady_clock;

enum class Source { kBuilt, kSlotFinalize, kSlotClose };

lua::StateSlots slots_for(Source source) {
  return lua::StateSlots(
      [](lua_State* L) { return preload(L); },
      {.slots = source == Source::kBuilt ? size_t{0} : size_t{1},
       .end = source == Source::kSlotClose ? lua::SlotEnd::kClose : lua::SlotEnd::kFinalize});
}

// What a small handler leaves: some tables and strings, and its answer.
constexpr char kScript[] =
    "local t = {} for i = 1, 50 do t[i] = {name = 'item' .. i} end "
    "return 'Hello, ' .. #t";

bool run_script(lua_State* L) {
  return luaL_loadstring(L, kScript) == 0 && lua_pcall(L, 0, 1, 0) == 0;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times one part of a call: `ready` from nothing to a state with the environment, `end`
// from the script's return to the state gone.
void BM_CallPart(benchmark::State& bench, Source source, bool time_end) {
  lua::StateSlots slots = slots_for(source);
  for (auto _ : bench) {
    Clock::time_point start = Clock::now();
    absl::StatusOr<lua::State> state = slots.make_state(0);
    double ready = seconds_since(start);
    if (!state.ok() || !run_script(state->get())) bench.SkipWithError("the call failed");
    start = Clock::now();
    state->reset();
    double ended = seconds_since(start);
    bench.SetIterationTime(time_end ? ended : ready);
  }
}
BENCHMARK_CAPTURE(BM_CallPart, ready_built, Source::kBuilt, false)->UseManualTime();
BENCHMARK_CAPTURE(BM_CallPart, ready_restored, Source::kSlotFinalize, false)->UseManualTime();
BENCHMARK_CAPTURE(BM_CallPart, end_closed, Source::kBuilt, true)->UseManualTime();
BENCHMARK_CAPTURE(BM_CallPart, end_slot_finalize, Source::kSlotFinalize, true)->UseManualTime();
BENCHMARK_CAPTURE(BM_CallPart, end_slot_close, Source::kSlotClose, true)->UseManualTime();

double resident_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// A million calls in one slot: the resident memory after the first tenth and after all.
void BM_ResidentOverCalls(benchmark::State& bench) {
  lua::StateSlots slots = slots_for(Source::kSlotFinalize);
  const auto calls = static_cast<size_t>(bench.range(0));
  double after_tenth = 0;
  for (auto _ : bench) {
    for (size_t call = 0; call < calls; ++call) {
      absl::StatusOr<lua::State> state = slots.make_state(0);
      if (!state.ok() || !run_script(state->get())) bench.SkipWithError("the call failed");
      if (call == calls / 10) after_tenth = resident_mib();
    }
  }
  bench.counters["rss_after_tenth_MiB"] = after_tenth;
  bench.counters["rss_after_all_MiB"] = resident_mib();
}
BENCHMARK(BM_ResidentOverCalls)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

// The resident memory a slot adds: 64 slots each holding a state that ran the small handler,
// against the memory before them, per slot.
void BM_ResidentPerSlot(benchmark::State& bench) {
  constexpr size_t kSlots = 64;
  double per_slot = 0;
  for (auto _ : bench) {
    lua::StateSlots slots([](lua_State* L) { return preload(L); }, {.slots = kSlots});
    const double before = resident_mib();
    std::vector<lua::State> held;
    for (size_t slot = 0; slot < kSlots; ++slot) {
      absl::StatusOr<lua::State> state = slots.make_state(0);
      if (!state.ok() || !run_script(state->get())) bench.SkipWithError("the call failed");
      held.push_back(*std::move(state));
    }
    per_slot = (resident_mib() - before) * 1024 / kSlots;
  }
  bench.counters["rss_per_slot_KiB"] = per_slot;
}
BENCHMARK(BM_ResidentPerSlot)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnok::lua_preload
