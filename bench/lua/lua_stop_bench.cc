// Stop latency: the time from request_stop, asked from another thread, to the
// coroutine running an endless loop returning, per loop shape, per place where
// LuaJIT runs code with hooks off or C code that runs no instruction, and per
// phase of a long json.decode (asked a while after it began).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <variant>
#include <vector>

#include "varnok/lua/chunk.h"
#include "varnok/lua/coroutine.h"
#include "varnok/lua/state.h"
#include "varnok/lua/stop.h"
#include "varnok/lua_preload/lua_preload.h"

namespace varnok::lua {
namespace {

using Clock = std::chrono::steady_clock;

// Each defines `run(n)`; the loop is warmed up until compiled, then runs for
// ever once `started()` has told the benchmark so.
constexpr char kNumericFor[] =
    "function run(n) local s = 0 for i = 1, n do s = (s + i) % 7 end return s end";
// With n at math.huge the condition holds for every i, so the loop has no end of its own.
constexpr char kWhile[] =
    "function run(n) local i, s = 0, 0 while i < n do i = i + 1 s = (s * 3 + i) % 11 end end";
constexpr char kRepeat[] =
    "function run(n) local i, s = 0, 0 repeat i = i + 1 s = (s + i) % 13 until i >= n end";
// The outer condition is tested only after a whole pass over 100000 string keys. The warm-up
// run(5000) therefore makes one full pass, and a stop normally has to take effect inside the inner
// loop.
constexpr char kPairs[] =
    "local t = {} for i = 1, 100000 do t['k' .. i] = i end "
    "function run(n) local s, done = 0, 0 while done < n do "
    "for _, v in pairs(t) do s = (s + v) % 7 done = done + 1 end end end";
constexpr char kIpairs[] =
    "local t = {} for i = 1, 100000 do t[i] = i end "
    "function run(n) local s, done = 0, 0 while done < n do "
    "for _, v in ipairs(t) do s = (s + v) % 7 done = done + 1 end end end";
// The call to step is a proper tail call, so the endless recursion does not grow the Lua stack.
constexpr char kTailRecursion[] =
    "local function step(i, n, s) if i >= n then return s end "
    "return step(i + 1, n, (s + i) % 7) end function run(n) return step(0, n, 0) end";
// The string is emptied once it reaches 501 characters. It stays short, while the loop keeps
// making new strings.
constexpr char kStringBuilding[] =
    "function run(n) local s = '' for i = 1, n do s = s .. 'x' "
    "if #s > 500 then s = '' end end end";
// Each step runs inside the script's own pcall, which catches ordinary errors. This shape shows
// that a stop still ends the script.
constexpr char kOwnPcall[] =
    "local s = 0 local function body(i) s = (s + i) % 7 end "
    "function run(n) for i = 1, n do pcall(body, i) end end";
constexpr char kLuaCall[] =
    "local function f(x) return (x * 3 + 1) % 7 end "
    "function run(n) local s = 0 for i = 1, n do s = f(s + i) end end";

// Whole scripts; each calls started() once inside the place it never leaves.
constexpr char kMessageHandler[] =
    "xpcall(function() started() while true do end end, function(e) while true do end end) "
    "return 'went on'";
constexpr char kFinalizer[] =
    "local p = newproxy(true) getmetatable(p).__gc = function() started() while true do end end "
    "p = nil collectgarbage()";
constexpr char kJitAttach[] =
    "jit.attach(function() started() while true do end end, 'trace') "
    "local s = 0 for i = 1, 1e9 do s = s + i end";
constexpr char kPatternMatcher[] =
    "local s = string.rep('a', 1600) started() return s:find('.-.-.-b')";
constexpr char kSort[] =
    "local t = {} for i = 1, 4e6 do t[i] = (i * 7919) % 1000003 end started() table.sort(t)";
constexpr char kReadLine[] = "local f = io.open('/dev/zero') started() return f:read('*l')";
// A 60 MB array of 30 million numbers: its text is checked, parsed, then built as a table.
constexpr char kJsonDecode[] =
    "local text = '[' .. string.rep('1,', 3e7) .. '1]' started() "
    "return require('json').decode(text)";

// Once: a handler may run again before the stop reaches it.
int started(lua_State* L) {
  if (auto* running = static_cast<std::promise<void>*>(lua_touserdata(L, lua_upvalueindex(1)))) {
    running->set_value();
  }
  lua_pushnil(L);
  lua_replace(L, lua_upvalueindex(1));
  return 0;
}

// `delay`: how long after started() the stop is asked for.
void BM_StopLatencyOf(benchmark::State& state, const std::string& script,
                      std::chrono::milliseconds delay = {}) {
  std::vector<double> latencies;
  for (auto _ : state) {
    absl::StatusOr<State> lua = make_call_state();
    lua_State* L = lua->get();
    if (!lua_preload::preload(L).ok()) {
      state.SkipWithError("the modules do not load");
      break;
    }
    std::promise<void> running;
    std::future<void> is_running = running.get_future();
    lua_pushlightuserdata(L, &running);
    lua_pushcclosure(L, started, 1);
    lua_setglobal(L, "started");
    if (!load_script(L, script, "loop").ok()) {
      state.SkipWithError("the script does not compile");
      break;
    }
    Coroutine coroutine(L);
    Clock::time_point returned;
    bool stopped = false;
    std::promise<void> finished;
    std::future<void> has_finished = finished.get_future();
    std::thread runner([&] {
      stopped = std::holds_alternative<Failed>(coroutine.resume(0));
      returned = Clock::now();
      finished.set_value();
    });
    is_running.wait();
    if (has_finished.wait_for(delay) == std::future_status::ready) {
      runner.join();
      state.SkipWithError("the script ended before the stop");
      break;
    }
    const Clock::time_point asked = Clock::now();
    fprintf(stderr, "T %.1f ASK\n",
            std::chrono::duration<double, std::milli>(asked.time_since_epoch()).count());
    request_stop(L);
    // As the service does: a request can be lost while the JIT switches the dispatch.
    while (has_finished.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      request_stop(L);
    }
    runner.join();
    fprintf(stderr, "T %.1f RETURNED\n",
            std::chrono::duration<double, std::milli>(returned.time_since_epoch()).count());
    if (!stopped) {
      state.SkipWithError("the script was not stopped");
      break;
    }
    const double latency = std::chrono::duration<double>(returned - asked).count();
    state.SetIterationTime(latency);
    latencies.push_back(latency);
    lua_settop(L, 0);
    clear_stop(L);
  }
  // On a busy machine the stopped thread is sometimes descheduled for a whole
  // time slice; the mean shows those, the percentiles show the usual stop.
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double p) {
    return latencies[static_cast<size_t>(p * static_cast<double>(latencies.size() - 1))] * 1e6;
  };
  state.counters["p50_us"] = percentile(0.5);
  state.counters["p90_us"] = percentile(0.9);
  state.counters["max_us"] = latencies.back() * 1e6;
}

void BM_StopLatency(benchmark::State& state, const char* shape) {
  BM_StopLatencyOf(state, std::string(shape) + "\nrun(5000)\nstarted()\nrun(math.huge)\n");
}

void BM_StopLatencyIn(benchmark::State& state, const char* script) {
  BM_StopLatencyOf(state, script);
}

#define STOP_BENCHMARK(name, shape) \
  BENCHMARK_CAPTURE(BM_StopLatency, name, shape)->UseManualTime()->Unit(benchmark::kMicrosecond)
STOP_BENCHMARK(numeric_for, kNumericFor);
STOP_BENCHMARK(while_loop, kWhile);
STOP_BENCHMARK(repeat_loop, kRepeat);
STOP_BENCHMARK(pairs_big_table, kPairs);
STOP_BENCHMARK(ipairs, kIpairs);
STOP_BENCHMARK(tail_recursion, kTailRecursion);
STOP_BENCHMARK(string_building, kStringBuilding);
STOP_BENCHMARK(own_pcall, kOwnPcall);
STOP_BENCHMARK(lua_function_call, kLuaCall);

#define STOP_IN_BENCHMARK(name, script) \
  BENCHMARK_CAPTURE(BM_StopLatencyIn, name, script)->UseManualTime()->Unit(benchmark::kMicrosecond)
STOP_IN_BENCHMARK(message_handler, kMessageHandler);
STOP_IN_BENCHMARK(gc_finalizer, kFinalizer);
STOP_IN_BENCHMARK(jit_attach_callback, kJitAttach);
STOP_IN_BENCHMARK(pattern_matcher, kPatternMatcher);
STOP_IN_BENCHMARK(sort_without_comparator, kSort);
STOP_IN_BENCHMARK(read_line_of_nul_bytes, kReadLine);

// Asked while the text's UTF-8 is checked, while it is read the first time (checked, its
// tables' sizes noted), as the 30-million-element table is made (the read ends after about
// 0.41 s here), and while the table is filled (about 0.9 s more).
void BM_StopJsonDecode(benchmark::State& state) {
  BM_StopLatencyOf(state, kJsonDecode, std::chrono::milliseconds(state.range(0)));
}
BENCHMARK(BM_StopJsonDecode)
    ->Arg(0)
    ->Arg(200)
    ->Arg(415)
    ->Arg(700)
    ->ArgName("after_ms")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5);

}  // namespace
}  // namespace varnok::lua

BENCHMARK_MAIN();
