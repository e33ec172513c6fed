// Stopping a running WebAssembly call from another thread: an endless loop ends with the stop
// error, and a long finite call still gives its result.
#include "varnok/lua/stop.h"

#include <gmock/gmock.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "wasmer_fixture.h"

namespace varnok::wasmer {
namespace {

using varnok::testing::LuaRunner;
using varnok::testing::wasmer_runner;

using ::testing::HasSubstr;

// How long the test waits for something that should take microseconds; only a hang reaches it.
constexpr std::chrono::seconds kPatience{20};

// started(): fulfils the promise its upvalue points to, once.
int signal_started(lua_State* L) {
  auto* started = static_cast<std::promise<void>*>(lua_touserdata(L, lua_upvalueindex(1)));
  if (started != nullptr) started->set_value();
  lua_pushnil(L);
  lua_replace(L, lua_upvalueindex(1));
  return 0;
}

constexpr char kSpin[] = R"(
  local imports = wasmer.Imports():register('env', 'started', started)
  spinner = instantiate('endless', imports).exports
  local co = coroutine.create(function() return spinner.spin() end)
  local ok, why = coroutine.resume(co)
  return 'resumed', ok, why
)";

// A start function runs while the instance is made, in slices like any call.
constexpr char kSpinAtStart[] = R"(
  local imports = wasmer.Imports():register('env', 'started', started)
  spinner = instantiate('endless', imports).exports
  local ok, why = pcall(instantiate, 'endless_start', imports)
  return 'instantiated', ok, why
)";

class StopWhereTest : public ::testing::TestWithParam<const char*> {};

TEST_P(StopWhereTest, EndlessLoopStopsWhenAnotherThreadAsks) {
  auto state = std::make_unique<LuaRunner>(wasmer_runner());
  lua_State* L = state->get();
  std::promise<void> started;
  std::future<void> running = started.get_future();
  lua_pushlightuserdata(L, &started);
  lua_pushcclosure(L, signal_started, 1);
  lua_setglobal(L, "started");

  std::packaged_task<std::string()> spin([&state] { return state->joined(GetParam()); });
  std::future<std::string> outcome = spin.get_future();
  std::thread runner(std::move(spin));
  if (running.wait_for(kPatience) == std::future_status::ready) lua::request_stop(L);
  if (outcome.wait_for(kPatience) != std::future_status::ready) {
    // The loop never stopped: leave the state to its thread rather than close it under it.
    runner.detach();
    state.release();
    FAIL() << "the WebAssembly loop did not stop";
  }
  runner.join();
  // The coroutine meets the stop error; the chunk around it meets it again (pcall and resume
  // cannot swallow a stop).
  EXPECT_THAT(outcome.get(), HasSubstr(std::string(lua::kStopMessage)));

  lua::clear_stop(L);
  EXPECT_EQ(state->joined("return spinner.count(10)"), "45");
}

INSTANTIATE_TEST_SUITE_P(Where, StopWhereTest, ::testing::Values(kSpin, kSpinAtStart),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return info.param == kSpin ? "CallInACoroutine" : "StartFunction";
                         });

TEST(StopTest, LongFiniteCallGivesItsResult) {
  constexpr uint32_t kCount = 300'000;  // about ten instructions each: hundreds of slices
  const uint32_t sum = static_cast<uint32_t>(uint64_t{kCount} * (kCount - 1) / 2);
  LuaRunner state = wasmer_runner();
  lua_pushcfunction(state.get(), signal_started);
  lua_setglobal(state.get(), "started");
  EXPECT_EQ(state.joined("local imports = wasmer.Imports():register('env', 'started', started)\n"
                         "return instantiate('endless', imports).exports.count(" +
                         std::to_string(kCount) + ")"),
            std::to_string(static_cast<int32_t>(sum)));
}

}  // namespace
}  // namespace varnok::wasmer
