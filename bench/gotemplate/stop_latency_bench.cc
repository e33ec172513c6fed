// How soon a render ends once its stop check starts answering true, for templates whose time
// goes into template functions rather than the executor's own steps: the time from the stop
// request to execute() returning, the freeing of what the render built included. Each render
// is asked to stop after kRunBeforeStop; one that ends earlier is reported as an error.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "varnok/gotemplate/engine.h"
#include "varnok/helmish/helmish.h"

namespace {

using Clock = std::chrono::steady_clock;
using varnok::gotemplate::Map;
using varnok::gotemplate::Value;

constexpr auto kRunBeforeStop = std::chrono::milliseconds(150);

void stop_latency(benchmark::State& state, const char* text, const Value& dot) {
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> asked_at{0};
    std::thread stopper([&] {
      std::this_thread::sleep_for(kRunBeforeStop);
      asked_at = Clock::now().time_since_epoch().count();
      stop = true;
    });
    auto out = varnok::helmish::generate(text, dot, [&] { return stop.load(); });
    const auto ended = Clock::now();
    stopper.join();
    if (out.ok() || !stop) {
      state.SkipWithError("the render ended before the stop");
      break;
    }
    const auto latency = ended - Clock::time_point(Clock::duration(asked_at.load()));
    state.SetIterationTime(std::chrono::duration<double>(latency).count());
  }
}

Value big_string_dot() {
  Map m;
  m.emplace("s", Value::string(std::string(size_t{60} << 20, 'a')));
  m.emplace("needle", Value::string(std::string(4096, 'a') + "b"));
  return Value::map(std::move(m));
}

void BM_StopSplit(benchmark::State& state) {
  stop_latency(state, R"({{ $a := split "," (repeat 8000000 "a,") }})", Value::map({}));
}
BENCHMARK(BM_StopSplit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StopReplaceInRange(benchmark::State& state) {
  stop_latency(state, R"({{ range 1000000 }}{{ $a := replace "a" "bb" $.s }}{{ end }})",
               big_string_dot());
}
BENCHMARK(BM_StopReplaceInRange)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StopUpperInRange(benchmark::State& state) {
  stop_latency(state, R"({{ range 1000000 }}{{ $a := upper $.s }}{{ end }})", big_string_dot());
}
BENCHMARK(BM_StopUpperInRange)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A long separator of one repeated character against a text of it: quadratic for a naive
// search.
void BM_StopContainsInRange(benchmark::State& state) {
  stop_latency(state, R"({{ range 1000000 }}{{ $a := contains $.needle $.s }}{{ end }})",
               big_string_dot());
}
BENCHMARK(BM_StopContainsInRange)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StopBase64InRange(benchmark::State& state) {
  stop_latency(state, R"({{ range 1000000 }}{{ $a := base64encode $.s }}{{ end }})",
               big_string_dot());
}
BENCHMARK(BM_StopBase64InRange)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StopJoinSplit(benchmark::State& state) {
  stop_latency(
      state, R"({{ range 1000000 }}{{ $a := join "," (split "a" (repeat 400000 "ab")) }}{{ end }})",
      Value::map({}));
}
BENCHMARK(BM_StopJoinSplit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The built-ins that print and escape: one call builds up to 60 MB of text.
void BM_StopPrintfInRange(benchmark::State& state) {
  stop_latency(state, R"({{ range 1000000 }}{{ $a := printf "%s%s" $.s $.s }}{{ end }})",
               big_string_dot());
}
BENCHMARK(BM_StopPrintfInRange)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Two million entries printed: 6 MB of text from many short pieces.
void BM_StopPrintfOfAList(benchmark::State& state) {
  Map m;
  m.emplace("list", Value::array(varnok::gotemplate::Array(2'000'000, Value::string("ab"))));
  stop_latency(state, R"({{ range 1000000 }}{{ $a := printf "%v" $.list }}{{ end }})",
               Value::map(std::move(m)));
}
BENCHMARK(BM_StopPrintfOfAList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StopHtmlInRange(benchmark::State& state) {
  stop_latency(state, R"({{ range 1000000 }}{{ $a := html $.s }}{{ end }})", big_string_dot());
}
BENCHMARK(BM_StopHtmlInRange)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StopJsInRange(benchmark::State& state) {
  stop_latency(state, R"({{ range 1000000 }}{{ $a := js $.s }}{{ end }})", big_string_dot());
}
BENCHMARK(BM_StopJsInRange)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StopUrlqueryInRange(benchmark::State& state) {
  stop_latency(state, R"({{ range 1000000 }}{{ $a := urlquery $.s }}{{ end }})", big_string_dot());
}
BENCHMARK(BM_StopUrlqueryInRange)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
