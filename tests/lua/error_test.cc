// Error texts, the error object, host functions and protected calls with
// tracebacks.
#include "varnok/lua/error.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "varnok/lua/error_object.h"
#include "varnok/lua/host_function.h"
#include "varnok/lua/protected_call.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/lua_state.h"

namespace varnok::lua {
namespace {

using LuaFixture = varnok::testing::LuaStateTest;

struct TextCase {
  const char* name;
  Error error;
  Error::Kind kind;
  const char* text;
};

// GoogleTest finds this through argument-dependent lookup; without it a failing row would be
// printed as a dump of its bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// The leading :: is needed: inside namespace varnok a plain `testing` finds varnok::testing, which
// is where CaseName below comes from.
class ErrorTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorTextTest, RendersItsKind) {
  EXPECT_EQ(GetParam().error.kind(), GetParam().kind);
  EXPECT_EQ(GetParam().error.text(), GetParam().text);
}

// The two wrapping kinds put a prefix before the full text of the conversion error they hold,
// while kind() reports the outer kind: row bad_argument reads "bad argument #3 to ..." and then
// "error converting Lua nil to string". The parentheses appear when conversion() gets a third
// argument.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ErrorTextTest,
    ::testing::Values(
        TextCase{"runtime", Error::runtime("Expected a service instance table"),
                 Error::Kind::kRuntime, "runtime error: Expected a service instance table"},
        TextCase{"safety", Error::safety("package.loadlib is disabled in safe mode"),
                 Error::Kind::kSafety, "safety error: package.loadlib is disabled in safe mode"},
        TextCase{"conversion", Error::conversion("nil", "table"), Error::Kind::kConversion,
                 "error converting Lua nil to table"},
        TextCase{"conversion_with_message",
                 Error::conversion("boolean", "string", "expected string or number"),
                 Error::Kind::kConversion,
                 "error converting Lua boolean to string (expected string or number)"},
        TextCase{
            "bad_argument",
            Error::bad_argument(3, "Context.generateFileFromContents",
                                Error::conversion("nil", "string", "expected string or number")),
            Error::Kind::kBadArgument,
            "bad argument #3 to `Context.generateFileFromContents`: error converting Lua "
            "nil to string (expected string or number)"},
        TextCase{"bad_self",
                 Error::bad_self("Context.generateFileFromContents",
                                 Error::conversion("string", "Context")),
                 Error::Kind::kBadSelf,
                 "bad self argument to `Context.generateFileFromContents`: error converting Lua "
                 "string to Context"},
        TextCase{"message", Error::message("GPIO open: No such file or directory"),
                 Error::Kind::kMessage, "GPIO open: No such file or directory"},
        TextCase{"stop", Error::stop(), Error::Kind::kStop,
                 "the call was stopped: its caller is gone"},
        TextCase{"unknown_field", Error::unknown_field("created_at"), Error::Kind::kUnknownField,
                 "attempt to get an unknown field 'created_at'"},
        TextCase{"read_only_field", Error::read_only_field("id", "FileInfo"),
                 Error::Kind::kReadOnlyField, "attempt to set field 'id' of read-only FileInfo"},
        TextCase{"lua", Error::lua("x.lua:1: boom"), Error::Kind::kLua, "x.lua:1: boom"}),
    testing::CaseName());

// ---- Host functions ---------------------------------------------------------------

HostResult fail_with_runtime_error(Args&) {
  return Error::runtime("Expected a service instance table");
}

// Joins its arguments as text. The first one that cannot be converted ends the loop and its error
// becomes the result, so echo('a', nil, 'c') names position 2 and pushes nothing. With no
// arguments it pushes an empty string.
HostResult echo_strings(Args& args) {
  lua_State* L = args.state();
  const int count = args.count();
  std::string joined;
  for (int position = 1; position <= count; ++position) {
    Result<std::string> text = args.string(position);
    if (!text.ok()) return std::move(text).error();
    joined += text.value();
  }
  lua_pushlstring(L, joined.data(), joined.size());
  return 1;
}

// Reads position 2 without asking for the count: a missing argument is reported as nil, which the
// row `missing` below relies on.
HostResult second_string(Args& args) {
  Result<std::string> text = args.string(2);
  if (!text.ok()) return std::move(text).error();
  lua_pushlstring(args.state(), text.value().data(), text.value().size());
  return 1;
}

HostResult throw_cpp_exception(Args&) { throw std::runtime_error("allocation failed"); }

// Shared by the whole test process, not tied to a Lua state, so a test that reads it has to reset
// it first.
int destroyed_before_raise = 0;
struct CountsDestruction {
  ~CountsDestruction() { ++destroyed_before_raise; }
};

// Both locals have to be destroyed when this returns. Raising a Lua error from here could jump
// over their destructors, which is why the failure is returned as a value. The text takes the
// buffer's size while it still exists: "failed with 1000 bytes".
HostResult fail_holding_an_object(Args&) {
  CountsDestruction guard;
  std::string buffer(1000, 'x');  // owns heap memory that must not leak
  return Error::runtime("failed with " + std::to_string(buffer.size()) + " bytes");
}

HostResult report_destructions(Args& args) {
  lua_pushinteger(args.state(), destroyed_before_raise);
  return 1;
}

constexpr HostFunction kFail{"fail", &fail_with_runtime_error};
constexpr HostFunction kEcho{"echo", &echo_strings};
constexpr HostFunction kSecond{"second", &second_string};
constexpr HostFunction kThrow{"throws", &throw_cpp_exception};
constexpr HostFunction kHolding{"holding", &fail_holding_an_object};
constexpr HostFunction kDestructions{"destructions", &report_destructions};

class HostFunctionTest : public LuaFixture {
 protected:
  // The base goes first because the loop works on L. push_function leaves one value on top and
  // lua_setglobal pops it, so the stack ends level.
  void SetUp() override {
    LuaFixture::SetUp();
    for (const HostFunction* function :
         {&kFail, &kEcho, &kSecond, &kThrow, &kHolding, &kDestructions}) {
      push_function(L, *function);
      lua_setglobal(L, function->name);
    }
  }
};

TEST_F(HostFunctionTest, ErrorTextCarriesTracebackFromTheHostFunction) {
  // `fail()` and `call_it()` are plain statements, not `return fail()`: a tail call would drop the
  // caller's frame and its line from the expected traceback.
  absl::StatusOr<int> results = run("local function call_it()\n  fail()\nend\ncall_it()\n");
  ASSERT_FALSE(results.ok());
  EXPECT_EQ(results.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(results.status().message(),
            "runtime error: Expected a service instance table\n"
            "stack traceback:\n"
            "\t[C]: in function 'fail'\n"
            "\t[string \"test\"]:2: in function 'call_it'\n"
            "\t[string \"test\"]:4: in main chunk");
}

TEST_F(HostFunctionTest, ErrorValueIsAnObjectWithHiddenMetatable) {
  EXPECT_EQ(eval("local ok, e = pcall(fail) return type(e)"), "userdata");
  // The false comes from a `__metatable` field, which Lua's getmetatable returns in place of the
  // real metatable, so a script cannot reach the metatable this way.
  EXPECT_EQ(eval("local ok, e = pcall(fail) return getmetatable(e)"), "false");
  const std::string text = eval("local ok, e = pcall(fail) return tostring(e)");
  EXPECT_EQ(text.rfind("runtime error: Expected a service instance table\nstack traceback:\n", 0),
            0u)
      << text;
  // Rethrown by the script, the object keeps its text: one traceback only.
  absl::StatusOr<int> results = run("local ok, e = pcall(fail) error(e)");
  ASSERT_FALSE(results.ok());
  const std::string message(results.status().message());
  EXPECT_EQ(message, text);
}

struct StringArgCase {
  const char* name;
  const char* call;
  const char* result;
};

void PrintTo(const StringArgCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second
// ::testing::Test base beside the one from HostFunctionTest.
class StringArgumentTest : public HostFunctionTest,
                           public ::testing::WithParamInterface<StringArgCase> {};

TEST_P(StringArgumentTest, ConvertsOrNamesTheArgument) {
  const std::string text = eval(std::string("return ") + GetParam().call);
  // A failed call comes back from eval as its error text. The traceback is cut off so that a row
  // gives just the message; a converted string has none to cut.
  EXPECT_EQ(varnok::testing::up_to_traceback(text), GetParam().result);
}

// Bytes 195 and 169 are C3 A9, one valid UTF-8 character, and pass; byte 255 cannot occur in UTF-8
// and is refused, after 'ok' at position 1 was accepted. Numbers take the form Lua's tostring
// gives, so 1e21 becomes 1e+21.
INSTANTIATE_TEST_SUITE_P(
    Arguments, StringArgumentTest,
    ::testing::Values(
        StringArgCase{"utf8_string", "echo('h\\195\\169')", "h\xC3\xA9"},
        StringArgCase{"integer", "echo(42)", "42"}, StringArgCase{"fraction", "echo(1.5)", "1.5"},
        StringArgCase{"number_in_tostring_form", "echo(1e21)", "1e+21"},
        StringArgCase{"several", "echo('a', 2, 'c')", "a2c"},
        StringArgCase{"missing", "second('a')",
                      "bad argument #2 to `second`: error converting Lua nil to string "
                      "(expected string or number)"},
        StringArgCase{"nil", "echo('a', nil, 'c')",
                      "bad argument #2 to `echo`: error converting Lua nil to string "
                      "(expected string or number)"},
        StringArgCase{"boolean", "echo(true)",
                      "bad argument #1 to `echo`: error converting Lua boolean to string "
                      "(expected string or number)"},
        StringArgCase{"table", "echo({})",
                      "bad argument #1 to `echo`: error converting Lua table to string "
                      "(expected string or number)"},
        StringArgCase{"not_utf8", "echo('ok', '\\255')",
                      "bad argument #2 to `echo`: error converting Lua string to string "
                      "(invalid UTF-8)"}),
    testing::CaseName());

TEST_F(HostFunctionTest, CppExceptionsBecomeRuntimeErrors) {
  // Going through a local avoids a tail call, which would lose the name `throws` that the
  // traceback takes from the calling code.
  const std::string text = eval("local v = throws() return v");
  EXPECT_EQ(
      text.rfind("runtime error: allocation failed\nstack traceback:\n\t[C]: in function 'throws'",
                 0),
      0u)
      << text;
}

TEST_F(HostFunctionTest, CppObjectsAreGoneBeforeTheErrorIsRaised) {
  destroyed_before_raise = 0;
  // When destructions() runs, pcall has returned, so the 1 means the guard was destroyed once,
  // before the script went on with the error. 37 characters are exactly "runtime error: failed
  // with 1000 bytes": 15 for the prefix and 22 for the message.
  EXPECT_EQ(eval("local ok, e = pcall(holding) "
                 "return tostring(ok) .. ' ' .. destructions() .. ' ' .. tostring(e):sub(1, 37)"),
            "false 1 runtime error: failed with 1000 bytes");
}

// ---- Protected calls -----------------------------------------------------------------

struct PcallCase {
  const char* name;
  const char* code;
  const char* text_before_traceback;
};

void PrintTo(const PcallCase& c, std::ostream* os) { *os << c.name; }

class PcallTest : public LuaFixture, public ::testing::WithParamInterface<PcallCase> {};

TEST_P(PcallTest, TurnsTheErrorValueIntoTextWithTraceback) {
  absl::StatusOr<int> results = run(GetParam().code);
  ASSERT_FALSE(results.ok());
  const std::string message(results.status().message());
  EXPECT_EQ(message.rfind(GetParam().text_before_traceback, 0), 0u) << message;
  EXPECT_NE(message.find("\nstack traceback:\n\t"), std::string::npos) << message;
  // First and last occurrence coincide, so there is one traceback. The check above is needed with
  // it: with no traceback both searches give npos and would compare equal.
  EXPECT_EQ(message.find("stack traceback:"), message.rfind("stack traceback:")) << message;
}

// error() puts the position before strings and numbers unless its level is 0, so error(42) gives
// [string "test"]:1: 42 and error(42, 0) gives 42. Where __tostring fails or returns a non-string,
// the default form is used; its address varies, so those rows stop at "table: 0x". An expected
// text ending in a newline is complete up to the traceback.
INSTANTIATE_TEST_SUITE_P(
    ErrorValues, PcallTest,
    ::testing::Values(
        PcallCase{"string_with_position", "local x = 1\nerror('boom')",
                  "[string \"test\"]:2: boom"},
        PcallCase{"string_without_position", "error('plain', 0)", "plain\n"},
        PcallCase{"runtime_fault", "local t = nil\nreturn t.x",
                  "[string \"test\"]:2: attempt to index local 't' (a nil value)"},
        PcallCase{"number_gets_position", "error(42)", "[string \"test\"]:1: 42"},
        PcallCase{"number_without_position", "error(42, 0)", "42\n"},
        PcallCase{"nil", "error(nil)", "nil\n"}, PcallCase{"boolean", "error(false)", "false\n"},
        PcallCase{"table_with_tostring",
                  "error(setmetatable({}, {__tostring = function() return 'custom' end}))",
                  "custom\n"},
        PcallCase{"tostring_failing_falls_back",
                  "error(setmetatable({}, {__tostring = function() error('no') end}))",
                  "table: 0x"},
        PcallCase{"tostring_not_a_string_falls_back",
                  "error(setmetatable({}, {__tostring = function() return {} end}))", "table: 0x"}),
    testing::CaseName());

TEST_F(LuaFixture, PcallWithTracebackReturnsResultsAndKeepsTheStack) {
  lua_pushinteger(L, 7);  // below the call: must survive
  ASSERT_EQ(luaL_loadstring(L, "return 1, 2, 3"), 0);
  absl::StatusOr<int> results = pcall_with_traceback(L, 0, LUA_MULTRET);
  ASSERT_TRUE(results.ok());
  EXPECT_EQ(*results, 3);
  // The 7 from before plus three results: the function is gone and no message handler stays
  // behind.
  EXPECT_EQ(lua_gettop(L), 4);
  EXPECT_EQ(lua_tointeger(L, 1), 7);
  EXPECT_EQ(lua_tointeger(L, 4), 3);
  lua_settop(L, 1);

  ASSERT_EQ(luaL_loadstring(L, "local a, b = ... return a + b"), 0);
  lua_pushinteger(L, 2);
  lua_pushinteger(L, 5);
  results = pcall_with_traceback(L, 2, 1);
  ASSERT_TRUE(results.ok());
  EXPECT_EQ(lua_tointeger(L, -1), 7);
  lua_settop(L, 1);

  ASSERT_EQ(luaL_loadstring(L, "error('x')"), 0);
  // A failed call takes the function off the stack and leaves no error value there; the text
  // travels in the status alone.
  EXPECT_FALSE(pcall_with_traceback(L, 0, 0).ok());
  EXPECT_EQ(lua_gettop(L), 1);
}

}  // namespace
}  // namespace varnok::lua
