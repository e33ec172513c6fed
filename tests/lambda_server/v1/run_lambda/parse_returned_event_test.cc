// parse_returned_event on a lambda's state: "data" taken out as event_data,
// the rest encoded as event_json, each failure with its status and record.
#include "lambda_server/v1/run_lambda/parse_returned_event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "varnok/lua/coroutine.h"
#include "varnok/lua/protected_call.h"
#include "varnok/lua_preload/lua_preload.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/lua_state.h"

namespace varnok::testing {

namespace {

using lambda_server::v1::parse_returned_event;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// The record names extract_event_data(), not the function called here. It is expected first in
// each checked log, before a success or a failure is reported.
const std::string kTraced = pipeline_line(log::Level::kTrace, "extract_event_data()");

// The debug record of a successful decoding.
std::string summary(const std::string& shown, size_t data_length) {
  // `shown` goes in as it is, so the caller supplies the quotes and escapes. The length is 0 both
  // for absent and for empty data; only the response tells the two apart.
  return pipeline_line(log::Level::kDebug, "Lambda response is event: " + shown +
                                               ", len(event_data): " + std::to_string(data_length));
}

// Runs a Lua snippet as a lambda would be run and hands its result to parse_returned_event. The
// preloaded modules are needed because several snippets call require('json').
class ReturnedEventFixture : public varnok::testing::LuaStateTest {
 protected:
  void SetUp() override {
    // The base class sets up first, before anything here uses L.
    LuaStateTest::SetUp();
    absl::Status preloaded = lua_preload::preload(L);
    // A fatal failure in SetUp makes gtest skip the test body, so no snippet runs on a state
    // without its modules.
    ASSERT_TRUE(preloaded.ok()) << preloaded;
  }

  // Runs `code` and decodes its first result (nil when it returns nothing),
  // leaving the stack as it found it.
  absl::StatusOr<wire::lambda_v1::RunLambdaResponse> decode(const std::string& code) {
    // The height to return to; the snippet's single result will sit at top + 1.
    const int top = lua_gettop(L);
    // The chunk name "test" shows up in Lua's error texts as [string "test"], which the
    // data_lookup_raises row expects at the start of its message.
    if (luaL_loadbuffer(L, code.data(), code.size(), "test") != 0) {
      // Marks the test as failed whatever status the row expects. It is the non-fatal form because
      // gtest's fatal macros cannot be used in a function that returns a value.
      ADD_FAILURE() << lua_tostring(L, -1);
      lua_settop(L, top);
      return absl::UnknownError("test code does not compile");
    }
    // No arguments and exactly one result: Lua fills in nil for a bare "return", so there is a
    // value at -1 in either case.
    absl::StatusOr<int> results = lua::pcall_with_traceback(L, 0, 1);
    if (!results.ok()) {
      ADD_FAILURE() << results.status();
      return absl::UnknownError("test code fails");
    }
    absl::StatusOr<wire::lambda_v1::RunLambdaResponse> response = parse_returned_event(L, -1);
    // Checked before the status is looked at, so parse_returned_event has to leave the stack
    // height unchanged when it fails too.
    EXPECT_EQ(lua_gettop(L), top + 1) << "the stack changed";
    // Drops the snippet's result, which the callee left in place.
    lua_settop(L, top);
    return response;
  }

  // Constructed before SetUp runs, so a captured record from preloading or from the snippet itself
  // would also appear among the lines and break the exact comparisons.
  LogCapture log_;
};

// An unset event_json means the value has no text at all, which differs from "{}". An unset
// event_data likewise differs from an empty string.
struct DecodedCase {
  std::string name;
  std::string code;
  std::optional<std::string> event_json;
  std::optional<std::string> event_data;
  // The event text as the debug record shows it.
  std::string shown;
};

class DecodedTest : public ReturnedEventFixture,
                    public ::testing::WithParamInterface<DecodedCase> {};

TEST_P(DecodedTest, GivesTheResponse) {
  const DecodedCase& c = GetParam();
  absl::StatusOr<wire::lambda_v1::RunLambdaResponse> response = decode(c.code);
  // Fatal, because the checks below read through the response.
  ASSERT_TRUE(response.ok()) << response.status();
  // Compares the optionals themselves, so an unset field does not pass for an empty string.
  EXPECT_EQ(response->event_json, c.event_json);
  EXPECT_EQ(response->event_data, c.event_data);
  EXPECT_EQ(response->stderr_text, std::nullopt);
  // Exactly two records, in this order. Absent data counts as length 0 here, matching what the
  // debug record is expected to say.
  EXPECT_THAT(log_.lines(),
              ElementsAre(kTraced, summary(c.shown, c.event_data.value_or("").size())));
}

// A result without text appears in the record as a bare None, while a text appears in double
// quotes.
DecodedCase no_text(std::string name, std::string code) {
  return {std::move(name), std::move(code), std::nullopt, std::nullopt, "None"};
}

// `json` is the text in the response and `shown` the same text quoted and escaped for the record.
// For the Lua string hello, `json` is "hello" with its quotes, 7 bytes, and `shown` escapes those
// quotes and adds an outer pair. Both are spelled out in the row, so the escaping is tested too.
DecodedCase text(std::string name, std::string code, std::string json, std::string shown) {
  return {std::move(name), std::move(code), std::move(json), std::nullopt, std::move(shown)};
}

// For tables that hold nothing but "data". Once it is taken out an empty table remains, which
// encodes as "{}" and not as "[]" or as no text. The data is compared as raw bytes, without
// base64.
DecodedCase with_data(std::string name, std::string code, std::string data) {
  return {std::move(name), std::move(code), "{}", std::move(data), R"("{}")"};
}

// Numbers are written differently at the top level and inside a table: 1e21 is spelled out in
// digits at the top but stays 1e21 when nested, and NaN and the infinities become null when
// nested. A string that is not UTF-8 turns into an array of its byte values, so '\255a' gives
// [255,97]. Object members come out sorted by key, which keeps the expected texts independent of
// Lua's table order.
INSTANTIATE_TEST_SUITE_P(
    TopLevel, DecodedTest,
    ::testing::Values(
        no_text("nothing", "return"), no_text("nil", "return nil"),
        no_text("null", "return require('json').decode('null')"),
        no_text("function", "return print"), no_text("host_function", "return require"),
        no_text("thread", "return coroutine.create(function() end)"),
        no_text("userdata", "return newproxy(true)"),
        text("true", "return true", "true", R"("true")"),
        text("false", "return false", "false", R"("false")"),
        text("integral_float", "return 3.0", "3", R"("3")"),
        text("half", "return 0.5", "0.5", R"("0.5")"),
        text("negative", "return -12.25", "-12.25", R"("-12.25")"),
        // Never an exponent at the top level: 22 digits.
        text("huge", "return 1e21", "1000000000000000000000", R"("1000000000000000000000")"),
        text("tiny", "return 1e-7", "0.0000001", R"("0.0000001")"),
        text("lowest_64_bit", "return -2^63", "-9223372036854775808", R"("-9223372036854775808")"),
        text("nan", "return 0/0", "NaN", R"("NaN")"),
        text("infinity", "return math.huge", "inf", R"("inf")"),
        text("minus_infinity", "return -math.huge", "-inf", R"("-inf")"),
        // Seven bytes: the literal with its quotes.
        text("string", "return 'hello'", "\"hello\"", R"("\"hello\"")"),
        text("escaped_string", "return 'q\"\\\\\\n'", R"("q\"\\\n")", R"("\"q\\\"\\\\\\n\"")"),
        text("not_utf8_string", "return '\\255a'", "[255,97]", R"("[255,97]")"),
        text("empty_table", "return {}", "{}", R"("{}")"),
        text("nested_empty_table_and_empty_array",
             "return {o = {}, a = require('json').decode('[]')}", R"({"a":[],"o":{}})",
             R"("{\"a\":[],\"o\":{}}")"),
        text("nested_members_sorted", "return {n = {b = 1, a = 2, c = 3}}",
             R"({"n":{"a":2,"b":1,"c":3}})", R"("{\"n\":{\"a\":2,\"b\":1,\"c\":3}}")"),
        text("nested_numbers", "return {n = {1e21, 3.0, 0.5, 0/0, math.huge}}",
             R"({"n":[1e21,3,0.5,null,null]})", R"("{\"n\":[1e21,3,0.5,null,null]}")"),
        // LuaJIT gives a constructor of constants {1, nil, 3} the raw length 1;
        // with a variable first element it is 3.
        text("nested_hole", "local one = 1 return {h = {one, nil, 3}}", R"({"h":[1,null,3]})",
             R"("{\"h\":[1,null,3]}")"),
        text("nested_null", "return {z = require('json').decode('null')}", R"({"z":null})",
             R"("{\"z\":null}")"),
        text("number_and_boolean_keys", "return {[1.5] = 'a', [true] = 'b'}",
             R"({"1.5":"a","true":"b"})", R"("{\"1.5\":\"a\",\"true\":\"b\"}")"),
        // A nested "data" is not event data.
        text("nested_data", "return {inner = {data = 'x'}}", R"({"inner":{"data":"x"}})",
             R"("{\"inner\":{\"data\":\"x\"}}")"),

        with_data("only_data", "return {data = 'bytes'}", "bytes"),
        with_data("empty_data", "return {data = ''}", ""),
        with_data("non_utf8_data", "return {data = '\\255\\0\\254'}", std::string("\xff\0\xfe", 3)),
        // Raw access: neither __newindex nor __index stand in the way.
        with_data("data_behind_newindex",
                  "return setmetatable({data = 'raw'}, {__newindex = function() error('no') end})",
                  "raw"),
        with_data("data_beside_raising_index",
                  "return setmetatable({data = 'raw'}, {__index = function() error('no') end})",
                  "raw"),
        DecodedCase{"data_and_members", "return {data = 'd', b = {c = true}}",
                    R"({"b":{"c":true}})", "d", R"("{\"b\":{\"c\":true}}")"}),
    CaseName());

// A light userdata that is not the null sentinel gives no text either.
TEST_F(ReturnedEventFixture, OtherLightUserdataGivesNoText) {
  // The marker is pushed from C++ instead of being returned by a snippet, so this test calls
  // parse_returned_event directly and pops the value itself.
  lua::push_pending_marker(L);
  absl::StatusOr<wire::lambda_v1::RunLambdaResponse> response = parse_returned_event(L, -1);
  lua_pop(L, 1);
  ASSERT_TRUE(response.ok()) << response.status();
  // The same outcome as for nil or a function: success with both fields unset, not an encoding
  // error.
  EXPECT_EQ(response->event_json, std::nullopt);
  EXPECT_EQ(response->event_data, std::nullopt);
}

// `message` is only a prefix, because a Lua error continues with a traceback. `record` stops at
// "e=", and the test appends the actual status message to it.
struct FailureCase {
  std::string name;
  std::string code;
  absl::StatusCode status;
  // The start of the message.
  std::string message;
  // The record after the trace, with its message and the start of `e`; none
  // when nothing but the trace is written.
  std::optional<std::string> record;
};

class FailureTest : public ReturnedEventFixture,
                    public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, EndsTheCall) {
  const FailureCase& c = GetParam();
  absl::StatusOr<wire::lambda_v1::RunLambdaResponse> response = decode(c.code);
  // A decoding that unexpectedly succeeds fails here too, since its status code is OK.
  EXPECT_EQ(response.status().code(), c.status) << response.status();
  EXPECT_THAT(std::string(response.status().message()), StartsWith(c.message));
  std::vector<std::string> lines = log_.lines();
  // Fatal, so that the indexing below stays within the lines that were captured.
  ASSERT_EQ(lines.size(), c.record.has_value() ? 2u : 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], kTraced);
  if (c.record.has_value()) {
    // The record has to repeat the whole status message, including a traceback of which the row
    // names only the beginning.
    EXPECT_EQ(lines[1], *c.record + std::string(response.status().message()));
  }
}

// A value that cannot be encoded is an InvalidArgument error and leaves just the trace: neither an
// error record nor the debug summary follows.
FailureCase unencodable(std::string name, std::string code, std::string message) {
  return {std::move(name), std::move(code), absl::StatusCode::kInvalidArgument, std::move(message),
          std::nullopt};
}

// Shared by the rows whose table counts as an array, whether it was built in Lua or came from
// json.decode.
const std::string kArrayAtTop =
    "cannot encode a table that is a JSON array at the top level: an object is required";

// A "data" field of the wrong type is an Internal error with a record of its own. `type` is Lua's
// type name; false is reported as a boolean and not treated as a missing field.
FailureCase data_not_string(std::string name, std::string code, std::string type) {
  return {std::move(name), std::move(code), absl::StatusCode::kInternal,
          "the data field of the returned event must be a string, found " + type,
          pipeline_line(log::Level::kError, "Failed extracting event data e=")};
}

// The rows follow the two stages of decoding. First "data" is looked up in a way that honours
// __index, so a raising __index ends the call there. The value is then read raw, so a field that
// is merely inherited is found as nil and refused. Encoding the rest comes last: {data = 'x', 1}
// passes the data stage and fails only because an array remains.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailureTest,
    ::testing::Values(
        unencodable("sequence", "return {1, 2, 3}", kArrayAtTop),
        unencodable("received_empty_array", "return require('json').decode('[]')", kArrayAtTop),
        unencodable("received_array", "return require('json').decode('[{}]')", kArrayAtTop),
        // Still an array once "data" is gone.
        unencodable("sequence_with_data", "return {data = 'x', 1}", kArrayAtTop),
        unencodable("function_inside", "return {a = {b = {print}}}",
                    "cannot encode a Lua function as JSON"),
        unencodable("thread_inside", "return {co = coroutine.create(print)}",
                    "cannot encode a Lua thread as JSON"),
        unencodable("userdata_inside", "return {u = newproxy()}",
                    "cannot encode a Lua userdata as JSON"),
        unencodable("table_key", "return {[{}] = 1}", "cannot encode a table key of type table"),
        unencodable("table_containing_itself", "local t = {} t.t = {t} return {t = t}",
                    "cannot encode a table that contains itself as JSON"),
        data_not_string("number_data", "return {data = 1}", "number"),
        data_not_string("boolean_data", "return {data = false}", "boolean"),
        data_not_string("table_data", "return {data = {}}", "table"),
        // Present through __index, but raw nil.
        data_not_string("data_only_through_index",
                        "return setmetatable({}, {__index = {data = 'inherited'}})", "nil"),
        FailureCase{"data_lookup_raises",
                    "return setmetatable({}, {__index = function() error('no lookups') end})",
                    absl::StatusCode::kInternal,
                    "[string \"test\"]:1: no lookups\nstack traceback:\n",
                    pipeline_line(log::Level::kError,
                                  "Failed looking for data field in returned event e=")}),
    CaseName());

}  // namespace
}  // namespace varnok::testing
