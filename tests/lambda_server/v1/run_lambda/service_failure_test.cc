// Whole calls through the service binary that fail: each failure with its
// status code, its message and its log record, and the Store's statuses
// passing through unchanged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"
#include "varnok/wire/store_v1.h"

namespace varnok::testing {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Lua cites the script as the chunk named after the place that loads it.
const std::string kChunk = R"(\[string "lambda_server/v1/run_lambda/script\.cc:[0-9]+:[0-9]+"\])";

// The outcome that the three failure suites share. Cases fill it by position with braces, so the
// order of the members matters: a case that gives a record must also give `pattern`, if only as
// false. Leaving out the record is itself an expectation, since `expect_record` then checks that
// no warning or error was logged.
struct Expected {
  grpc::StatusCode code;
  // The whole message, or (when `pattern`) a regular expression its start matches.
  std::string message;
  // Needed where the message ends in text that the case cannot fix, such as a traceback. The
  // message is then read as a regular expression, so literal brackets and parentheses must be
  // escaped, as in `\\[C\\]`.
  bool pattern = false;
  // The record that carries the message as `e`; none means no warning or error.
  std::optional<std::pair<log::Level, std::string>> record = std::nullopt;
};

// Uses non-fatal checks, so a wrong code is still followed by the comparison of the message, and
// the caller goes on to check the log. A failed call must also deliver no response message at all.
void expect_status(const RawReply& reply, const Expected& expected) {
  EXPECT_EQ(reply.status.error_code(), expected.code) << reply.status.error_message();
  EXPECT_TRUE(reply.messages.empty());
  if (expected.pattern) {
    // The anchor is put in front of the text without grouping it, so a pattern with a top-level
    // `|` would have just its first alternative anchored. Whatever follows the matched part of the
    // message goes unchecked.
    EXPECT_TRUE(std::regex_search(reply.status.error_message(), std::regex("^" + expected.message)))
        << reply.status.error_message() << "\ndoes not begin with the pattern\n"
        << expected.message;
  } else {
    EXPECT_EQ(reply.status.error_message(), expected.message);
  }
}

// Ties the log to the reply: the record must carry the very message the caller got. Call it after
// the run, with a watch that was made before the run.
void expect_record(LogWatch& log, varnok::testing::Process& process, const RawReply& reply,
                   const Expected& expected) {
  if (expected.record.has_value()) {
    // Built from the received message, not from `expected.message`, which may be a pattern or just
    // the start of the text. With "own text\nstack traceback:\n" expected, the record still has to
    // hold the complete traceback.
    std::string record = pipeline_record(expected.record->first, expected.record->second,
                                         reply.status.error_message());
    // The record comes from another process and may arrive later than the reply, so this waits for
    // it.
    EXPECT_TRUE(log.wait_for(record).has_value()) << "no record\n"
                                                  << record << "\nin\n"
                                                  << process.stderr_text();
  } else {
    // These two strings must follow the log's layout exactly, including the two spaces after WARN
    // that bring it to the width of ERROR. A misspelt string would be found nowhere, and the
    // checks would pass without testing anything.
    EXPECT_FALSE(log.contains("WARN  varnok_lambda_server")) << process.stderr_text();
    EXPECT_FALSE(log.contains("ERROR varnok_lambda_server")) << process.stderr_text();
  }
}

// ---------------------------------------------------------------- the event

struct EventFailure {
  // Becomes part of the lambda ids, so it must differ between cases: the test looks for its own
  // ids among those the Store was asked for.
  std::string name;
  std::optional<std::string> event_json;
  // Presence counts, not length: the case `data_with_boolean` sends empty data and still fails,
  // because `true` cannot carry a "data" member.
  std::optional<std::string> event_data;
  Expected expected;
};

class EventFailureTest : public PipelineServiceTest,
                         public ::testing::WithParamInterface<EventFailure> {};

// Shows that the event is parsed and combined with its data before the lambda is fetched. The
// reply alone could not prove this order, so the test also reads the ids that the Store was asked
// for.
TEST_P(EventFailureTest, EndsTheCallBeforeTheStoreIsAsked) {
  const EventFailure& c = GetParam();
  const std::string id = "never-fetched-" + c.name;
  // The script would succeed if it were run, so a service that overlooked the bad event would
  // answer with a message and fail `expect_status`.
  store().add_script(id, "{handler = function() return {ran = true} end}");
  // Made before the call, so that no record of the call can precede the watch.
  LogWatch log(process());
  RawReply reply = service().run(request_for(id, c.event_json, c.event_data));
  expect_status(reply, c.expected);
  expect_record(log, process(), reply, c.expected);

  // A later call is fetched; the failed one never was.
  store().add_script("after-" + c.name, "{handler = function() end}");
  // Without this second call, the check that the id is missing would also pass if the fake Store
  // recorded no ids at all. It shows too that the service still works after the failure.
  ASSERT_TRUE(service().run(request_for("after-" + c.name, std::nullopt)).status.ok());
  std::vector<std::string> ids = store().requested_ids();
  EXPECT_THAT(ids, Contains("after-" + c.name));
  EXPECT_THAT(ids, Not(Contains(id)));
}

// Shared by the array, string, number and boolean cases, which are the JSON kinds left once
// objects and null are accepted. These events are valid JSON, so the failure comes from adding the
// data, and the record names that step.
const Expected kNotAnObject{
    grpc::StatusCode::INVALID_ARGUMENT,
    "event data needs an event that is a JSON object or null to carry it as \"data\"", false,
    std::make_pair(log::Level::kWarn, "Failed mixing in event data")};

// The message is compared whole, so the line and column in it are part of what each case checks.
Expected parse_failure(std::string message) {
  return {grpc::StatusCode::INVALID_ARGUMENT, std::move(message), false,
          std::make_pair(log::Level::kWarn, "Failed parsing event")};
}

// Columns count from 1 and name the first character that does not fit, or the place just past the
// text when it ends too soon. In `{"a":}` the closing brace is the sixth character, hence column
// 6; `nul` has three characters and fails at column 4. In `  "a": tru` the word ends at column 10,
// so the line break at column 11 is at fault. With 128 brackets, the 128th is the first one beyond
// the limit of 127.
INSTANTIATE_TEST_SUITE_P(
    Events, EventFailureTest,
    ::testing::Values(
        EventFailure{"empty_json", std::string(), std::nullopt,
                     parse_failure("expected a value at line 1 column 1")},
        EventFailure{"missing_value", std::string("{\"a\":}"), std::nullopt,
                     parse_failure("expected a value at line 1 column 6")},
        EventFailure{"fault_on_second_line", std::string("{\n  \"a\": tru\n}"), std::nullopt,
                     parse_failure("expected a value at line 2 column 11")},
        EventFailure{"trailing_text", std::string("{} x"), std::nullopt,
                     parse_failure("unexpected characters after the document at line 1 column 4")},
        EventFailure{"arrays_128_deep", std::string(128, '[') + std::string(128, ']'), std::nullopt,
                     parse_failure("arrays and objects nested more than 127 levels deep at line "
                                   "1 column 128")},
        // Bad JSON is reported even when event data comes with it.
        EventFailure{"bad_json_with_data", std::string("nul"), std::string("x"),
                     parse_failure("expected a value at line 1 column 4")},
        EventFailure{"data_with_array", std::string("[]"), std::string("x"), kNotAnObject},
        EventFailure{"data_with_string", std::string("\"s\""), std::string("x"), kNotAnObject},
        EventFailure{"data_with_number", std::string("1"), std::string("x"), kNotAnObject},
        EventFailure{"data_with_boolean", std::string("true"), std::string(), kNotAnObject}),
    CaseName());

// ---------------------------------------------------------------- handler and result

struct HandlerFailure {
  std::string name;
  // Either a bare table or a chunk that returns one. Line breaks in it matter, because expected
  // messages cite its lines: in `raises_a_string` the call to `error` is on the third line, which
  // gives ":3: x".
  std::string script;
  Expected expected;
};

class HandlerFailureTest : public PipelineServiceTest,
                           public ::testing::WithParamInterface<HandlerFailure> {};

// Sends `{}`, an event that parses and has no data to add, so that the failure can only come from
// the handler or from what it returns.
TEST_P(HandlerFailureTest, EndsTheCallWithItsStatusAndRecord) {
  const HandlerFailure& c = GetParam();
  const std::string id = "fails-" + c.name;
  store().add_script(id, c.script);
  LogWatch log(process());
  RawReply reply = service().run(request_for(id, std::string("{}")));
  expect_status(reply, c.expected);
  expect_record(log, process(), reply, c.expected);
}

// Goes with the cases where the handler itself raises an error, including a yield that has nowhere
// to go. Failures found in the returned value do not use it.
const std::pair<log::Level, std::string> kHandlerRecord{log::Level::kWarn,
                                                        "Failed calling handler function"};

INSTANTIATE_TEST_SUITE_P(
    Handlers, HandlerFailureTest,
    ::testing::Values(
        // The position of the call to `error`, then the traceback.
        HandlerFailure{"raises_a_string",
                       "{\nhandler = function()\n error('x')\nend}",
                       {grpc::StatusCode::INTERNAL,
                        kChunk + ":3: x\nstack traceback:\n\t\\[C\\]: in function 'error'\n", true,
                        kHandlerRecord}},
        HandlerFailure{"raises_from_a_nested_function",
                       "local function inner() error('deep', 2) end\n"
                       "return {handler = function() inner() end}",
                       {grpc::StatusCode::INTERNAL, kChunk + ":2: deep\nstack traceback:\n", true,
                        kHandlerRecord}},
        // The text comes from __tostring.
        HandlerFailure{
            "raises_a_table_with_tostring",
            "{handler = function()\n"
            "  error(setmetatable({}, {__tostring = function() return 'own text' end}))\n"
            "end}",
            {grpc::StatusCode::INTERNAL, "own text\nstack traceback:\n", true, kHandlerRecord}},
        HandlerFailure{
            "raises_nil",
            "{handler = function() error(nil) end}",
            {grpc::StatusCode::INTERNAL, "nil\nstack traceback:\n", true, kHandlerRecord}},
        HandlerFailure{"runtime_error",
                       "{handler = function(event) return event.missing.field end}",
                       {grpc::StatusCode::INTERNAL,
                        kChunk + ":1: attempt to index field 'missing' \\(a nil value\\)\n"
                                 "stack traceback:\n",
                        true, kHandlerRecord}},
        // The handler is not a coroutine to its script: a plain yield has
        // nowhere to go.
        HandlerFailure{"yields_a_value",
                       "{handler = function() coroutine.yield(1) return {} end}",
                       {grpc::StatusCode::INTERNAL,
                        "attempt to yield from outside a coroutine\nstack traceback:\n", true,
                        kHandlerRecord}},
        HandlerFailure{"yields_nothing",
                       "{handler = function() coroutine.yield() return {} end}",
                       {grpc::StatusCode::INTERNAL,
                        "attempt to yield from outside a coroutine\nstack traceback:\n", true,
                        kHandlerRecord}},
        // The result cannot be encoded: no record.
        HandlerFailure{"returns_a_sequence",
                       "{handler = function() return {1, 2} end}",
                       {grpc::StatusCode::INVALID_ARGUMENT,
                        "cannot encode a table that is a JSON array at the top level: an object "
                        "is required"}},
        HandlerFailure{"returns_the_array_it_got",
                       R"({handler = function() return require("json").decode("[]") end})",
                       {grpc::StatusCode::INVALID_ARGUMENT,
                        "cannot encode a table that is a JSON array at the top level: an object "
                        "is required"}},
        HandlerFailure{
            "returns_a_function_inside",
            "{handler = function() return {a = {b = {print}}} end}",
            {grpc::StatusCode::INVALID_ARGUMENT, "cannot encode a Lua function as JSON"}},
        HandlerFailure{"returns_a_table_containing_itself",
                       "{handler = function() local t = {} t.t = t return {t = t} end}",
                       {grpc::StatusCode::INVALID_ARGUMENT,
                        "cannot encode a table that contains itself as JSON"}},
        // "data" that has no bytes.
        HandlerFailure{"data_is_a_number",
                       "{handler = function() return {data = 1} end}",
                       {grpc::StatusCode::INTERNAL,
                        "the data field of the returned event must be a string, found number",
                        false, std::make_pair(log::Level::kError, "Failed extracting event data")}},
        HandlerFailure{"data_only_through_index",
                       "{handler = function()\n"
                       "  return setmetatable({}, {__index = {data = 'inherited'}})\n"
                       "end}",
                       {grpc::StatusCode::INTERNAL,
                        "the data field of the returned event must be a string, found nil", false,
                        std::make_pair(log::Level::kError, "Failed extracting event data")}},
        HandlerFailure{
            "looking_up_data_raises",
            "{handler = function()\n"
            "  return setmetatable({}, {__index = function() error('no lookups') end})\n"
            "end}",
            {grpc::StatusCode::INTERNAL, kChunk + ":2: no lookups\nstack traceback:\n", true,
             std::make_pair(log::Level::kError,
                            "Failed looking for data field in returned event")}}),
    CaseName());

// ---------------------------------------------------------------- the Store's answer

struct StoreAnswerCase {
  // Part of the lambda id, which the `without_lambda` case expects to find quoted in its message,
  // so renaming that case means changing the message as well.
  std::string name;
  FakeAnswer answer;
  Expected expected;
};

class StoreAnswerTest : public PipelineServiceTest,
                        public ::testing::WithParamInterface<StoreAnswerCase> {};

// No script is registered under this id, just the prepared answer, so the outcome depends on how
// the service treats the Store's reply.
TEST_P(StoreAnswerTest, DecidesTheCall) {
  const StoreAnswerCase& c = GetParam();
  const std::string id = "answer-" + c.name;
  store().add_answer(id, c.answer);
  LogWatch log(process());
  RawReply reply = service().run(request_for(id, std::string("{}")));
  expect_status(reply, c.expected);
  expect_record(log, process(), reply, c.expected);
}

// A response that decodes properly but has no lambda set. This differs from
// `FakeAnswer::no_message()`, where no response arrives: the first ends as NOT_FOUND, the second
// as INTERNAL.
FakeAnswer without_lambda() {
  return FakeAnswer::message(wire::store_v1::encode(wire::store_v1::FindLambdaResponse{}));
}

// An error status from the Store keeps both its code and its message and leaves no warning or
// error in the service's log. Of these cases, just `without_lambda` expects a record, because
// there the Store's call succeeded and the service itself turns the answer into a failure.
INSTANTIATE_TEST_SUITE_P(
    Answers, StoreAnswerTest,
    ::testing::Values(
        StoreAnswerCase{"not_found",
                        FakeAnswer::error(grpc::StatusCode::NOT_FOUND, "x"),
                        {grpc::StatusCode::NOT_FOUND, "x"}},
        StoreAnswerCase{
            "permission_denied",
            FakeAnswer::error(grpc::StatusCode::PERMISSION_DENIED, "not yours: \xc3\xa9"),
            {grpc::StatusCode::PERMISSION_DENIED, "not yours: \xc3\xa9"}},
        // The Store's own UNAVAILABLE over a working connection is not "not ready".
        StoreAnswerCase{"unavailable",
                        FakeAnswer::error(grpc::StatusCode::UNAVAILABLE, "busy"),
                        {grpc::StatusCode::UNAVAILABLE, "busy"}},
        StoreAnswerCase{"no_message",
                        FakeAnswer::no_message(),
                        {grpc::StatusCode::INTERNAL, "Missing response message."}},
        StoreAnswerCase{"undecodable",
                        FakeAnswer::message(std::string("\x0a\x05xy", 4)),
                        {grpc::StatusCode::INTERNAL, "failed to decode Protobuf message: ", true}},
        // Nothing to run: the lambda is not found.
        StoreAnswerCase{"without_lambda",
                        without_lambda(),
                        {grpc::StatusCode::NOT_FOUND,
                         "the store answered without a lambda for id 'answer-without_lambda'",
                         false, std::make_pair(log::Level::kWarn, "Failed fetching the lambda")}}),
    CaseName());

// The id goes to the Store unchanged, even when it is empty.
TEST_F(PipelineServiceTest, EmptyLambdaIdIsAskedForUnchanged) {
  store().add_script("", "{handler = function() return {empty_id = true} end}");
  RawReply reply = service().run(request_for("", std::nullopt));
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages, std::vector<std::string>{response_bytes(R"({"empty_id":true})")});
  EXPECT_THAT(store().requested_ids(), Contains(""));
}

// ---------------------------------------------------------------- the Store goes away

constexpr std::chrono::milliseconds kPollInterval{20};

TEST(StoreGoneTest, CallsFailNotReadyUntilTheStoreIsBack) {
  ServiceUnderTest service;
  ASSERT_TRUE(service.start());
  service.store.add_script("back", "{handler = function() return {back = true} end}");
  ASSERT_TRUE(service.run(request_for("back", std::nullopt)).status.ok());

  service.store.fake().stop();
  // The first call may still find the old connection dropping (UNAVAILABLE
  // passed on); once the channel fails to reconnect, calls are not ready.
  std::optional<RawReply> not_ready;
  auto give_up = std::chrono::steady_clock::now() + varnok::testing::kPatience;
  while (!not_ready && std::chrono::steady_clock::now() < give_up) {
    RawReply reply = service.run(request_for("back", std::nullopt));
    ASSERT_THAT(reply.status.error_code(),
                ::testing::AnyOf(grpc::StatusCode::UNKNOWN, grpc::StatusCode::UNAVAILABLE))
        << reply.status.error_message();
    if (reply.status.error_code() == grpc::StatusCode::UNKNOWN) {
      not_ready = reply;
    } else {
      std::this_thread::sleep_for(kPollInterval);
    }
  }
  ASSERT_TRUE(not_ready.has_value());
  EXPECT_THAT(not_ready->status.error_message(), ::testing::StartsWith("Service was not ready: "));

  ASSERT_TRUE(service.store.fake().restart().ok());
  RawReply reply;
  give_up = std::chrono::steady_clock::now() + varnok::testing::kPatience;
  do {
    reply = service.run(request_for("back", std::nullopt));
    if (!reply.status.ok()) std::this_thread::sleep_for(kPollInterval);
  } while (!reply.status.ok() && std::chrono::steady_clock::now() < give_up);
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages, std::vector<std::string>{response_bytes(R"({"back":true})")});
}

}  // namespace
}  // namespace varnok::testing
