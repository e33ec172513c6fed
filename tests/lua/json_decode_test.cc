// JSON text to Lua values: the conversion rules, the depth limit and the
// parser's error texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "varnok/lua/json.h"
#include "varnok/lua/state.h"
#include "varnok/lua/stop.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/lua_state.h"

namespace varnok::lua {
namespace {

using varnok::testing::LuaStateTest;

// Rests on the base fixture's L, eval and set_global_null. A decode and its check both run in the
// one state L, and the decoded value travels between them as a Lua global.
class JsonDecodeTest : public LuaStateTest {
 protected:
  // Decodes `json` into the global `v` and evaluates the Lua expression `check`.
  std::string decode_and_check(const std::string& json, const std::string& check) {
    // On success the decoded value is on top of the stack. On failure the status message is
    // returned in place of the check's result, so a comparison with "true" fails and prints the
    // parser's own text.
    absl::Status status = json_to_lua(L, json);
    if (!status.ok()) return std::string(status.message());
    // Pops the value into the global, so the check runs with nothing of the decode left on the
    // stack.
    lua_setglobal(L, "v");
    // Must precede eval: checks compare with NULL, and an undefined global would read as nil,
    // which is not the null sentinel.
    set_global_null("NULL");
    return eval("return " + check);
  }
};

// One row: a text and a condition on its decoded value. The condition is spliced after "return ",
// so it has to be a single Lua expression.
struct DecodeCase {
  const char* name;
  std::string json;
  std::string check;  // Lua expression that must be true for `v`
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of a dump
// of the object's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Both TEST_P bodies below run for each row, so a row added to the list is checked on the short
// and on the long path.
class JsonDecodeRowTest : public JsonDecodeTest,
                          public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(JsonDecodeRowTest, Converts) {
  EXPECT_EQ(decode_and_check(GetParam().json, GetParam().check), "true");
}

// From 1 MiB on a text is built straight into Lua, without a document: the same values.
constexpr size_t kLongText = size_t{1} << 20;

TEST_P(JsonDecodeRowTest, ConvertsALongTextTheSame) {
  // Leading whitespace is legal JSON, so 1,048,576 spaces push even a two-byte row such as {} past
  // the threshold without changing its value.
  EXPECT_EQ(decode_and_check(std::string(kLongText, ' ') + GetParam().json, GetParam().check),
            "true");
}

// The metatable tells arrays from objects: getmetatable gives false for an array and nil for an
// object, so [] and {} stay distinct though both are empty tables. Lua returns false there when
// the metatable's __metatable field is false. In the number rows, 9007199254740993 is 2^53 + 1,
// halfway between two doubles, and the tie goes to the even one, ...992. Because -0 == 0 holds in
// Lua, the sign of a zero is read from 1 / v, which is -math.huge for negative zero.
INSTANTIATE_TEST_SUITE_P(
    Rows, JsonDecodeRowTest,
    ::testing::Values(
        DecodeCase{"object", R"({"a":1,"b":"x","c":{"d":[]}})",
                   "type(v) == 'table' and v.a == 1 and v.b == 'x' and type(v.c) == 'table' "
                   "and getmetatable(v) == nil and getmetatable(v.c) == nil"},
        DecodeCase{"empty_object", "{}", "next(v) == nil and getmetatable(v) == nil"},
        DecodeCase{"duplicate_names_last_wins", R"({"a":1,"b":2,"a":3})", "v.a == 3 and v.b == 2"},
        DecodeCase{"array_with_null", "[1,null,3]",
                   "#v == 3 and v[1] == 1 and v[2] == NULL and v[3] == 3 and "
                   "getmetatable(v) == false"},
        DecodeCase{"empty_array", "[]", "next(v) == nil and getmetatable(v) == false"},
        DecodeCase{"nested_arrays", "[[1],[[]]]",
                   "getmetatable(v[1]) == false and getmetatable(v[2][1]) == false and "
                   "v[1][1] == 1"},
        DecodeCase{"array_of_objects", R"([{"a":null}])",
                   "v[1].a == NULL and getmetatable(v[1]) == nil"},
        DecodeCase{"string_utf8", "\"h\xC3\xA9llo \xF0\x9F\x98\x80\"",
                   "v == 'h\\195\\169llo \\240\\159\\152\\128'"},
        DecodeCase{"string_escapes", R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")",
                   "v == '\"\\\\/\\b\\f\\n\\r\\t\\195\\169\\240\\159\\152\\128'"},
        DecodeCase{"string_with_nul", R"("a\u0000b")", "v == 'a\\0b' and #v == 3"},
        DecodeCase{"integer", "42", "v == 42"},
        DecodeCase{"negative_fraction", "-12.5e-1", "v == -1.25"},
        DecodeCase{"integer_beyond_2_53_rounds", "9007199254740993", "v == 9007199254740992"},
        DecodeCase{"correctly_rounded", "0.1", "v == 0.1"},
        DecodeCase{"large_integer_literal", "123456789012345678901234567890",
                   "v == 1.2345678901234568e29"},
        DecodeCase{"negative_zero", "-0", "v == 0 and 1 / v == -math.huge"},
        DecodeCase{"underflow_to_zero", "1e-400", "v == 0"},
        DecodeCase{"long_fraction_underflows", "-0." + std::string(400, '0') + "1e-5",
                   "v == 0 and 1 / v == -math.huge"},
        DecodeCase{"true", "true", "v == true"}, DecodeCase{"false", "false", "v == false"},
        DecodeCase{"null_is_sentinel", "null", "v == NULL and v ~= nil and type(v) == 'userdata'"},
        DecodeCase{"surrounding_whitespace", " \t\r\n{\"a\" : [ 1 ] }\n ", "v.a[1] == 1"}),
    testing::CaseName());

// Covers the marker's identity from the C API: the outer array and both inner ones carry it, and
// the metatable found on an array is the very object push_array_marker pushes.
TEST_F(JsonDecodeTest, ArraysShareTheStatesOneMarker) {
  ASSERT_TRUE(json_to_lua(L, "[[],[]]").ok());
  lua_rawgeti(L, -1, 1);
  // The first inner array now lies on top, so the outer one has moved from -1 to -2.
  lua_rawgeti(L, -2, 2);
  // From the top down: the second inner array, the first inner array, the outer array.
  EXPECT_TRUE(has_array_marker(L, -1));
  EXPECT_TRUE(has_array_marker(L, -2));
  EXPECT_TRUE(has_array_marker(L, -3));
  // The C function ignores __metatable and pushes the real metatable, unlike getmetatable in a
  // script, which would give false here.
  ASSERT_TRUE(lua_getmetatable(L, -1));
  push_array_marker(L);
  EXPECT_TRUE(lua_rawequal(L, -1, -2));
}

// A depth of 2 gives [[]]: the innermost array is empty, and a depth of n takes n opening brackets
// in a row.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A depth of 2 gives {"a":{"a":1}}. Each level opens with five characters, which is what the
// expected error column for objects is computed from.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// Pins the accepted side of the limit, for objects through parse_json and for arrays through
// json_to_lua.
TEST_F(JsonDecodeTest, NestingUpTo127LevelsIsAccepted) {
  EXPECT_TRUE(parse_json(nested_objects(127)).ok());
  // The loop steps into v[1] until it meets nil. The innermost array is empty but is itself
  // counted, so 127 pairs of brackets give a depth of 127.
  EXPECT_EQ(decode_and_check(nested_arrays(127), R"((function()
      local depth = 0
      while v ~= nil do depth = depth + 1; v = v[1] end
      return depth
    end)() == 127)"),
            "true");
}

// The error points at the bracket that opens level 128. For arrays that is character 128; for
// objects 127 levels of five characters come before it, so it is 127 * 5 + 1 = 636.
TEST_F(JsonDecodeTest, NestingOf128LevelsIsRejected) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {nested_arrays(128),
       "arrays and objects nested more than 127 levels deep at line 1 column 128"},
      {nested_objects(128),
       "arrays and objects nested more than 127 levels deep at line 1 column 636"},
  };
  for (const auto& c : cases) {
    absl::StatusOr<JsonDocument> document = parse_json(c.text);
    ASSERT_FALSE(document.ok());
    EXPECT_EQ(document.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(std::string(document.status().message()), c.message);
  }
  // Far deeper input fails the same way instead of exhausting any stack.
  EXPECT_FALSE(parse_json(nested_arrays(1'000'000)).ok());
}

// The text is a std::string because one row holds a NUL byte, which a plain C string would end at.
// The message is the whole status text, position included.
struct ErrorCase {
  const char* name;
  std::string json;
  std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class JsonErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Covers parse_json, the path that builds a document. The message is compared in full, so a change
// of wording or of position shows up here.
TEST_P(JsonErrorTest, ReportsFaultAndPosition) {
  absl::StatusOr<JsonDocument> document = parse_json(GetParam().json);
  ASSERT_FALSE(document.ok());
  EXPECT_EQ(document.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(std::string(document.status().message()), GetParam().message);
}

// The same faults after a megabyte of empty lines, which a script's decode checks without a
// document: the same texts, kLongText lines further down.
TEST_P(JsonErrorTest, ALongTextReportsTheSame) {
  // This suite does not derive from the Lua fixture, so the test makes a state of its own.
  absl::StatusOr<State> state = make_call_state();
  ASSERT_TRUE(state.ok()) << state.status();
  const absl::Status status =
      json_to_lua(state->get(), std::string(kLongText, '\n') + GetParam().json);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  std::string expected = GetParam().message;
  // Nine is the length of " at line ", so this is the index of the number's first digit; the next
  // space ends the number. The last occurrence is taken because the position closes the message.
  const size_t line = expected.rfind(" at line ") + 9;
  const size_t end = expected.find(' ', line);
  expected.replace(line, end - line,
                   std::to_string(std::stoul(expected.substr(line, end - line)) + kLongText));
  EXPECT_EQ(std::string(status.message()), expected);
  EXPECT_EQ(lua_gettop(state->get()), 0) << "a failed decode left values on the stack";
}

// Lines and columns start at 1, and columns count characters, not bytes: in {"é": x} the x is
// character 7 but byte 8. Input that ends too early is reported one past its last character, so
// "abc without its closing quote gives column 5. A number out of range is reported at its first
// character, the minus sign included: column 5 in "[0, -1000...".
INSTANTIATE_TEST_SUITE_P(
    Faults, JsonErrorTest,
    ::testing::Values(
        ErrorCase{"empty", "", "expected a value at line 1 column 1"},
        ErrorCase{"only_whitespace", "  \n ", "expected a value at line 2 column 2"},
        ErrorCase{"trailing_garbage", "{} x",
                  "unexpected characters after the document at line 1 column 4"},
        ErrorCase{"second_document", "1 2",
                  "unexpected characters after the document at line 1 column 3"},
        ErrorCase{"trailing_nul", std::string("{}\0", 3),
                  "unexpected characters after the document at line 1 column 3"},
        ErrorCase{"bad_value_on_third_line", "[1,\n 2,\n x]",
                  "expected a value at line 3 column 2"},
        ErrorCase{"column_counts_characters", "{\"\xC3\xA9\": x}",
                  "expected a value at line 1 column 7"},
        ErrorCase{"missing_colon", R"({"a" 1})",
                  "expected ':' after a member name at line 1 column 6"},
        ErrorCase{"unquoted_name", "{a:1}",
                  "expected a member name in double quotes at line 1 column 2"},
        ErrorCase{"trailing_comma", "[1,]", "expected a value at line 1 column 4"},
        ErrorCase{"unclosed_array", "[1,2",
                  "expected ',' or ']' after an array element at line 1 column 5"},
        ErrorCase{"unclosed_object", R"({"a":1)",
                  "expected ',' or '}' after an object member at line 1 column 7"},
        ErrorCase{"unterminated_string", "\"abc", "unterminated string at line 1 column 5"},
        ErrorCase{"control_character", "\"a\x01\"",
                  "unescaped control character in a string at line 1 column 3"},
        ErrorCase{"invalid_utf8", "\"\xFF\"", "invalid UTF-8 in a string at line 1 column 2"},
        ErrorCase{"bad_escape", R"("\x")", "invalid escape in a string at line 1 column 2"},
        ErrorCase{"lone_high_surrogate", R"("\ud800")",
                  "invalid UTF-16 surrogate in a string at line 1 column 2"},
        ErrorCase{"lone_low_surrogate", R"("\udc00")",
                  "invalid UTF-16 surrogate in a string at line 1 column 9"},
        ErrorCase{"number_too_big", "1e400", "number out of range at line 1 column 1"},
        ErrorCase{"long_integer_too_big", "[0, -1" + std::string(400, '0') + "]",
                  "number out of range at line 1 column 5"},
        ErrorCase{"missing_fraction", "1.",
                  "expected a digit after the decimal point at line 1 column 3"},
        ErrorCase{"missing_exponent", "1e", "expected a digit in the exponent at line 1 column 3"},
        ErrorCase{"nan_literal", "NaN", "expected a value at line 1 column 1"},
        ErrorCase{"byte_order_mark", "\xEF\xBB\xBF{}", "expected a value at line 1 column 1"},
        ErrorCase{"comment", "{} // no",
                  "unexpected characters after the document at line 1 column 4"}),
    testing::CaseName());

// A stop asked from another thread, as the service asks it (again every millisecond until the
// decode returns), ends a long decode in whichever step it is: checking the text, making the
// table, or filling it. The state serves the next decode.
TEST(JsonDecodeStopTest, AStopFromAnotherThreadEndsALongDecode) {
  // Twenty million "1," pairs and a final 1 make about 40 MB of text, far above kLongText, so the
  // decode takes the path without a document.
  const std::string text = "[" + [] {
    std::string items;
    for (int i = 0; i < 20'000'000; ++i) items += "1,";
    return items;
  }() + "1]";
  // With a delay of 0 the stop may be set before the decode has begun; that too has to end in
  // kCancelled.
  for (const int delay_ms : {0, 100, 300, 600}) {
    SCOPED_TRACE(delay_ms);
    absl::StatusOr<State> state = make_call_state();
    ASSERT_TRUE(state.ok()) << state.status();
    lua_State* L = state->get();
    // Written by this thread and read by the stopper, hence atomic.
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      while (!returned) {
        request_stop(L);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const absl::Status decoded = json_to_lua(L, text);
    // The stopper loops until it sees this flag, so it has to be set before join, or join would
    // wait forever. No ASSERT may stand between starting the thread and joining it: its early
    // return would destroy a joinable std::thread, which terminates the process.
    returned = true;
    stopper.join();
    EXPECT_EQ(decoded.code(), absl::StatusCode::kCancelled) << decoded;
    EXPECT_EQ(lua_gettop(L), 0);
    // Comes after the join, since a request still under way could set the stop again and cancel
    // the next decode.
    clear_stop(L);
    ASSERT_TRUE(json_to_lua(L, "[1,2]").ok());
  }
}

// With duplicate names the last member wins in Lua. Had only the first "data" been replaced, the
// lookup would find the array [2], for which lua_tostring gives a null pointer.
TEST(JsonDocumentTest, SetStringMemberReplacesEveryMemberOfThatName) {
  absl::StatusOr<JsonDocument> document = parse_json(R"({"data":1,"x":true,"data":[2]})");
  ASSERT_TRUE(document.ok());
  ASSERT_TRUE(document->set_string_member("data", "AQI").ok());
  State state = std::move(make_call_state()).value();
  ASSERT_TRUE(push_json(state.get(), *document).ok());
  lua_getfield(state.get(), -1, "data");
  EXPECT_STREQ(lua_tostring(state.get(), -1), "AQI");
  // Brings the table back to -1 for the next lookup.
  lua_pop(state.get(), 1);
  lua_getfield(state.get(), -1, "x");
  EXPECT_TRUE(lua_toboolean(state.get(), -1));
}

// A null document is the one non-object kind here that takes a member, and it changes kind in
// doing so.
TEST(JsonDocumentTest, NullBecomesAnObjectWithTheMember) {
  absl::StatusOr<JsonDocument> document = parse_json("null");
  ASSERT_TRUE(document.ok());
  EXPECT_EQ(document->kind(), JsonDocument::Kind::kNull);
  ASSERT_TRUE(document->set_string_member("data", "").ok());
  EXPECT_EQ(document->kind(), JsonDocument::Kind::kObject);
}

// Arrays, strings, numbers and booleans answer with a status and are not converted to objects.
TEST(JsonDocumentTest, OtherKindsRefuseMembers) {
  for (const char* text : {"[]", "\"s\"", "1", "true"}) {
    absl::StatusOr<JsonDocument> document = parse_json(text);
    ASSERT_TRUE(document.ok());
    EXPECT_EQ(document->set_string_member("data", "x").code(),
              absl::StatusCode::kFailedPrecondition)
        << text;
  }
}

TEST(JsonDocumentTest, DefaultIsAnEmptyObject) {
  JsonDocument document;
  EXPECT_EQ(document.kind(), JsonDocument::Kind::kObject);
  State state = std::move(make_call_state()).value();
  ASSERT_TRUE(push_json(state.get(), document).ok());
  ASSERT_TRUE(lua_istable(state.get(), -1));
  EXPECT_FALSE(has_array_marker(state.get(), -1));
  // A nil key starts a traversal; lua_next returns 0 at once when the table has no entries.
  lua_pushnil(state.get());
  EXPECT_EQ(lua_next(state.get(), -2), 0);
}

}  // namespace
}  // namespace varnok::lua
