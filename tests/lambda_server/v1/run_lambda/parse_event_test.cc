// parse_event: the event built from event_json and event_data, its failures,
// and its records.
#include "lambda_server/v1/run_lambda/parse_event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "varnok/lua/json.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/lua_state.h"
#include "varnok/testing/status_is.h"

namespace varnok::testing {

namespace {

using lambda_server::v1::parse_event;
using ::testing::ElementsAreArray;

// The innermost array is empty, so nested_arrays(2) is "[[]]". The text has no whitespace and
// therefore serves both as input and as the expected output.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Passes both optionals on as they are, so an unset field stays distinct from an empty one: unset
// data gives "{}", empty data gives {"data":""}.
wire::lambda_v1::RunLambdaRequest request(std::optional<std::string> event_json,
                                          std::optional<std::string> event_data) {
  wire::lambda_v1::RunLambdaRequest r;
  r.lambda_id = "id";
  r.event_json = std::move(event_json);
  r.event_data = std::move(event_data);
  return r;
}

// Comes first in the expected log of successes and failures alike. kNoMemberLog copies it during
// static initialization, so it has to stay defined above that constant.
const std::string kTraced = pipeline_line(log::Level::kTrace, "parse_event()");

// The length counts the raw bytes of event_data, not the base64 text: "hi" is logged as len=2
// although the event carries the three characters "aGk".
std::string mixed_in(size_t length) {
  return pipeline_line(log::Level::kDebug,
                       "Supplemental event data has been mixed in len=" + std::to_string(length));
}

// One row for either suite. Within one instantiation gtest wants distinct test names made of
// letters, digits and underscores, so keep the names to that form.
struct EventCase {
  std::string name;
  std::optional<std::string> event_json;
  std::optional<std::string> event_data;
  // The event as a nested JSON value (arrays and null keep their form), or
  // the failure message.
  std::string expected;
  // The complete list of records in order; one record too many fails the test just as a missing
  // one does.
  std::vector<std::string> log;
};

// parse_event itself takes no Lua state. The state from the base class serves only shown(), which
// turns the parsed document back into text that can be compared.
class ParseEventTest : public varnok::testing::LuaStateTest,
                       public ::testing::WithParamInterface<EventCase> {
 protected:
  // The document as the handler would get it, written back as JSON.
  std::string shown(const lua::JsonDocument& event) {
    // A failed push returns its message in place of the JSON, so the comparison in the test fails
    // and prints the reason.
    absl::Status pushed = lua::push_json(L, event);
    if (!pushed.ok()) return std::string(pushed.message());
    absl::StatusOr<std::optional<std::string>> text =
        lua::lua_to_json(L, -1, lua::TopLevel::kNested);
    // Popped before the status is looked at, so the stack is balanced on both paths.
    lua_pop(L, 1);
    if (!text.ok()) return std::string(text.status().message());
    // This placeholder is not valid JSON, so it cannot equal the expected text of a row.
    return text->value_or("<no text>");
  }

  LogCapture log_;
};

// Adds nothing but a suite name of its own, which keeps the success rows and the failure rows
// bound to different test bodies.
class ParseEventOkTest : public ParseEventTest {};

TEST_P(ParseEventOkTest, BuildsTheEvent) {
  const EventCase& c = GetParam();
  absl::StatusOr<lua::JsonDocument> event = parse_event(request(c.event_json, c.event_data));
  // Has to be fatal, because the next line dereferences the result.
  ASSERT_TRUE(event.ok()) << event.status();
  // A comparison of text, so spacing and member order count: "data" is expected ahead of "x".
  EXPECT_EQ(shown(*event), c.expected);
  EXPECT_THAT(log_.lines(), ElementsAreArray(c.log));
}

// The data rows pin standard base64 without padding. "hi" is 0x68 0x69, bits 011010 000110 1001,
// giving a, G and k; 0xff gives "/w", which shows the alphabet with "/" rather than "_".
// binary_data passes its length of 5 because the literal starts with a NUL, where the plain
// constructor would stop.
INSTANTIATE_TEST_SUITE_P(
    Events, ParseEventOkTest,
    ::testing::Values(
        // An empty object (no array marker, so not "[]").
        EventCase{"neither", std::nullopt, std::nullopt, "{}", {kTraced}},
        EventCase{"data_only",
                  std::nullopt,
                  std::string("hi"),
                  R"({"data":"aGk"})",
                  {kTraced, mixed_in(2)}},
        EventCase{"one_byte_of_data",
                  std::nullopt,
                  std::string("\xff"),
                  R"({"data":"/w"})",
                  {kTraced, mixed_in(1)}},
        EventCase{"three_bytes_need_no_padding",
                  std::nullopt,
                  std::string("\xfb\xef\xbe"),
                  R"({"data":"++++"})",
                  {kTraced, mixed_in(3)}},
        EventCase{"binary_data",
                  std::nullopt,
                  std::string("\0\x01\x02\x03\xfe", 5),
                  R"({"data":"AAECA/4"})",
                  {kTraced, mixed_in(5)}},
        EventCase{
            "empty_data", std::nullopt, std::string(), R"({"data":""})", {kTraced, mixed_in(0)}},
        EventCase{"data_replaces_a_member",
                  std::string(R"({"data":5,"x":[1]})"),
                  std::string("hi"),
                  R"({"data":"aGk","x":[1]})",
                  {kTraced, mixed_in(2)}},
        // Of duplicate names the last one counts, and data replaces it.
        EventCase{"data_replaces_duplicate_members",
                  std::string(R"({"data":1,"data":{}})"),
                  std::string("hi"),
                  R"({"data":"aGk"})",
                  {kTraced, mixed_in(2)}},
        EventCase{"duplicate_names_last_wins",
                  std::string(R"({"a":1,"a":2})"),
                  std::nullopt,
                  R"({"a":2})",
                  {kTraced}},
        EventCase{"null_with_data",
                  std::string("null"),
                  std::string("hi"),
                  R"({"data":"aGk"})",
                  {kTraced, mixed_in(2)}},
        EventCase{"null_without_data", std::string("null"), std::nullopt, "null", {kTraced}},
        EventCase{
            "array_with_null", std::string("[1,null,3]"), std::nullopt, "[1,null,3]", {kTraced}},
        EventCase{"empty_array", std::string(" [ ] "), std::nullopt, "[]", {kTraced}},
        EventCase{"depth_127", nested_arrays(127), std::nullopt, nested_arrays(127), {kTraced}},
        EventCase{"objects_127_deep",
                  [] {
                    // Builds 127 objects around the number 1. The number adds no level, so this
                    // sits exactly at the nesting limit that depth_128 in the failures exceeds by
                    // one.
                    std::string text;
                    for (int i = 0; i < 127; ++i) text += R"({"a":)";
                    return text + "1" + std::string(127, '}');
                  }(),
                  std::nullopt,
                  [] {
                    // The same text again as the expected value: it has no spaces, and with one
                    // member per object there is no order that could change.
                    std::string text;
                    for (int i = 0; i < 127; ++i) text += R"({"a":)";
                    return text + "1" + std::string(127, '}');
                  }(),
                  {kTraced}},
        EventCase{
            "string", std::string("\"\\u00e9\\n\""), std::nullopt, "\"\xc3\xa9\\n\"", {kTraced}}),
    CaseName());

class ParseEventErrorTest : public ParseEventTest {};

TEST_P(ParseEventErrorTest, IsInvalidArgumentWithItsRecord) {
  const EventCase& c = GetParam();
  absl::StatusOr<lua::JsonDocument> event = parse_event(request(c.event_json, c.event_data));
  // The status message and the record both have to match, since a row's log is built from the same
  // message.
  EXPECT_THAT(event, StatusIs(absl::StatusCode::kInvalidArgument, c.expected));
  EXPECT_THAT(log_.lines(), ElementsAreArray(c.log));
}

// A parse failure leaves two records, the trace and one warning that repeats the status message
// after "e=".
std::vector<std::string> parse_failure_log(const std::string& message) {
  return {kTraced, pipeline_line(log::Level::kWarn, "Failed parsing event e=" + message)};
}

const std::string kNoMember =
    "event data needs an event that is a JSON object or null to carry it as \"data\"";
// Initialized from kTraced and kNoMember, so both must be defined earlier in this file.
const std::vector<std::string> kNoMemberLog = {
    kTraced, pipeline_line(log::Level::kWarn, "Failed mixing in event data e=" + kNoMember)};

// Leaves event_data unset, so the failure can come only from parsing. The log is built first
// because the return statement moves the message away.
EventCase parse_error(std::string name, std::string json, std::string message) {
  std::vector<std::string> log = parse_failure_log(message);
  return {std::move(name), std::move(json), std::nullopt, std::move(message), std::move(log)};
}

// The JSON given here is valid, so parsing succeeds and the failure comes from adding the data "x"
// to a value that has no members.
EventCase without_member(std::string name, std::string json) {
  return {std::move(name), std::move(json), std::string("x"), kNoMember, kNoMemberLog};
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ParseEventErrorTest,
    ::testing::Values(
        parse_error("empty", "", "expected a value at line 1 column 1"),
        parse_error("whitespace_only", " \n ", "expected a value at line 2 column 2"),
        parse_error("second_line", "{\n  \"a\": tru\n}", "expected a value at line 2 column 11"),
        parse_error("two_documents", "{} {}",
                    "unexpected characters after the document at line 1 column 4"),
        parse_error("depth_128", nested_arrays(128),
                    "arrays and objects nested more than 127 levels deep at line 1 column 128"),
        parse_error("not_utf8", "\"\xff\"", "invalid UTF-8 in a string at line 1 column 2"),
        without_member("array", "[1]"), without_member("empty_array", "[]"),
        without_member("string", "\"s\""), without_member("number", "0"),
        without_member("boolean", "false")),
    CaseName());

}  // namespace
}  // namespace varnok::testing
