// Host functions written in Lua: registration, calls from WebAssembly, errors inside them,
// and calls back into WebAssembly.
#include <gmock/gmock.h>

#include "varnok/testing/build_kind.h"
#include "varnok/testing/case_name.h"
#include "wasmer_fixture.h"

namespace varnok::wasmer {
namespace {

using varnok::testing::WasmerTest;

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Imports for imports.wasm; `calls` records what `log` received.
constexpr char kImports[] = R"(
  calls = {}
  imports = wasmer.Imports()
  imports:register('env', 'add', function(a, b) return a + b end,
                   {params = {'i32', 'i32'}, results = {'i32'}})
  imports:register('env', {
    log = function(n, x) calls[#calls + 1] = n .. ':' .. x end,
    fail = function() error('host says no') end,
    twice = function(n) return wasmer.Value.i64(2 * n) end,
  })
)";

// Modules that import Lua functions are instantiated and called here, and the outcome is read as
// text from run(). SetUp puts fresh `calls` and `imports` globals into the Lua state before each
// test, and later chunks of that test can change `imports` before they instantiate a module with
// it. Tests that need other host functions or a memory use WasmerTest directly and build their own
// wasmer.Imports.
class ImportsTest : public WasmerTest {
 protected:
  // A chunk that returns nothing gives an empty string, while a Lua error would give text, so this
  // also catches a failed registration.
  void SetUp() override { ASSERT_EQ(run(kImports), ""); }
};

// `add` is registered with a signature, `log` and `twice` without one, and both ways work. The
// module supplies the 0.5 that `log` receives as its second argument. `twice` returns a
// wasmer.Value, which reaches the caller of call_twice as the plain number 42.
TEST_F(ImportsTest, HostFunctionsReceiveArgumentsAndReturnResults) {
  EXPECT_EQ(run(R"(
    local e = instantiate('imports', imports).exports
    e.call_log(7)
    e.call_log(-1)
    return e.call_add(40, 2), e.call_twice(21), table.concat(calls, ',')
  )"),
            "42 42 7:0.5,-1:0.5");
}

TEST_F(ImportsTest, LuaErrorInHostFunctionBecomesATrap) {
  std::string result = run("e = instantiate('imports', imports).exports\nreturn e.call_fail()");
  // The message must name the import that failed and keep the text of the Lua error.
  EXPECT_THAT(result, AllOf(StartsWith("error: "), HasSubstr("wasm trap: host function env.fail"),
                            HasSubstr("host says no")));
  // `e` is global, so this calls the same instance after the trap.
  EXPECT_EQ(run("return e.call_add(1, 2)"), "3");
}

struct HostFailureCase {
  std::string name;
  // It is registered without a signature, so its results are checked against what the module
  // declares for env.add, one i32.
  std::string add;  // the Lua function registered as env.add
  std::string message;
  friend void PrintTo(const HostFailureCase& c, std::ostream* os) { *os << c.name; }
};

class HostFailureTest : public ImportsTest,
                        public ::testing::WithParamInterface<HostFailureCase> {};

TEST_P(HostFailureTest, TrapsTheCall) {
  // Registering env.add again replaces the entry made in SetUp, and the other imports stay as they
  // were, so the module still finds everything it needs.
  std::string result = run("imports:register('env', 'add', " + GetParam().add + ")\n" +
                           "return instantiate('imports', imports).exports.call_add(1, 2)");
  EXPECT_THAT(result, AllOf(StartsWith("error: "), HasSubstr("wasm trap: host function env.add"),
                            HasSubstr(GetParam().message)));
}

// Results are held to the declared type as strictly as arguments are: 0.5 is not truncated, and an
// f64 Value is not converted. A table passed to error() has no text, so the message describes the
// object instead. YieldAcrossWasm yields outside any coroutine and asks only for the word "yield";
// a yield inside a coroutine has its own test below.
INSTANTIATE_TEST_SUITE_P(
    Failures, HostFailureTest,
    ::testing::Values(
        HostFailureCase{"NoResult", "function() end", "returned 0 values, expected 1"},
        HostFailureCase{"StringResult", "function() return 'x' end",
                        "result 1: expected i32, got string"},
        HostFailureCase{"FractionResult", "function() return 0.5 end",
                        "result 1: expected i32, got the number 0.5"},
        HostFailureCase{"WrongValueKind", "function() return wasmer.Value.f64(1) end",
                        "got Value(f64)"},
        HostFailureCase{"TableError", "function() error({}) end",
                        "(error object is a table value)"},
        HostFailureCase{"YieldAcrossWasm", "function() coroutine.yield(1) end", "yield"}),
    varnok::testing::CaseName());

// coroutine.running() returns nil on the main thread, so the first call gives -1. Inside the
// wrapped coroutine it returns that coroutine, and the sum 3 comes back. A host function tied to
// the main thread would give -1 both times.
TEST_F(ImportsTest, HostFunctionRunsOnTheCallingCoroutine) {
  EXPECT_EQ(run(R"(
    imports:register('env', 'add', function(a, b)
      return coroutine.running() and a + b or -1
    end)
    local e = instantiate('imports', imports).exports
    return e.call_add(1, 2), coroutine.wrap(function() return e.call_add(1, 2) end)()
  )"),
            "-1 3");
}

// Suspending here would have to leave the WebAssembly call half finished beneath the Lua function,
// so the yield raises an error instead. The pcall inside the coroutine catches it, and the
// coroutine then returns normally with "false true".
TEST_F(ImportsTest, YieldInsideAHostFunctionTrapsInsteadOfSuspending) {
  EXPECT_EQ(run(R"(
    imports:register('env', 'add', function(a, b) coroutine.yield(a) return a + b end)
    local e = instantiate('imports', imports).exports
    return coroutine.wrap(function()
      local ok, message = pcall(e.call_add, 1, 2)
      return ok, message:match('yield across') ~= nil
    end)()
  )"),
            "false true");
}

struct InstantiateErrorCase {
  std::string name;
  // An error may come from the registration itself, in which case nothing is instantiated.
  std::string script;  // changes `imports`, then instantiates imports.wasm with it
  std::string message;
  friend void PrintTo(const InstantiateErrorCase& c, std::ostream* os) { *os << c.name; }
};

class InstantiateErrorTest : public ImportsTest,
                             public ::testing::WithParamInterface<InstantiateErrorCase> {};

TEST_P(InstantiateErrorTest, RaisesAnError) {
  std::string result = run(GetParam().script);
  EXPECT_THAT(result, AllOf(StartsWith("error: "), HasSubstr(GetParam().message)));
}

// With no imports the first one missing, env.add, is named; once that is registered, env.log is
// next. `print` registered without a signature is accepted for env.add, but an explicit (i64) ->
// (i32) must match the module's own type. Bad type names, a results entry that is not a list, and
// a value that is neither function nor Memory are refused by register. A start function runs
// during instantiation, so its trap, or an error in a host function it calls, is reported as a
// failed instantiation.
INSTANTIATE_TEST_SUITE_P(
    Errors, InstantiateErrorTest,
    ::testing::Values(
        InstantiateErrorCase{"NoImportsAtAll", "return instantiate('imports')",
                             "missing import env.add (function)"},
        InstantiateErrorCase{"OneMissing",
                             "local i = wasmer.Imports()\ni:register('env', 'add', print)\n"
                             "return instantiate('imports', i)",
                             "missing import env.log (function)"},
        InstantiateErrorCase{
            "SignatureMismatch",
            "imports:register('env', 'add', print, {params = {'i64'}, results = {'i32'}})\n"
            "return instantiate('imports', imports)",
            "import env.add was registered as (i64) -> (i32), the module expects (i32, i32) -> "
            "(i32)"},
        InstantiateErrorCase{"MemoryForFunction",
                             "imports:register('env', 'add', wasmer.Memory(wasmer.Store(), 1))\n"
                             "return instantiate('imports', imports)",
                             "import env.add must be a function, got a Memory"},
        InstantiateErrorCase{"UnknownTypeName",
                             "imports:register('env', 'add', print, {params = {'int'}})",
                             "signature params[1] must be"},
        InstantiateErrorCase{"SignatureNotAList",
                             "imports:register('env', 'add', print, {results = 'i32'})",
                             "signature results must be a list of value types, got string"},
        InstantiateErrorCase{"NotAFunction", "imports:register('env', 'add', 42)",
                             "import add must be a function or a Memory, got number"},
        InstantiateErrorCase{"NotImports", "return instantiate('imports', {})",
                             "wasmer.Imports expected"},
        InstantiateErrorCase{"StartFunctionTraps", "return instantiate('start_trap')",
                             "instantiation failed: unreachable executed"},
        InstantiateErrorCase{
            "GlobalImport",
            "imports:register('env', 'g', print)\nreturn instantiate('global_import', imports)",
            "import env.g: global imports are not supported"},
        InstantiateErrorCase{"StartFunctionCallsFailingHost",
                             "imports:register('env', 'hello', function() error('not now') end)\n"
                             "return instantiate('start_import', imports)",
                             "instantiation failed: host function env.hello failed: "}),
    varnok::testing::CaseName());

// No export is called: the module's start function passes 17 to env.hello while instantiate is
// still running. register returns the Imports object, which is why the call can be chained.
TEST_F(WasmerTest, StartFunctionCallsTheHost) {
  EXPECT_EQ(run(R"(
    local got
    local imports = wasmer.Imports():register('env', 'hello', function(n) got = n end)
    local instance = instantiate('start_import', imports)
    return got
  )"),
            "17");
}

// `e` must be declared before the host function so that the closure captures the variable, and it
// gets its value only after instantiation. The call is then made in turn by Lua, the module, the
// host function and the module again. An argument of 10 stays within the nesting limit.
TEST_F(WasmerTest, HostFunctionsCanCallBackIntoTheInstance) {
  EXPECT_EQ(run(R"(
    local imports = wasmer.Imports()
    local e
    imports:register('env', 'back', function(n) return e.down(n) end)
    e = instantiate('reenter', imports).exports
    return e.down(10)
  )"),
            "10");
}

// Each turn through the host function adds native stack frames as well as Lua ones. The limit of
// 32 levels turns recursion this deep into an ordinary Lua error before the native stack runs out.
TEST_F(WasmerTest, EndlessRecursionThroughTheHostStopsAtTheNestingLimit) {
  std::string result = run(R"(
    local imports = wasmer.Imports()
    local e
    imports:register('env', 'back', function(n) return e.down(n) end)
    e = instantiate('reenter', imports).exports
    return e.down(1000000)
  )");
  // Under AddressSanitizer, whose frames are several times larger, the C stack budget of the
  // Lua calls in between may end it first.
  if (varnok::testing::kAddressSanitizer) {
    EXPECT_THAT(result,
                AllOf(StartsWith("error: "), AnyOf(HasSubstr("nested more than 32 levels deep"),
                                                   HasSubstr("C stack overflow"))));
  } else {
    // In other builds the nesting limit must be what stops the recursion, so no second message is
    // accepted.
    EXPECT_THAT(result, AllOf(StartsWith("error: "), HasSubstr("nested more than 32 levels deep")));
  }
  // The counter unwound with the error: a shallower nesting works again.
  EXPECT_EQ(run(R"(
    local imports = wasmer.Imports()
    local e
    imports:register('env', 'back', function(n) return e.down(n) end)
    e = instantiate('reenter', imports).exports
    return e.down(10)
  )"),
            "10");
}

// Memory and module are made in one store, as an imported memory requires. The memory starts with
// one page and may have at most two. The module reads the 'A' written from Lua as 65. Its first
// grow returns the old size, 1, and Lua then sees 2 pages through its own object; the second grow
// would pass the maximum and returns -1.
TEST_F(WasmerTest, ModuleReadsAndGrowsAnImportedMemory) {
  EXPECT_EQ(run(R"(
    local store = wasmer.Store()
    local memory = wasmer.Memory(store, 1, 2)
    memory:write(100, 'A')
    local imports = wasmer.Imports():register('env', 'memory', memory)
    local e = wasmer.Instance(wasmer.Module(store, wasm_bytes('imported_memory')), imports).exports
    return e.load8(100), e.grow(1), memory:size(), e.grow(1)
  )"),
            "65 1 2 -1");
}

// The memory gets a new store here, while instantiate puts the module in a different one, so the
// import is refused although its name and kind fit.
TEST_F(WasmerTest, MemoryOfAnotherStoreIsRefused) {
  EXPECT_THAT(run(R"(
    local memory = wasmer.Memory(wasmer.Store(), 1)
    return instantiate('imported_memory', wasmer.Imports():register('env', 'memory', memory))
  )"),
              HasSubstr("import env.memory: the memory belongs to another store"));
}

}  // namespace
}  // namespace varnok::wasmer
