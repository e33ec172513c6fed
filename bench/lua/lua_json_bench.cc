// JSON conversion of a typical event of about 2 KB, both ways.
#include <benchmark/benchmark.h>

#include <string>

#include "varnok/lua/json.h"
#include "varnok/lua/state.h"

namespace varnok::lua {
namespace {

std::string make_event() {
  std::string json = R"({"source":"sensor-gateway","type":"reading.batch","version":3,)"
                     R"("tags":["north","roof","calibrated"],"readings":[)";
  for (int i = 0; i < 24; ++i) {
    // The comma goes before each reading but the first, because JSON allows none after the last.
    if (i > 0) json += ",";
    json += R"({"id":"dev-)" + std::to_string(1000 + i) + R"(","temperature":)" +
            std::to_string(20 + i) + R"(.25,"humidity":0.)" + std::to_string(40 + i) +
            R"(,"ok":true,"note":null})";
  }
  json += R"(],"meta":{"received_at":"2024-05-01T12:00:00Z","region":"eu-central","retries":0}})";
  return json;
}

void BM_JsonToLua(benchmark::State& state) {
  const std::string json = make_event();
  State lua = std::move(make_call_state()).value();
  for (auto _ : state) {
    absl::Status status = json_to_lua(lua.get(), json);
    benchmark::DoNotOptimize(status.ok());
    // Takes the converted event off again. Otherwise the stack would grow with each iteration and
    // keep all the tables alive.
    lua_pop(lua.get(), 1);
  }
  state.SetBytesProcessed(state.iterations() * json.size());
  state.counters["bytes"] = json.size();
}
BENCHMARK(BM_JsonToLua);

void BM_LuaToJson(benchmark::State& state) {
  const std::string json = make_event();
  State lua = std::move(make_call_state()).value();
  // The event stays on top of the stack, where the loop reads it at index -1 each time.
  if (!json_to_lua(lua.get(), json).ok()) state.SkipWithError("event does not parse");
  for (auto _ : state) {
    auto text = lua_to_json(lua.get(), -1);
    benchmark::DoNotOptimize(text);
  }
  // Counts the length of the source JSON, as BM_JsonToLua does, so both directions share one base.
  state.SetBytesProcessed(state.iterations() * json.size());
}
BENCHMARK(BM_LuaToJson);

}  // namespace
}  // namespace varnok::lua

BENCHMARK_MAIN();
