// The stop request on our LuaJIT build: every loop shape, compiled by the JIT
// or not, stops when asked from another thread, and loops run normally (and
// finish) while no stop is asked.
#include "varnok/lua/stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <variant>

#include "varnok/lua/chunk.h"
#include "varnok/lua/coroutine.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/lua_state.h"

namespace varnok::lua {
namespace {

using testing::CaseName;

// Far longer than any stop takes (well under a millisecond): only a stop that
// never comes runs into it, so the tests do not depend on timing.
constexpr std::chrono::seconds kGenerousBound{60};

struct LoopShape {
  std::string name;
  // Defines `run(n)`, which loops n times; run(math.huge) loops for ever.
  std::string code;
};

// `started()` tells the test that the script is inside its endless loop.
void push_started(lua_State* L, std::promise<void>* started) {
  lua_pushlightuserdata(L, started);
  lua_pushcclosure(
      L,
      [](lua_State* L) -> int {
        // Once: a handler may run again before the stop reaches it.
        auto* started = static_cast<std::promise<void>*>(lua_touserdata(L, lua_upvalueindex(1)));
        if (started != nullptr) started->set_value();
        lua_pushnil(L);
        lua_replace(L, lua_upvalueindex(1));
        return 0;
      },
      1);
  lua_setglobal(L, "started");
}

class StopTest : public varnok::testing::LuaStateTest {
 protected:
  // Resumes a coroutine running `code` on a thread of its own, as the service
  // does; asks for the stop from this thread once `started()` was called, and
  // with `repeat`, again every millisecond until the script has returned, as the
  // service does (a request can be lost while the JIT switches the dispatch).
  ResumeResult run_and_stop(const std::string& code, bool repeat = false) {
    std::promise<void> started;
    std::future<void> running = started.get_future();
    push_started(L, &started);
    if (absl::Status loaded = load_script(L, code, "loop"); !loaded.ok()) {
      return Failed{std::string(loaded.message())};
    }
    Coroutine coroutine(L);
    std::future<ResumeResult> result =
        std::async(std::launch::async, [&coroutine] { return coroutine.resume(0); });
    if (running.wait_for(kGenerousBound) != std::future_status::ready) give_up("never started");
    request_stop(L);
    const auto deadline = std::chrono::steady_clock::now() + kGenerousBound;
    while (repeat && result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      request_stop(L);
    }
    if (result.wait_until(deadline) != std::future_status::ready) give_up("was not stopped");
    return result.get();
  }

  // A script that does not stop keeps its thread busy for good; the test
  // process cannot be left to wait for it.
  [[noreturn]] static void give_up(const char* what) {
    ADD_FAILURE() << "the script " << what << " within " << kGenerousBound.count() << " s";
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
  }

  static void expect_stopped(const ResumeResult& result) {
    const Failed* failed = std::get_if<Failed>(&result);
    ASSERT_NE(failed, nullptr) << "the script was not stopped with an error";
    EXPECT_EQ(failed->text.rfind(kStopMessage, 0), 0u) << failed->text;
  }
};

class LoopShapeTest : public StopTest, public ::testing::WithParamInterface<LoopShape> {};

// Warms the loop up until the JIT compiles it, then runs it without end.
std::string endless(const LoopShape& shape) {
  return shape.code + "\nrun(5000)\nstarted()\nrun(math.huge)\n";
}

TEST_P(LoopShapeTest, StopsWhenAskedFromAnotherThread) {
  expect_stopped(run_and_stop(endless(GetParam())));
  clear_stop(L);
  // The warm-up compiled the loop, so the stop reached compiled code.
  EXPECT_EQ(eval("return require('jit.util').traceinfo(1) ~= nil"), "true");
}

TEST_P(LoopShapeTest, StateRunsNormallyAfterTheStopIsCleared) {
  expect_stopped(run_and_stop(endless(GetParam())));
  EXPECT_TRUE(stop_requested(L));
  clear_stop(L);
  EXPECT_FALSE(stop_requested(L));
  EXPECT_EQ(eval("run(2000) return 'finished'"), "finished");
  // And a second stop in the same state works like the first.
  expect_stopped(run_and_stop(endless(GetParam())));
  clear_stop(L);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LoopShapeTest,
    ::testing::Values(
        LoopShape{"NumericFor",
                  "function run(n) local s = 0 for i = 1, n do s = (s + i) % 7 end return s end"},
        LoopShape{"While",
                  "function run(n) local i, s = 0, 0 "
                  "while i < n do i = i + 1 s = (s * 3 + i) % 11 end return s end"},
        LoopShape{"Repeat",
                  "function run(n) local i, s = 0, 0 "
                  "repeat i = i + 1 s = (s + i) % 13 until i >= n return s end"},
        LoopShape{"PairsOverABigTable",
                  "local t = {} for i = 1, 100000 do t['k' .. i] = i end "
                  "function run(n) local s, done = 0, 0 while done < n do "
                  "for _, v in pairs(t) do s = (s + v) % 7 done = done + 1 end end return s end"},
        LoopShape{"Ipairs",
                  "local t = {} for i = 1, 100000 do t[i] = i end "
                  "function run(n) local s, done = 0, 0 while done < n do "
                  "for _, v in ipairs(t) do s = (s + v) % 7 done = done + 1 end end return s end"},
        LoopShape{"TailRecursion",
                  "local function step(i, n, s) if i >= n then return s end "
                  "return step(i + 1, n, (s + i) % 7) end "
                  "function run(n) return step(0, n, 0) end"},
        LoopShape{"StringBuilding",
                  "function run(n) local s = '' for i = 1, n do s = s .. 'x' "
                  "if #s > 500 then s = '' end end return s end"},
        // The script's own pcall catches one stop error; the next instruction
        // outside it raises again.
        LoopShape{"OwnPcallAroundTheBody",
                  "local s = 0 local function body(i) s = (s + i) % 7 end "
                  "function run(n) for i = 1, n do pcall(body, i) end return s end"},
        LoopShape{"OwnXpcallAroundTheBody",
                  "local s = 0 local function body() s = (s + 1) % 7 end "
                  "local function handler(e) return e end "
                  "function run(n) for _ = 1, n do xpcall(body, handler) end return s end"},
        LoopShape{"EndlessLoopInsideOwnPcall",
                  "function run(n) local done = 0 while done < n do "
                  "pcall(function() local i = 0 while i < n do i = i + 1 end end) "
                  "done = done + 1 end end"},
        LoopShape{"CallingALuaFunction",
                  "local function f(x) return (x * 3 + 1) % 7 end "
                  "function run(n) local s = 0 for i = 1, n do s = f(s + i) end return s end"}),
    CaseName());

// Finite pairs() loops end with the right result while no stop is asked (a
// hook check in the trace once kept a compiled pairs() loop from advancing).
struct PairsCase {
  std::string name;
  std::string make_table;  // Builds `t` with keys 1..n under its own key kind.
};

class FinitePairsTest : public StopTest, public ::testing::WithParamInterface<PairsCase> {};

TEST_P(FinitePairsTest, FinishWithTheirResult) {
  ASSERT_TRUE(run("function make(n) local t = {} " + GetParam().make_table +
                  " return t end "
                  "function count(t) local c, s = 0, 0 "
                  "for _, v in pairs(t) do c = c + 1 s = s + v end return c, s end")
                  .ok());
  // Repeated passes get the loop compiled; the sizes cover empty, short,
  // around the JIT's loop threshold and large tables.
  for (int n : {0, 1, 2, 3, 10, 55, 56, 57, 100, 1000, 100000}) {
    const std::string count = std::to_string(n);
    const std::string sum = std::to_string(static_cast<long long>(n) * (n + 1) / 2);
    const std::string code = "local t, c, s = make(" + count +
                             ") for _ = 1, 100 do c, s = count(t) end "
                             "return string.format('%d %d', c, s)";
    std::future<std::string> result = std::async(std::launch::async, [&] { return eval(code); });
    if (result.wait_for(kGenerousBound) != std::future_status::ready) give_up("did not finish");
    EXPECT_EQ(result.get(), count + " " + sum) << "n = " << n;
  }
  EXPECT_FALSE(stop_requested(L));
}

INSTANTIATE_TEST_SUITE_P(
    KeyKinds, FinitePairsTest,
    ::testing::Values(PairsCase{"ArrayPart", "for i = 1, n do t[i] = i end"},
                      PairsCase{"StringKeys", "for i = 1, n do t['k' .. i] = i end"},
                      PairsCase{"NegativeKeys", "for i = 1, n do t[-i] = i end"},
                      PairsCase{"Mixed",
                                "for i = 1, n do if i % 2 == 0 then t[i] = i "
                                "else t['k' .. i] = i end end"}),
    CaseName());

// Where LuaJIT runs code with hooks off, or C code that runs no instruction at all, for
// as long as the script likes. Each calls started() once it is in there.
struct StopContext {
  std::string name;
  std::string code;
};

class StopContextTest : public StopTest, public ::testing::WithParamInterface<StopContext> {};

TEST_P(StopContextTest, StopsWhenAskedFromAnotherThread) {
  expect_stopped(run_and_stop(GetParam().code, /*repeat=*/true));
  clear_stop(L);
  EXPECT_EQ(eval("return 'runs on'"), "runs on");
}

INSTANTIATE_TEST_SUITE_P(
    Contexts, StopContextTest,
    ::testing::Values(
        // The handler of the stop error runs inside the stop hook's error.
        StopContext{"MessageHandlerOfTheStopError",
                    "xpcall(function() started() while true do end end, "
                    "function(e) while true do end end) return 'went on'"},
        StopContext{"MessageHandlerLoopingInItsOwnPcall",
                    "xpcall(function() started() while true do end end, "
                    "function(e) while true do pcall(function() while true do end end) end end) "
                    "return 'went on'"},
        StopContext{"GcFinalizer",
                    "local p = newproxy(true) "
                    "getmetatable(p).__gc = function() started() while true do end end "
                    "p = nil collectgarbage() return 'collected'"},
        StopContext{"JitAttachCallback",
                    "jit.attach(function() started() while true do end end, 'trace') "
                    "local s = 0 for i = 1, 100000 do s = s + i end return s"},
        // Backtracking whose cost grows with the fourth power of the length: minutes.
        StopContext{"PatternMatcher",
                    "local s = string.rep('a', 1600) started() return s:find('.-.-.-b')"},
        StopContext{"PatternMatcherInGsub",
                    "local s = string.rep('a', 1600) started() "
                    "return s:gsub('.-.-.-b', 'x')"},
        StopContext{"SortingMillionsOfValues",
                    "local t = {} for i = 1, 4e6 do t[i] = (i * 7919) % 1000003 end "
                    "started() table.sort(t) return #t"},
        // NUL bytes never end a line and the read makes no progress.
        StopContext{"ReadingALineOfNulBytes",
                    "local f = io.open('/dev/zero') started() return f:read('*l')"}),
    CaseName());

// Code in C that allocates but runs no instruction: the repeated request (the service
// repeats it every millisecond) makes the state's allocations fail.
int churn(lua_State* L) {
  static_cast<std::promise<void>*>(lua_touserdata(L, lua_upvalueindex(1)))->set_value();
  for (unsigned long i = 0;; ++i) {
    lua_pushfstring(L, "garbage %d", static_cast<int>(i % 1000000));
    lua_pop(L, 1);
  }
}

TEST_F(StopTest, ARepeatedRequestFailsTheAllocationsOfCCode) {
  std::promise<void> started;
  std::future<void> running = started.get_future();
  lua_pushlightuserdata(L, &started);
  lua_pushcclosure(L, churn, 1);
  lua_setglobal(L, "churn");
  ASSERT_TRUE(load_script(L, "churn()", "churn").ok());
  Coroutine coroutine(L);
  std::future<ResumeResult> result =
      std::async(std::launch::async, [&coroutine] { return coroutine.resume(0); });
  if (running.wait_for(kGenerousBound) != std::future_status::ready) give_up("never started");
  request_stop(L);
  request_stop(L);
  if (result.wait_for(kGenerousBound) != std::future_status::ready) give_up("was not stopped");
  const ResumeResult outcome = result.get();
  const Failed* failed = std::get_if<Failed>(&outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->text.rfind("not enough memory", 0), 0u) << failed->text;
  clear_stop(L);
  // The allocations work again once the stop is cleared.
  EXPECT_EQ(eval("return ('x'):rep(3) .. #{1, 2}"), "xxx2");
}

TEST_F(StopTest, JitCompilerIsOnAndCompilesLoops) {
  EXPECT_EQ(eval("return (jit.status())"), "true");
  EXPECT_EQ(eval("local s = 0 for i = 1, 100000 do s = s + i end "
                 "return require('jit.util').traceinfo(1) ~= nil"),
            "true");
}

TEST_F(StopTest, AStopAskedBeforeTheScriptRunsStopsItAtOnce) {
  request_stop(L);
  EXPECT_TRUE(stop_requested(L));
  ASSERT_TRUE(load_script(L, "x = 1 return 'ran'", "early").ok());
  Coroutine coroutine(L);
  expect_stopped(coroutine.resume(0));
  clear_stop(L);
  EXPECT_EQ(eval("return tostring(x)"), "nil");
}

}  // namespace
}  // namespace varnok::lua
