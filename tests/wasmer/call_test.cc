// Calls into exported functions: argument conversion and checking, results, and traps.
#include <gmock/gmock.h>

#include "varnok/testing/case_name.h"
#include "wasmer_fixture.h"

namespace varnok::wasmer {
namespace {

using varnok::testing::WasmerTest;

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Lua snippets call exports of small WebAssembly modules, and the tests compare the text that
// run() returns: the results separated by spaces, or a message that starts with "error: ". The
// tests for rejected calls and for traps run a second chunk after the failure. For that they
// assign `e` as a global, which outlives its chunk, so the later call reaches the same instance
// and shows that it still works.
struct CallCase {
  std::string name;
  std::string expression;  // evaluated with `e` bound to the exports of basics.wasm
  std::string expected;
  friend void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }
};

class CallTest : public WasmerTest, public ::testing::WithParamInterface<CallCase> {};

std::string with_exports(const std::string& expression) {
  // The expression follows `return`, so it may be a comma-separated list, as in the case that
  // expects "inf -inf". The local `e` ends with the chunk.
  return "local e = instantiate('basics').exports\nreturn " + expression;
}

TEST_P(CallTest, ReturnsTheResults) {
  EXPECT_EQ(run(with_exports(GetParam().expression)), GetParam().expected);
}

// An i32 argument may be given as unsigned: 4294967295 has the bits of -1 and comes back as -1,
// and 2147483647 + 1 wraps to -2147483648. An i64 result becomes a Lua number, so 2^53 + 1, which
// no double can hold, compares equal to 2^53. An f32 argument is rounded to single precision:
// 3.40282350e38 lies so little above the largest finite value that it rounds down to it, while
// 1e39 becomes infinity.
INSTANTIATE_TEST_SUITE_P(
    Results, CallTest,
    ::testing::Values(
        CallCase{"Add", "e.add(2, 3)", "5"}, CallCase{"AddNegative", "e.add(-7, 3)", "-4"},
        CallCase{"I32WrapsAround", "e.add(2147483647, 1)", "-2147483648"},
        CallCase{"UnsignedI32Argument", "e.add(4294967295, 0)", "-1"},
        CallCase{"FibRecursive", "e.fib(20)", "6765"},
        CallCase{"CallByName", "e:call('add', 40, 2)", "42"},
        CallCase{"ClassFunctionCall", "wasmer.Exports.call(e, 'fib', 10)", "55"},
        CallCase{"I64", "e.add64(4294967296, 5)", "4294967301"},
        CallCase{"I64NegativeResult", "e.add64(-9007199254740992, 0)", "-9.007199254741e+15"},
        CallCase{"I64FromValueString",
                 "e.add64(wasmer.Value.i64('9007199254740993'), wasmer.Value.i64(0)) == 2^53",
                 "true"},
        CallCase{"F32RoundsToSinglePrecision", "e.mulf32(0.1, 1)", "0.10000000149012"},
        CallCase{"F32BeyondRangeIsInfinity", "e.mulf32(1e39, 1), e.mulf32(-1e300, 1)", "inf -inf"},
        CallCase{"F32JustAboveMaxRoundsDown", "e.mulf32(3.40282350e38, 1)", "3.4028234663853e+38"},
        CallCase{"F64", "e.divf64(1, 4)", "0.25"},
        CallCase{"F64DivideByZeroIsInfinity", "e.divf64(1, 0)", "inf"},
        CallCase{"ValueArguments", "e.add(wasmer.Value.i32(20), wasmer.Value('i32', 22))", "42"},
        CallCase{"MultipleResults", "e.swap(1, 2)", "2 1"},
        CallCase{"NoResults", "select('#', e.nothing())", "0"}),
    varnok::testing::CaseName());

// Two suites share this type; which instance the expression uses, `e` or `w`, depends on the
// suite.
struct RejectCase {
  std::string name;
  std::string expression;
  std::string message;
  friend void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }
};

class RejectedCallTest : public WasmerTest, public ::testing::WithParamInterface<RejectCase> {};

// Argument problems are found before anything runs (a wrong call must never reach wabt, whose
// asserts would abort the process), and the instance stays usable afterwards.
TEST_P(RejectedCallTest, RaisesBeforeRunning) {
  std::string result = run("e = instantiate('basics').exports\nreturn " + GetParam().expression);
  EXPECT_THAT(result, StartsWith("error: "));
  EXPECT_THAT(result, HasSubstr(GetParam().message));
  // This chunk can use `e` only because the first one assigned it as a global before its call
  // failed.
  EXPECT_EQ(run("return e.add(1, 2)"), "3");
}

// An i32 parameter takes numbers from -2147483648 to 4294967295, and AboveU32 and BelowI32 lie one
// outside each end. With e:add(1, 2) Lua passes `e` itself first, which makes three arguments. An
// explicit nil counts as an argument, so it is refused for its type and not for the count.
// ExportsReadOnly wraps its assignment in a function because an assignment cannot follow `return`.
INSTANTIATE_TEST_SUITE_P(
    Arguments, RejectedCallTest,
    ::testing::Values(
        RejectCase{"TooFew", "e.add(1)", "'add' (i32, i32) -> (i32) expects 2 arguments, got 1"},
        RejectCase{"TooMany", "e.add(1, 2, 3)", "expects 2 arguments, got 3"},
        RejectCase{"MethodSyntaxOnExport", "e:add(1, 2)", "expects 2 arguments, got 3"},
        RejectCase{"String", "e.add('1', 2)", "argument 1: expected i32, got string"},
        RejectCase{"Nil", "e.add(1, nil)", "argument 2: expected i32, got nil"},
        RejectCase{"Fraction", "e.add(1.5, 2)", "expected i32, got the number 1.5"},
        RejectCase{"AboveU32", "e.add(4294967296, 2)", "which it cannot hold"},
        RejectCase{"BelowI32", "e.add(-2147483649, 2)", "which it cannot hold"},
        RejectCase{"NaN", "e.add(0/0, 2)", "which it cannot hold"},
        RejectCase{"I64Fraction", "e.add64(0.5, 1)", "expected i64"},
        RejectCase{"ValueOfOtherType", "e.add(wasmer.Value.i64(1), 2)", "got Value(i64)"},
        RejectCase{"V128Signature", "e.simd(1)", "cannot be called from Lua"},
        RejectCase{"UnknownName", "e:call('nope')", "no function export named 'nope'"},
        RejectCase{"MemoryByCall", "e:call('memory')", "no function export named 'memory'"},
        RejectCase{"ExportsReadOnly", "(function() e.add = 1 end)()", "exports are read-only"}),
    varnok::testing::CaseName());

// `expression` is evaluated with `w` bound to the exports of v128_result.wasm.
class RefusalOrderTest : public WasmerTest, public ::testing::WithParamInterface<RejectCase> {};

// A result kind Lua cannot take is refused only once the arguments are right: wrong arguments
// are named first.
TEST_P(RefusalOrderTest, NamesTheFirstProblem) {
  std::string result =
      run("w = instantiate('v128_result').exports\nreturn " + GetParam().expression);
  EXPECT_THAT(result, StartsWith("error: "));
  EXPECT_THAT(result, HasSubstr(GetParam().message));
}

// The same export is called with three argument lists. Only w.wide(1) gets as far as the v128
// result; the other two are stopped by the count and by the type of the argument.
INSTANTIATE_TEST_SUITE_P(
    Order, RefusalOrderTest,
    ::testing::Values(
        RejectCase{"RightArguments", "w.wide(1)",
                   "function 'wide' has the signature (i32) -> (v128), which cannot be called "
                   "from Lua"},
        RejectCase{"WrongCount", "w.wide()",
                   "function 'wide' (i32) -> (v128) expects 1 arguments, got 0"},
        RejectCase{"WrongArgument", "w.wide('x')",
                   "function 'wide' argument 1: expected i32, got string"}),
    varnok::testing::CaseName());

struct TrapCase {
  std::string name;
  std::string expression;
  std::string message;
  friend void PrintTo(const TrapCase& c, std::ostream* os) { *os << c.name; }
};

class TrapTest : public WasmerTest, public ::testing::WithParamInterface<TrapCase> {};

// A trap is a Lua error carrying its message; the next call on the same instance starts from
// a clean interpreter thread and works.
TEST_P(TrapTest, RaisesTheTrapAndLeavesTheInstanceUsable) {
  std::string result = run("e = instantiate('basics').exports\nreturn " + GetParam().expression);
  EXPECT_THAT(result, StartsWith("error: "));
  EXPECT_THAT(result, HasSubstr("wasm trap: " + GetParam().message));
  // A returning call after the trap shows that the instance can still run, including the recursive
  // fib.
  EXPECT_EQ(run("return e.fib(10), e.add(1, 2)"), "55 3");
  // The trapping call is then repeated and must report the same trap, not a leftover of the first
  // one.
  EXPECT_THAT(run("return " + GetParam().expression), HasSubstr(GetParam().message));
}

// DivideOverflow divides the lowest i32 by -1: the quotient 2147483648 is one above the highest
// i32, so WebAssembly traps instead of wrapping.
INSTANTIATE_TEST_SUITE_P(
    Traps, TrapTest,
    ::testing::Values(TrapCase{"Unreachable", "e.crash()", "unreachable executed"},
                      TrapCase{"DivideByZero", "e.div_s(1, 0)", "integer divide by zero"},
                      TrapCase{"DivideOverflow", "e.div_s(-2147483648, -1)", "integer overflow"},
                      TrapCase{"InfiniteRecursion", "e.recurse(0)", "call stack exhausted"},
                      TrapCase{"OutOfBoundsLoad", "e.load_far()", "out of bounds memory access"}),
    varnok::testing::CaseName());

// The export is a plain function value, so pcall takes it with its arguments and no wrapper. The
// division after the caught trap gives the 3.
TEST_F(WasmerTest, TrapsCanBeCaughtWithPcall) {
  EXPECT_EQ(run(R"(
    local e = instantiate('basics').exports
    local ok, message = pcall(e.div_s, 1, 0)
    return ok, message:match('integer divide by zero') ~= nil, e.div_s(9, 3)
  )"),
            "false true 3");
}

// pcall reports any error as false, so the count of 3000 alone does not prove that each round
// trapped in the same way. The add at the end shows that the instance still has room to run after
// all the traps.
TEST_F(WasmerTest, ManyTrapsInARowDoNotAccumulate) {
  EXPECT_EQ(run(R"(
    local e = instantiate('basics').exports
    local traps = 0
    for i = 1, 3000 do
      if not pcall(e.crash) then traps = traps + 1 end
    end
    return traps, e.add(1, 1)
  )"),
            "3000 2");
}

// The yield happens in Lua between two calls, when no WebAssembly frame is active, so the
// coroutine can be suspended. The first co(12) yields fib(12), which is 144; the second resumes it
// and returns 12 + 1.
TEST_F(WasmerTest, CallsFromACoroutineWork) {
  EXPECT_EQ(run(R"(
    local e = instantiate('basics').exports
    local co = coroutine.wrap(function(n) coroutine.yield(e.fib(n)); return e.add(n, 1) end)
    return co(12), co()
  )"),
            "144 13");
}

}  // namespace
}  // namespace varnok::wasmer
