// Whole calls through the service binary: the event as the handler sees it,
// the returned event as the caller gets it, byte for byte, and the records
// that a successful call writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_fixture.h"

namespace varnok::testing {
namespace {

// Answers with what it received: the event nested under "seen" (where arrays,
// null and numbers keep their JSON form), what kind of value it was, the
// metatable that `getmetatable` shows for a table, whether it is JSON null,
// how many arguments the handler got and what the second one is.
constexpr char kProbeScript[] = R"lua(
local json = require("json")
local null = json.decode("null")
return {
  handler = function(...)
    local event, context = ...
    local meta
    if type(event) == "table" then meta = getmetatable(event) end
    local second
    if type(event) == "table" and event[2] ~= nil then second = event[2] == null end
    return {
      seen = event,
      kind = type(event),
      meta = meta,
      is_null = event == null,
      second_is_null = second,
      args = select("#", ...),
      context = type(context),
      context_meta = getmetatable(context),
    }
  end,
}
)lua";

// The probe's answer for an event of `kind` shown as `seen` (JSON text).
std::string probe_answer(const std::string& kind, const std::string& seen,
                         const std::string& extra = "") {
  // The null sentinel stays in the table, as null.
  return R"({"args":2,"context":"userdata","context_meta":false,"is_null":)" +
         std::string(seen == "null" ? "true" : "false") + R"(,"kind":")" + kind + "\"" + extra +
         R"(,"seen":)" + seen + "}";
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct EventCase {
  std::string name;
  std::optional<std::string> event_json;
  std::optional<std::string> event_data;
  std::string answer;  // event_json of the response
};

class EventReachesHandlerTest : public PipelineServiceTest,
                                public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventReachesHandlerTest, AsTheRequestDescribesIt) {
  const EventCase& c = GetParam();
  const std::string id = "probe-" + c.name;
  store().add_script(id, kProbeScript);
  RawReply reply = service().run(request_for(id, c.event_json, c.event_data));
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_code() << " "
                                 << reply.status.error_message();
  EXPECT_EQ(reply.messages, std::vector<std::string>{response_bytes(c.answer)});
}

INSTANTIATE_TEST_SUITE_P(
    Events, EventReachesHandlerTest,
    ::testing::Values(
        // An empty object, not an array: no metatable at all.
        EventCase{"neither_json_nor_data", std::nullopt, std::nullopt, probe_answer("table", "{}")},
        // Two bytes give three Base64 characters, without padding.
        EventCase{"data_only", std::nullopt, std::string("hi"),
                  probe_answer("table", R"({"data":"aGk"})")},
        EventCase{"empty_data", std::nullopt, std::string(),
                  probe_answer("table", R"({"data":""})")},
        // The standard alphabet's last two characters.
        EventCase{"data_with_plus_and_slash", std::nullopt, std::string("\xfb\xff\xbf\xff"),
                  probe_answer("table", R"({"data":"+/+//w"})")},
        EventCase{"data_replaces_a_number_member", std::string(R"({"data":5,"x":1})"),
                  std::string("hi"), probe_answer("table", R"({"data":"aGk","x":1})")},
        EventCase{"null_with_data", std::string("null"), std::string("hi"),
                  probe_answer("table", R"({"data":"aGk"})")},
        // The null sentinel, not nil: it is a (light) userdata.
        EventCase{"null_without_data", std::string("null"), std::nullopt,
                  probe_answer("userdata", "null")},
        EventCase{"arrays_127_deep", nested_arrays(127), std::nullopt,
                  probe_answer("table", nested_arrays(127), R"(,"meta":false)")},
        EventCase{"duplicate_names_last_wins", std::string(R"({"a":1,"a":{"b":[]}})"), std::nullopt,
                  probe_answer("table", R"({"a":{"b":[]}})")},
        EventCase{"whitespace_around", std::string(" \n\t{\"k\" : \"v\"}\r\n "), std::nullopt,
                  probe_answer("table", R"({"k":"v"})")},
        EventCase{"utf8_string", std::string("\"gr\xc3\xbc\xc3\x9f \\u00e9\""), std::nullopt,
                  probe_answer("string", "\"gr\xc3\xbc\xc3\x9f \xc3\xa9\"")},
        // Numbers are doubles: 2^53 + 1 reads as 2^53.
        EventCase{"numbers", std::string("[0.5, -0, 9007199254740993, 1e300]"), std::nullopt,
                  probe_answer("table", "[0.5,0,9007199254740992,1e300]",
                               R"(,"meta":false,"second_is_null":false)")},
        EventCase{"boolean", std::string("false"), std::nullopt, probe_answer("boolean", "false")}),
    CaseName());

// Key 2 holds the sentinel, so the array keeps its length of three.
TEST_F(PipelineServiceTest, ArrayElementThatIsNullIsTheSentinel) {
  store().add_script("probe-array", kProbeScript);
  RawReply reply = service().run(request_for("probe-array", std::string("[1,null,3]")));
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages, std::vector<std::string>{response_bytes(probe_answer(
                                "table", "[1,null,3]", R"(,"meta":false,"second_is_null":true)"))});
}

// ---------------------------------------------------------------- returned events

struct ReturnCase {
  std::string name;
  std::string script;
  std::optional<std::string> event_json;
  std::optional<std::string> event_data;
};

class ReturnedEventTest : public PipelineServiceTest,
                          public ::testing::WithParamInterface<ReturnCase> {};

TEST_P(ReturnedEventTest, IsAnsweredExactly) {
  const ReturnCase& c = GetParam();
  const std::string id = "returns-" + c.name;
  store().add_script(id, c.script);
  RawReply reply = service().run(request_for(id, std::string("{}")));
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_code() << " "
                                 << reply.status.error_message();
  EXPECT_EQ(reply.messages, std::vector<std::string>{response_bytes(c.event_json, c.event_data)});
}

INSTANTIATE_TEST_SUITE_P(
    Returns, ReturnedEventTest,
    ::testing::Values(
        ReturnCase{"nothing", "{handler = function() end}", std::nullopt, std::nullopt},
        ReturnCase{"nil", "{handler = function() return nil end}", std::nullopt, std::nullopt},
        ReturnCase{"null", R"({handler = function() return require("json").decode("null") end})",
                   std::nullopt, std::nullopt},
        ReturnCase{"function", "{handler = function() return print end}", std::nullopt,
                   std::nullopt},
        ReturnCase{"context", "{handler = function(e, c) return c end}", std::nullopt,
                   std::nullopt},
        ReturnCase{"only_data", R"({handler = function() return {data = "\255\0x"} end})",
                   std::string("{}"), std::string("\xff\0x", 3)},
        ReturnCase{"empty_data", R"({handler = function() return {data = ""} end})",
                   std::string("{}"), std::string()},
        ReturnCase{"two_values", "{handler = function() return {a = 1}, {b = 2} end}",
                   std::string(R"({"a":1})"), std::nullopt},
        ReturnCase{"string", R"({handler = function() return "hello" end})",
                   std::string("\"hello\""), std::nullopt},
        ReturnCase{"true", "{handler = function() return true end}", std::string("true"),
                   std::nullopt},
        ReturnCase{"float_integral", "{handler = function() return 3.0 end}", std::string("3"),
                   std::nullopt},
        ReturnCase{"huge_top_level_and_nested",
                   "{handler = function() return {n = 1e21, a = {b = 1, a = 0.5}} end}",
                   std::string(R"({"a":{"a":0.5,"b":1},"n":1e21})"), std::nullopt},
        ReturnCase{"huge_alone", "{handler = function() return 1e21 end}",
                   std::string("1000000000000000000000"), std::nullopt},
        ReturnCase{"nested_empty_table_and_array",
                   R"({handler = function()
                         local one = 1
                         return {o = {}, a = require("json").decode("[]"), h = {one, nil, 3}}
                       end})",
                   std::string(R"({"a":[],"h":[1,null,3],"o":{}})"), std::nullopt}),
    CaseName());

// What the handler gets back as "data" is the Base64 text the pipeline made,
// not the bytes the caller sent.
TEST_F(PipelineServiceTest, ReturningTheEventGivesBackTheBase64Text) {
  store().add_script("echo", "{handler = function(event) return event end}");
  RawReply reply = service().run(
      request_for("echo", std::string(R"({"k":[true]})"), std::string("\x01\x02\x03\x04", 4)));
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  // event_json (field 1) then event_data (field 2), both length-delimited.
  EXPECT_EQ(reply.messages, std::vector<std::string>{"\x0a\x0c{\"k\":[true]}\x12\x06"
                                                     "AQIDBA"});
}

TEST_F(PipelineServiceTest, SuccessfulCallWritesItsTraceAndDebugRecords) {
  store().add_script("records", R"({handler = function() return {data = "xyz", t = "a\"b"} end})");
  LogWatch log(process());
  RawReply reply = service().run(request_for("records", std::nullopt, std::string("hi")));
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  for (const std::string& record :
       {pipeline_record(log::Level::kTrace, "handle()"),
        pipeline_record(log::Level::kTrace, "parse_event()"),
        pipeline_record(log::Level::kDebug, "Supplemental event data has been mixed in len=2"),
        pipeline_record(log::Level::kTrace, "extract_event_data()"),
        pipeline_record(log::Level::kDebug,
                        R"(Lambda response is event: "{\"t\":\"a\\\"b\"}", len(event_data): 3)")}) {
    EXPECT_TRUE(log.wait_for(record).has_value()) << record << "\n" << process().stderr_text();
  }
}

TEST_F(PipelineServiceTest, AbsentEventJsonIsShownAsAbsentInTheDebugRecord) {
  store().add_script("returns-nil", "{handler = function() end}");
  LogWatch log(process());
  RawReply reply = service().run(request_for("returns-nil", std::nullopt));
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  std::string record =
      pipeline_record(log::Level::kDebug, "Lambda response is event: None, len(event_data): 0");
  EXPECT_TRUE(log.wait_for(record).has_value()) << process().stderr_text();
}

}  // namespace
}  // namespace varnok::testing
