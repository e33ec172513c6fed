// Recursion through C functions ends with a Lua error, never at the end of the C stack.
// Each case runs on a thread whose stack is 1 MiB, the size of a handler's stack, and the
// test measures how much of it the deepest case used: the margin left must hold in
// sanitizer builds too, whose frames are larger.
#include <gmock/gmock.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "varnok/testing/case_name.h"
#include "varnok/testing/lua_state.h"

namespace varnok::lua {
namespace {

using testing::CaseName;
using ::testing::HasSubstr;

constexpr size_t kHandlerStack = size_t{1} << 20;
// What a case may use of it: the rest is the margin for larger frames.
constexpr size_t kMostUsed = kHandlerStack / 2;
constexpr unsigned char kPaint = 0xa5;

// Runs `body` on a thread with a painted stack of kHandlerStack bytes; returns how many
// bytes of it were written.
size_t run_on_small_stack(const std::function<void()>& body) {
  void* stack = mmap(nullptr, kHandlerStack, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return SIZE_MAX;
  std::memset(stack, kPaint, kHandlerStack);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstack(&attributes, stack, kHandlerStack);
  pthread_t thread;
  auto trampoline = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  size_t used = SIZE_MAX;
  if (pthread_create(&thread, &attributes, trampoline, const_cast<std::function<void()>*>(&body)) ==
      0) {
    pthread_join(thread, nullptr);
    // The stack grows down: the lowest written byte marks the deepest frame.
    const auto* bytes = static_cast<const unsigned char*>(stack);
    size_t untouched = 0;
    while (untouched < kHandlerStack && bytes[untouched] == kPaint) ++untouched;
    used = kHandlerStack - untouched;
  }
  pthread_attr_destroy(&attributes);
  munmap(stack, kHandlerStack);
  return used;
}

struct Recursion {
  std::string name;
  std::string code;
  std::string error;  // what the Lua error says
};

// check(): raises what a nested call failed with, so that the deepest error ends the script.
constexpr char kRethrow[] = "function check(ok, e) if not ok then error(e, 0) end end ";

class CStackTest : public varnok::testing::LuaStateTest,
                   public ::testing::WithParamInterface<Recursion> {};

TEST_P(CStackTest, EndsWithALuaError) {
  std::string outcome;
  const std::string code = std::string(kRethrow) + GetParam().code;
  const size_t used = run_on_small_stack([&] { outcome = error_of(code); });
  EXPECT_THAT(outcome, HasSubstr(GetParam().error));
  EXPECT_LE(used, kMostUsed) << "bytes of the handler's stack used";
  RecordProperty("stack_bytes_used", std::to_string(used));
  // The state serves the next script.
  EXPECT_EQ(eval("return 'next'"), "next");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CStackTest,
    ::testing::Values(
        Recursion{"NestedCoroutineResume",
                  "local function nest() check(coroutine.resume(coroutine.create(nest))) end "
                  "nest()",
                  "C stack overflow"},
        Recursion{"NestedCoroutineWrap", "local function nest() coroutine.wrap(nest)() end nest()",
                  "C stack overflow"},
        Recursion{"GsubCallback", "local function f() ('x'):gsub('.', f) end f()",
                  "C stack overflow"},
        Recursion{"SortComparator",
                  "local function f() table.sort({3, 2, 1}, function(a, b) f() return a < b end) "
                  "end f()",
                  "C stack overflow"},
        // __tostring runs from C (tostring's metamethod call), which indexes the object,
        // whose __index runs tostring again.
        Recursion{"IndexAndTostringThroughC",
                  "local mt = {} mt.__index = function(t) return tostring(t) end "
                  "mt.__tostring = function(t) return t.name end "
                  "return tostring(setmetatable({}, mt))",
                  "stack overflow"},
        Recursion{"TostringChainThroughStringFormat",
                  "local mt = {} mt.__tostring = function(t) return string.format('%s', t) end "
                  "return string.format('%s', setmetatable({}, mt))",
                  "C stack overflow"},
        Recursion{"PcallNesting", "local function f() check(pcall(f)) end f()", "stack overflow"},
        Recursion{"XpcallHandlerNesting",
                  "local function h(e) check(xpcall(error, h)) end check(xpcall(error, h))",
                  "error in error handling"},
        Recursion{"LoadWithAReaderFunction",
                  "local function f() check(load(function() f() end)) end f()", "C stack overflow"},
        // At the deepest point the C stack allows, the parser and the pattern matcher still
        // have room for their own recursion (LJ_MAX_XLEVEL levels each).
        Recursion{"ParserAndMatcherAtTheDeepestPoint",
                  "local function f() "
                  "  local ok, e = pcall(function() ('x'):gsub('.', f) end) "
                  "  if not ok and e:find('C stack overflow') then "
                  "    assert(load('return ' .. ('('):rep(190) .. '1' .. (')'):rep(190))) "
                  "    assert(('a'):rep(150):find(('a?'):rep(150))) "
                  "    error('reached the limit', 0) "
                  "  end "
                  "  error(e, 0) "
                  "end f()",
                  "reached the limit"}),
    CaseName());

}  // namespace
}  // namespace varnok::lua
