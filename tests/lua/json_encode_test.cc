// Lua values to JSON text: top-level and nested rules, failures, and inputs
// that must fail cleanly (cycles, extreme nesting).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "varnok/lua/json.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/lua_state.h"

namespace varnok::lua {
namespace {

using varnok::testing::LuaStateTest;

// Expected outcome for a value that is left out at the top level: an OK status around an empty
// optional, as opposed to Fails, which stands for an error status.
struct Absent {};
struct Fails {
  // Has to occur somewhere in the error message, not to equal it.
  std::string message_part;
};
using Expected = std::variant<std::string, Absent, Fails>;

struct EncodeCase {
  const char* name;
  std::string lua;  // expression giving the value
  Expected expected;
  // Rows that leave this out are encoded under the event rules; the NestedMode rows set kNested.
  TopLevel mode = TopLevel::kEvent;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class JsonEncodeTest : public LuaStateTest, public ::testing::WithParamInterface<EncodeCase> {
 protected:
  void SetUp() override {
    LuaStateTest::SetUp();
    set_global_null("NULL");
    static int light_target = 0;
    lua_pushlightuserdata(L, &light_target);
    lua_setglobal(L, "LIGHT");
    // The marked array comes from the decoder: a plain {} in Lua carries no marker and encodes as
    // an object.
    ASSERT_TRUE(json_to_lua(L, "[]").ok());
    lua_setglobal(L, "EMPTY_ARRAY");
  }

  absl::StatusOr<std::optional<std::string>> encode(const std::string& expression, TopLevel mode) {
    absl::StatusOr<int> results = run("return " + expression);
    // An expression that raises an error comes back with the status of `run`, whose code is
    // kInternal, so a Fails row, which wants kInvalidArgument, cannot take it for an encoder
    // failure.
    if (!results.ok()) return results.status();
    const int top = lua_gettop(L);
    auto json = lua_to_json(L, -1, mode);
    EXPECT_EQ(lua_gettop(L), top) << "the encoder must leave the stack as it was";
    lua_pop(L, *results);
    return json;
  }
};

TEST_P(JsonEncodeTest, Encodes) {
  const EncodeCase& c = GetParam();
  absl::StatusOr<std::optional<std::string>> json = encode(c.lua, c.mode);
  if (const auto* text = std::get_if<std::string>(&c.expected)) {
    ASSERT_TRUE(json.ok()) << json.status();
    ASSERT_TRUE(json->has_value());
    EXPECT_EQ(**json, *text);
  } else if (std::holds_alternative<Absent>(c.expected)) {
    ASSERT_TRUE(json.ok()) << json.status();
    // GoogleTest evaluates the streamed part when the check fails, which here means a value is
    // present, so the double dereference is valid. In the branch below, json-> is likewise reached
    // when the status is OK.
    EXPECT_FALSE(json->has_value()) << **json;
  } else {
    ASSERT_FALSE(json.ok()) << (json->has_value() ? **json : "absent");
    EXPECT_EQ(json.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_NE(json.status().message().find(std::get<Fails>(c.expected).message_part),
              std::string::npos)
        << json.status().message();
  }
}

// Functions, threads and userdata are absent here rather than an error, and table arrays are
// refused. Numbers are written without an exponent: -2^63 fits a 64-bit integer and keeps its
// exact digits, while 2^63 does not and gets the shortest digits that read back the same,
// 9223372036854776, filled up with zeros. A string that is not UTF-8 turns into a list of its byte
// values, so 'a\255\0' gives [97,255,0] even at the top level.
INSTANTIATE_TEST_SUITE_P(
    TopLevelValues, JsonEncodeTest,
    ::testing::Values(
        EncodeCase{"nil", "nil", Absent{}}, EncodeCase{"null_sentinel", "NULL", Absent{}},
        EncodeCase{"light_userdata", "LIGHT", Absent{}}, EncodeCase{"function", "print", Absent{}},
        EncodeCase{"thread", "coroutine.create(print)", Absent{}},
        EncodeCase{"userdata", "newproxy()", Absent{}},
        EncodeCase{"true", "true", std::string("true")},
        EncodeCase{"false", "false", std::string("false")},
        EncodeCase{"integral_float", "3.0", std::string("3")},
        EncodeCase{"negative_integer", "-17", std::string("-17")},
        EncodeCase{"half", "0.5", std::string("0.5")},
        EncodeCase{"e21_without_exponent", "1e21", std::string("1000000000000000000000")},
        EncodeCase{"small_without_exponent", "1e-7", std::string("0.0000001")},
        EncodeCase{"lowest_int64", "-2^63", std::string("-9223372036854775808")},
        EncodeCase{"two_pow_63", "2^63", std::string("9223372036854776000")},
        EncodeCase{"nan", "0/0", std::string("NaN")},
        EncodeCase{"inf", "math.huge", std::string("inf")},
        EncodeCase{"minus_inf", "-math.huge", std::string("-inf")},
        EncodeCase{"string", "'hello'", std::string("\"hello\"")},
        EncodeCase{"string_escapes", R"('q"b\\s/n\n\r\t\b\f\1\31\127')",
                   std::string(R"("q\"b\\s/n\n\r\t\b\f\u0001\u001f)"
                               "\x7f\"")},
        EncodeCase{"utf8_kept", "'h\\195\\169 \\240\\159\\152\\128'",
                   std::string("\"h\xC3\xA9 \xF0\x9F\x98\x80\"")},
        EncodeCase{"non_utf8_string_as_bytes", "'a\\255\\0'", std::string("[97,255,0]")},
        EncodeCase{"empty_table", "{}", std::string("{}")},
        EncodeCase{"sequence_refused", "{1, 2}", Fails{"JSON array at the top level"}},
        EncodeCase{"marked_array_refused", "EMPTY_ARRAY", Fails{"JSON array at the top level"}},
        EncodeCase{"object_sorted", "{b = 1, a = 2, c = 3}",
                   std::string(R"({"a":2,"b":1,"c":3})")}),
    testing::CaseName());

// A table with a length above zero becomes an array and its other keys are dropped. The assert on
// #t == 4 guards the row with a hole, since Lua leaves the length of such a table open. Names sort
// by byte: B is 0x42, a is 0x61, and the accented name starts with 0xC3. The length is taken raw,
// so a __len that returns 5 still gives {}. Exponents are allowed here: 2^63 becomes
// 9.223372036854776e18.
INSTANTIATE_TEST_SUITE_P(
    NestedValues, JsonEncodeTest,
    ::testing::Values(
        EncodeCase{"empty_table_is_object", "{a = {}}", std::string(R"({"a":{}})")},
        EncodeCase{"marked_empty_array", "{a = EMPTY_ARRAY}", std::string(R"({"a":[]})")},
        EncodeCase{"holes_are_null",
                   "(function() local t = {1, nil, 3, 4} assert(#t == 4) return {a = t} end)()",
                   std::string(R"({"a":[1,null,3,4]})")},
        EncodeCase{"other_keys_of_arrays_ignored", "{a = {1, 2, x = 5}}",
                   std::string(R"({"a":[1,2]})")},
        EncodeCase{"nested_sorted_by_bytes",
                   "{t = {b = 1, a = 2, c = 3, B = 4, ['\\195\\169'] = 5}}",
                   std::string("{\"t\":{\"B\":4,\"a\":2,\"b\":1,\"c\":3,\"\xC3\xA9\":5}}")},
        EncodeCase{"number_and_boolean_keys", "{t = {[1.5] = 'x', [true] = 'y', [-3] = 'z'}}",
                   std::string(R"({"t":{"-3":"z","1.5":"x","true":"y"}})")},
        EncodeCase{"null_sentinel", "{a = NULL, b = {NULL}}",
                   std::string(R"({"a":null,"b":[null]})")},
        EncodeCase{"numbers",
                   "{a = 3.0, b = 0.5, c = 1e21, d = 1e-7, e = 2^63, f = -2^63, g = 1.5e300}",
                   std::string(R"({"a":3,"b":0.5,"c":1e21,"d":1e-7,"e":9.223372036854776e18,)"
                               R"("f":-9223372036854775808,"g":1.5e300})")},
        EncodeCase{"non_finite_numbers_are_null", "{a = 0/0, b = math.huge, c = -math.huge}",
                   std::string(R"({"a":null,"b":null,"c":null})")},
        EncodeCase{"non_utf8_nested_string", "{a = {'\\255'}}", std::string(R"({"a":[[255]]})")},
        EncodeCase{"booleans_and_strings", "{a = {true, false, 'x'}}",
                   std::string(R"({"a":[true,false,"x"]})")},
        EncodeCase{"shared_table_is_no_cycle",
                   "(function() local s = {1} return {x = s, y = s} end)()",
                   std::string(R"({"x":[1],"y":[1]})")},
        EncodeCase{"metatables_are_ignored",
                   "{a = setmetatable({}, {__index = function() return 1 end, __len = function() "
                   "return 5 end})}",
                   std::string(R"({"a":{}})")}),
    testing::CaseName());

// Inside a table, a function, thread or userdata fails the whole encoding instead of being left
// out. A cycle means meeting a table again inside itself: in the last row a holds b, b holds a
// list and the list holds a. The shared table in the rows above is met twice, but side by side,
// and is written twice.
INSTANTIATE_TEST_SUITE_P(
    Failures, JsonEncodeTest,
    ::testing::Values(
        EncodeCase{"function_inside", "{a = print}", Fails{"cannot encode a Lua function as JSON"}},
        EncodeCase{"function_deep_inside", "{a = {b = {{c = print}}}}",
                   Fails{"cannot encode a Lua function as JSON"}},
        EncodeCase{"thread_inside", "{a = coroutine.create(print)}",
                   Fails{"cannot encode a Lua thread as JSON"}},
        EncodeCase{"userdata_inside", "{a = newproxy()}",
                   Fails{"cannot encode a Lua userdata as JSON"}},
        EncodeCase{"light_userdata_inside", "{a = LIGHT}",
                   Fails{"cannot encode a Lua light userdata as JSON"}},
        EncodeCase{"table_key", "{a = {[{}] = 1}}",
                   Fails{"cannot encode a table key of type table as a JSON member name"}},
        EncodeCase{"function_key", "{[print] = 1}",
                   Fails{"cannot encode a table key of type function as a JSON member name"}},
        EncodeCase{"non_utf8_key", "{['\\255'] = 1}",
                   Fails{"cannot encode a table key that is not valid UTF-8"}},
        EncodeCase{"self_reference", "(function() local t = {} t.me = t return t end)()",
                   Fails{"cannot encode a table that contains itself as JSON"}},
        EncodeCase{"indirect_cycle",
                   "(function() local a, b = {}, {} a.b = b b.list = {a} return a end)()",
                   Fails{"cannot encode a table that contains itself as JSON"}}),
    testing::CaseName());

// The value itself is encoded under the rules for a table's content: nil and NaN become null,
// arrays and exponents are accepted, and a function fails where event mode leaves it absent.
INSTANTIATE_TEST_SUITE_P(
    NestedMode, JsonEncodeTest,
    ::testing::Values(
        EncodeCase{"array_allowed", "{1, 2}", std::string("[1,2]"), TopLevel::kNested},
        EncodeCase{"exponent_allowed", "1e21", std::string("1e21"), TopLevel::kNested},
        EncodeCase{"nan_is_null", "0/0", std::string("null"), TopLevel::kNested},
        EncodeCase{"nil_is_null", "nil", std::string("null"), TopLevel::kNested},
        EncodeCase{"function_fails", "print", Fails{"function"}, TopLevel::kNested}),
    testing::CaseName());

class JsonEncodeLimitsTest : public LuaStateTest {
 protected:
  // A chain of `depth` tables: {a = {a = ... {} }}.
  void push_chain(int depth) {
    lua_pushinteger(L, depth);
    lua_setglobal(L, "DEPTH");
    // The innermost {} is already level 1, so the loop starts at 2: DEPTH 3 wraps twice and gives
    // {a = {a = {}}}.
    absl::StatusOr<int> results = run("local t = {} for i = 2, DEPTH do t = {a = t} end return t");
    // A failure here returns from this helper alone; the calling test goes on.
    ASSERT_TRUE(results.ok()) << results.status();
  }
};

TEST_F(JsonEncodeLimitsTest, EncodesUpToTheDepthLimit) {
  push_chain(kMaxEncodeDepth);
  absl::StatusOr<std::optional<std::string>> json = lua_to_json(L, -1);
  ASSERT_TRUE(json.ok()) << json.status();
  std::string expected;
  // The innermost table is {} without a member, so there is one opening part fewer than there are
  // levels, and likewise one closing brace fewer after the {}: 1000 levels give 999 of both.
  for (int i = 1; i < kMaxEncodeDepth; ++i) expected += "{\"a\":";
  expected += "{}" + std::string(kMaxEncodeDepth - 1, '}');
  EXPECT_EQ(**json, expected);
}

TEST_F(JsonEncodeLimitsTest, DeeperNestingFailsWithoutCrashing) {
  // The first depth is one past the limit, the second far past it; both have to give the same
  // message, so the walk must stop at the limit instead of following the chain down.
  for (int depth : {kMaxEncodeDepth + 1, 200'000}) {
    push_chain(depth);
    absl::StatusOr<std::optional<std::string>> json = lua_to_json(L, -1);
    ASSERT_FALSE(json.ok());
    EXPECT_EQ(std::string(json.status().message()),
              "cannot encode tables nested more than 1000 levels deep as JSON");
    // Drops the chain so that the next round starts from an empty stack.
    lua_settop(L, 0);
  }
}

TEST_F(JsonEncodeLimitsTest, CollapsedNamesKeepOneMember) {
  // The number key 2 and the string key "2" both name the member "2".
  ASSERT_TRUE(run("local t = {['2'] = 'string'} t[2] = 'number' return {t = t}").ok());
  absl::StatusOr<std::optional<std::string>> json = lua_to_json(L, -1);
  ASSERT_TRUE(json.ok()) << json.status();
  // Lua leaves the order of table traversal open, so either value may win, but the member has to
  // appear once.
  EXPECT_TRUE(**json == R"({"t":{"2":"string"}})" || **json == R"({"t":{"2":"number"}})") << **json;
}

}  // namespace
}  // namespace varnok::lua
