// Whole calls through the service binary with inputs built to break it: events and returned
// tables nested 100,000 deep or containing themselves, and strings of several MB through the
// preloaded modules. Each call ends in its answer or a clean status, and the service goes on.
#include <gtest/gtest.h>

#include <string>

#include "service_fixture.h"

namespace varnok::testing {
namespace {

// Sends each case's script and event through the service and compares the reply with the expected
// text. The test body stores the script under an id made from the case name, runs it, then stores
// and runs a trivial second script to show that the service still answers. Inputs too long to
// spell out are built by `repeated`, by string constructors or in the Lua handlers themselves. The
// depth lies far above the limits in the expected messages, 127 levels for events and 1000 for
// returned tables.
constexpr int kDeep = 100000;

// Joins `n` copies of `s`; the result is empty when `n` is 0. `n` must not be negative: the
// product in `reserve` is unsigned and would become a huge size.
std::string repeated(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The name must differ from case to case, as it forms the ids both scripts are stored under.
// `answer` is compared whole, so JSON answers must list their keys in the order the service writes
// them, alphabetical in these cases: `e` before `ok`.
struct HostileCase {
  std::string name;
  std::string script;
  std::string event_json;
  grpc::StatusCode code;
  std::string answer;  // the event JSON on success, else the status message
};

class HostileInputTest : public PipelineServiceTest,
                         public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileInputTest, EndsInAnAnswerOrACleanStatusAndTheServiceGoesOn) {
  const HostileCase& c = GetParam();
  const std::string id = "hostile-" + c.name;
  store().add_script(id, c.script);
  RawReply reply = service().run(request_for(id, c.event_json));
  // A mismatch is recorded without ending the test, so the follow-up call below still runs and
  // shows whether the service survived.
  EXPECT_EQ(reply.status.error_code(), c.code) << reply.status.error_message();
  if (c.code == grpc::StatusCode::OK) {
    // Comparing the whole vector also requires that the reply holds exactly one message.
    EXPECT_EQ(reply.messages, std::vector<std::string>{response_bytes(c.answer)});
  } else {
    EXPECT_EQ(reply.status.error_message(), c.answer);
  }

  store().add_script("after-" + c.name, "{handler = function() return {alive = true} end}");
  RawReply after = service().run(request_for("after-" + c.name, std::string("{}")));
  ASSERT_TRUE(after.status.ok()) << after.status.error_message();
  EXPECT_EQ(after.messages, std::vector<std::string>{response_bytes(R"({"alive":true})")});
}

// Builds `t`, a table 100,000 levels deep, in the handler.
const std::string kDeepTable =
    "local t = {} for i = 1, " + std::to_string(kDeep) + " do t = {k = t} end\n";
// 8 MiB of every byte value, in the handler.
const std::string kBigString =
    "local chars = {} for b = 0, 255 do chars[#chars + 1] = string.char(b) end\n"
    "local big = string.rep(table.concat(chars), 32768)\n";

// With 127 levels allowed, the 128th opening bracket is the one refused. The position is added per
// case because it depends on the width of a level: an array level takes one character, which gives
// column 128.
const std::string kEventTooDeep = "arrays and objects nested more than 127 levels deep";

// The expected sizes follow from the inputs. `kBigString` repeats 256 bytes 32,768 times,
// 8,388,608 in all, and base64 writes 4 characters per started group of 3 bytes: 2,796,203 groups
// give 11,184,812. The JSON case swaps each byte above 127 for `x`, which makes the text ASCII and
// keeps its length. The case that encodes a deep table in the handler expects OK because `pcall`
// catches the error there, and `match` cuts the message at its first newline, so no traceback
// reaches the answer.
INSTANTIATE_TEST_SUITE_P(
    Inputs, HostileInputTest,
    ::testing::Values(
        HostileCase{"event_arrays_100000_deep", "{handler = function(e) return {} end}",
                    std::string(kDeep, '[') + std::string(kDeep, ']'),
                    grpc::StatusCode::INVALID_ARGUMENT, kEventTooDeep + " at line 1 column 128"},
        // Each level is `{"k":`, five characters: the 128th brace is in column 636.
        HostileCase{"event_objects_100000_deep", "{handler = function(e) return {} end}",
                    repeated("{\"k\":", kDeep) + "1" + std::string(kDeep, '}'),
                    grpc::StatusCode::INVALID_ARGUMENT, kEventTooDeep + " at line 1 column 636"},
        HostileCase{"returns_a_table_100000_deep",
                    "{handler = function() " + kDeepTable + " return t end}", "{}",
                    grpc::StatusCode::INVALID_ARGUMENT,
                    "cannot encode tables nested more than 1000 levels deep as JSON"},
        HostileCase{"returns_a_table_that_contains_itself",
                    "{handler = function() local t = {} t.self = t return t end}", "{}",
                    grpc::StatusCode::INVALID_ARGUMENT,
                    "cannot encode a table that contains itself as JSON"},
        HostileCase{"returns_a_cycle_through_three_tables",
                    "{handler = function()\n"
                    "  local t = {a = {b = {}}} t.a.b.c = t return t\n"
                    "end}",
                    "{}", grpc::StatusCode::INVALID_ARGUMENT,
                    "cannot encode a table that contains itself as JSON"},
        HostileCase{
            "json_module_encodes_a_table_100000_deep",
            "{handler = function() " + kDeepTable +
                " local ok, e = pcall(require('json').encode, t)\n"
                " return {ok = ok, e = tostring(e):match('^[^\\n]*')}\n"
                "end}",
            "{}", grpc::StatusCode::OK,
            R"({"e":"runtime error: cannot encode tables nested more than 1000 levels deep )"
            R"(as JSON",)"
            R"("ok":false})"},
        // Checked against CRC-16/XMODEM computed bit by bit in Lua.
        HostileCase{"crc16_of_8_mib",
                    "{handler = function()\n"
                    " local big = string.rep('0123456789abcdef', 524288)\n"
                    " local crc = 0\n"
                    " for i = 1, #big do\n"
                    "  crc = bit.bxor(crc, bit.lshift(big:byte(i), 8))\n"
                    "  for _ = 1, 8 do\n"
                    "   crc = bit.band(bit.band(crc, 0x8000) ~= 0 and\n"
                    "     bit.bxor(bit.lshift(crc, 1), 0x1021) or bit.lshift(crc, 1), 0xFFFF)\n"
                    "  end\n"
                    " end\n"
                    " local got = require('crc16').compute(big)\n"
                    " return {same = got == crc, nonzero = got ~= 0}\n"
                    "end}",
                    "{}", grpc::StatusCode::OK, R"({"nonzero":true,"same":true})"},
        HostileCase{"json_of_8_mib",
                    "{handler = function() " + kBigString +
                        " local json = require('json')\n"
                        " local text = big:gsub('[\\128-\\255]', 'x')\n"
                        " local back = json.decode(json.encode({s = text})).s\n"
                        " return {same = back == text, size = #back}\n"
                        "end}",
                    "{}", grpc::StatusCode::OK, R"({"same":true,"size":8388608})"},
        HostileCase{
            "mime_of_8_mib",
            "{handler = function() " + kBigString +
                " local mime = require('mime')\n"
                " local b64 = mime.b64(big)\n"
                " local text = string.rep('key=value; ', 800000)\n"
                " return {b64 = mime.unb64(b64) == big, qp = mime.unqp(mime.qp(text)) == text,\n"
                "         size = #b64}\n"
                "end}",
            "{}", grpc::StatusCode::OK, R"({"b64":true,"qp":true,"size":11184812})"}),
    CaseName());

}  // namespace
}  // namespace varnok::testing
