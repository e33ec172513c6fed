// Tests of the varnok.lambda.v1 message codec: decoding tables with exact failure texts,
// byte-exact encodings and round trips.
#include "varnok/wire/lambda_v1.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "varnok/testing/case_name.h"
#include "varnok/testing/status_is.h"
#include "varnok/wire/wire_format.h"
#include "wire_bytes.h"

namespace varnok::wire::lambda_v1 {

// An absent field prints as `event_json=absent`, a present but empty one as `event_json=""`,
// because PrintToString quotes strings. The quotes also keep a value spelled absent apart from a
// missing one.
void PrintOptional(const char* name, const std::optional<std::string>& value, std::ostream* out) {
  *out << " " << name << "=";
  if (value.has_value()) {
    *out << ::testing::PrintToString(*value);
  } else {
    *out << "absent";
  }
}

// GoogleTest finds PrintTo by argument-dependent lookup, which does not look into an unnamed
// namespace nested in the type's own. Both message printers therefore have to stay above the
// unnamed namespace; moved into it, they would be passed over.
void PrintTo(const RunLambdaRequest& request, std::ostream* out) {
  *out << "{lambda_id=" << ::testing::PrintToString(request.lambda_id);
  PrintOptional("event_json", request.event_json, out);
  PrintOptional("event_data", request.event_data, out);
  *out << "}";
}

// The third label is `stderr`, the name the decoder's error texts use for stderr_text, so printed
// values and failure messages can be matched.
void PrintTo(const RunLambdaResponse& response, std::ostream* out) {
  *out << "{";
  PrintOptional("event_json", response.event_json, out);
  PrintOptional("event_data", response.event_data, out);
  PrintOptional("stderr", response.stderr_text, out);
  *out << "}";
}

namespace {

using varnok::testing::StatusIs;
using namespace varnok::testing::wire_bytes;  // NOLINT: byte builders

constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

// --- RunLambdaRequest decoding -----------------------------------------------------------------

struct RequestCase {
  std::string name;
  // Raw wire bytes, which may include zeros as in bytes({0x02, 0x00}), so the length must come
  // from the string and not from a terminator.
  std::string input;
  RunLambdaRequest expected;  // when `error` is empty
  std::string error;          // text after the common prefix
};

// Prints the name only, so a failing row such as LargeEventData does not dump 100000 bytes.
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class DecodeRunLambdaRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(DecodeRunLambdaRequestTest, Decodes) {
  const RequestCase& c = GetParam();
  absl::StatusOr<RunLambdaRequest> decoded = decode_run_lambda_request(c.input);
  // An empty error means the row must decode. Error rows leave expected as {}, and it is not
  // compared.
  if (c.error.empty()) {
    // Has to be fatal: the next line dereferences the StatusOr, which holds no value after a
    // failure.
    ASSERT_TRUE(decoded.ok()) << decoded.status();
    EXPECT_EQ(*decoded, c.expected);
  } else {
    ASSERT_FALSE(decoded.ok());
    EXPECT_THAT(decoded, StatusIs(absl::StatusCode::kInternal, std::string(kPrefix) + c.error));
  }
}

// Only the id is a plain string: a body without field 1 and one with an empty field 1 both decode
// to "". The event fields are optional, so request("", "") means event_json is present and empty,
// while request("") leaves both absent.
RunLambdaRequest request(std::string id, std::optional<std::string> json = std::nullopt,
                         std::optional<std::string> data = std::nullopt) {
  return RunLambdaRequest{std::move(id), std::move(json), std::move(data)};
}

// Field 4, a number RunLambdaRequest does not know, once in each wire type. The group holds a
// field 1, which must be skipped with the group and not taken for lambda_id.
const std::string kUnknownFields = varint_field(4, 1) + fixed64_field(4, 2) + delimited(4, "x") +
                                   group(4, varint_field(1, 1)) + fixed32_field(4, 3);

// When a field occurs more than once the last one wins, even if empty: {1} followed by an empty
// field 2 gives a present empty event_json. 536870911 is 2^29 - 1, the largest field number.
// DeepUnknownGroupsSkipped nests exactly kRecursionLimit groups; GroupsTooDeep in the next table
// adds one and fails, so the two rows pin the limit from both sides.
INSTANTIATE_TEST_SUITE_P(
    Fields, DecodeRunLambdaRequestTest,
    ::testing::Values(
        RequestCase{"EmptyBody", "", request(""), ""},
        RequestCase{"AllFields",
                    delimited(1, "id-1") + delimited(2, "{\"a\":1}") + delimited(3, "\x01\x02"),
                    request("id-1", "{\"a\":1}", "\x01\x02"), ""},
        RequestCase{"FieldsOutOfOrder", delimited(3, "d") + delimited(1, "id") + delimited(2, "j"),
                    request("id", "j", "d"), ""},
        RequestCase{"EmptyEventJsonIsPresent", delimited(2, ""), request("", ""), ""},
        RequestCase{"EmptyEventDataIsPresent", delimited(3, ""), request("", std::nullopt, ""), ""},
        RequestCase{"EmptyLambdaIdWritten", delimited(1, ""), request(""), ""},
        RequestCase{"LastLambdaIdWins", delimited(1, "first") + delimited(1, "second"),
                    request("second"), ""},
        RequestCase{"LastEventJsonWins", delimited(2, "{1}") + delimited(2, ""), request("", ""),
                    ""},
        RequestCase{"EventBytesNeedNotBeUtf8", delimited(2, kNotUtf8) + delimited(3, kNotUtf8),
                    request("", kNotUtf8, kNotUtf8), ""},
        RequestCase{"UnknownFieldOfEveryWireTypeSkipped",
                    kUnknownFields + delimited(1, "id") + kUnknownFields, request("id"), ""},
        RequestCase{"UnknownHighFieldSkipped", delimited(536870911, "x") + delimited(1, "id"),
                    request("id"), ""},
        RequestCase{"DeepUnknownGroupsSkipped",
                    nested_groups(4, wire::kRecursionLimit) + delimited(1, "id"), request("id"),
                    ""},
        RequestCase{"LargeEventData", delimited(3, std::string(100000, '\xAB')),
                    request("", std::nullopt, std::string(100000, '\xAB')), ""}),
    varnok::testing::CaseName());

// A failure inside a known field names it; one in a key or an unknown field carries no path. Keys
// are field << 3 | wire type: 0x0E is 14, field 1 with type 6. 0x1A is field 3 and 0x22 is field
// 4, so the same truncation gives `RunLambdaRequest.event_data: buffer underflow` for one and
// plain `buffer underflow` for the other. An end-group key on field 1 fails the wire type check,
// while on the unknown field 4 it is an unexpected end group.
INSTANTIATE_TEST_SUITE_P(
    Errors, DecodeRunLambdaRequestTest,
    ::testing::Values(
        RequestCase{"LambdaIdNotUtf8",
                    delimited(1, kNotUtf8),
                    {},
                    "RunLambdaRequest.lambda_id: invalid string value: data is not UTF-8 encoded"},
        RequestCase{"LambdaIdAsVarint",
                    varint_field(1, 7),
                    {},
                    "RunLambdaRequest.lambda_id: invalid wire type: Varint (expected "
                    "LengthDelimited)"},
        RequestCase{"EventJsonAsFixed64",
                    fixed64_field(2, 7),
                    {},
                    "RunLambdaRequest.event_json: invalid wire type: SixtyFourBit (expected "
                    "LengthDelimited)"},
        RequestCase{"EventDataAsGroup",
                    group(3, ""),
                    {},
                    "RunLambdaRequest.event_data: invalid wire type: StartGroup (expected "
                    "LengthDelimited)"},
        RequestCase{"LambdaIdAsEndGroup",
                    key(1, kEndGroup),
                    {},
                    "RunLambdaRequest.lambda_id: invalid wire type: EndGroup (expected "
                    "LengthDelimited)"},
        RequestCase{"EventDataAsFixed32",
                    fixed32_field(3, 7),
                    {},
                    "RunLambdaRequest.event_data: invalid wire type: ThirtyTwoBit (expected "
                    "LengthDelimited)"},
        RequestCase{"TruncatedKey", bytes({0x8A}), {}, "invalid varint"},
        RequestCase{"OverlongKey", std::string(11, '\xFF'), {}, "invalid varint"},
        RequestCase{
            "KeyAbove32Bits", varint(0x1000000000ULL), {}, "invalid key value: 68719476736"},
        RequestCase{"WireType6", bytes({0x0E}), {}, "invalid wire type value: 6"},
        RequestCase{"WireType7", bytes({0x0F}), {}, "invalid wire type value: 7"},
        RequestCase{"TagZero", bytes({0x02, 0x00}), {}, "invalid tag value: 0"},
        RequestCase{
            "TruncatedLength", bytes({0x0A}), {}, "RunLambdaRequest.lambda_id: invalid varint"},
        RequestCase{"TruncatedLengthVarint",
                    bytes({0x12, 0x80}),
                    {},
                    "RunLambdaRequest.event_json: invalid varint"},
        RequestCase{"TruncatedValue",
                    bytes({0x0A, 0x05, 'a', 'b'}),
                    {},
                    "RunLambdaRequest.lambda_id: buffer underflow"},
        RequestCase{"TruncatedAfterGoodField",
                    delimited(1, "id") + bytes({0x1A, 0x03, 'x'}),
                    {},
                    "RunLambdaRequest.event_data: buffer underflow"},
        RequestCase{"TruncatedUnknownField", bytes({0x22, 0x05, 'a'}), {}, "buffer underflow"},
        RequestCase{"TruncatedUnknownVarint", bytes({0x20, 0x80}), {}, "invalid varint"},
        RequestCase{"StrayEndGroup", key(4, kEndGroup), {}, "unexpected end group tag"},
        RequestCase{"MismatchedEndGroup",
                    key(4, kStartGroup) + key(6, kEndGroup),
                    {},
                    "unexpected end group tag"},
        RequestCase{
            "UnterminatedGroup", key(4, kStartGroup) + delimited(1, "id"), {}, "buffer underflow"},
        RequestCase{"GroupsTooDeep",
                    nested_groups(4, wire::kRecursionLimit + 1),
                    {},
                    "recursion limit reached"}),
    varnok::testing::CaseName());

// --- RunLambdaResponse decoding ----------------------------------------------------------------

TEST(DecodeRunLambdaResponseTest, PresenceSurvivesAndStderrIsValidated) {
  absl::StatusOr<RunLambdaResponse> decoded =
      decode_run_lambda_response(delimited(1, "") + delimited(3, "oops") + delimited(9, "x"));
  ASSERT_TRUE(decoded.ok()) << decoded.status();
  // The extra parentheses keep the commas of the braced list from splitting the macro's arguments.
  EXPECT_EQ(*decoded, (RunLambdaResponse{"", std::nullopt, "oops"}));

  decoded = decode_run_lambda_response(delimited(3, kNotUtf8));
  // A successful decode has an empty status message, so a wrong success fails this comparison
  // instead of crashing.
  EXPECT_EQ(decoded.status().message(),
            std::string(kPrefix) +
                "RunLambdaResponse.stderr: invalid string value: data is not UTF-8 encoded");
  decoded = decode_run_lambda_response(varint_field(2, 1));
  EXPECT_EQ(decoded.status().message(),
            std::string(kPrefix) +
                "RunLambdaResponse.event_data: invalid wire type: Varint (expected "
                "LengthDelimited)");
}

// --- Noop --------------------------------------------------------------------------------------

TEST(NoopTest, AcceptsAnyWellFormedFieldsAndRejectsMalformedInput) {
  EXPECT_TRUE(decode_noop_request("").ok());
  // A noop message knows no fields, so field 1 is skipped and its invalid UTF-8 does not matter.
  EXPECT_TRUE(decode_noop_request(kUnknownFields + delimited(1, kNotUtf8)).ok());
  EXPECT_TRUE(decode_noop_response(kUnknownFields).ok());

  absl::Status status = decode_noop_request(bytes({0x0E}));
  EXPECT_THAT(status, StatusIs(absl::StatusCode::kInternal,
                               std::string(kPrefix) + "invalid wire type value: 6"));
  // The length says 2 and one byte follows. In RunLambdaRequest the same input would be reported
  // under lambda_id; here there is no field to name.
  EXPECT_EQ(decode_noop_request(bytes({0x0A, 0x02, 'a'})).message(),
            std::string(kPrefix) + "buffer underflow");
  // Field 1 is unknown here, so the text differs from LambdaIdAsEndGroup, where a known field
  // fails its wire type check.
  EXPECT_EQ(decode_noop_response(key(1, kEndGroup)).message(),
            std::string(kPrefix) + "unexpected end group tag");
  EXPECT_EQ(encode_noop_response(), "");
  EXPECT_EQ(encode_noop_request(), "");
}

// --- Encoding ----------------------------------------------------------------------------------

TEST(EncodeTest, RunLambdaResponseBytes) {
  struct Case {
    RunLambdaResponse response;
    std::string encoded;
  };
  // Each optional is written whenever it is present, so an empty string costs a key and a zero
  // length. A length of 300 takes two varint bytes: the low seven bits, 44, with the continuation
  // bit give 0xAC, and 300 >> 7 gives 0x02.
  const Case cases[] = {
      {{}, ""},
      {{"", std::nullopt, std::nullopt}, bytes({0x0A, 0x00})},
      {{std::nullopt, "", std::nullopt}, bytes({0x12, 0x00})},
      {{std::nullopt, std::nullopt, ""}, bytes({0x1A, 0x00})},
      {{"{}", bytes({0x00, 0x01}), "e"},
       bytes({0x0A, 0x02, '{', '}', 0x12, 0x02, 0x00, 0x01, 0x1A, 0x01, 'e'})},
      {{std::string(300, 'j'), std::nullopt, std::nullopt},
       bytes({0x0A, 0xAC, 0x02}) + std::string(300, 'j')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_run_lambda_response(c.response), c.encoded)
        << ::testing::PrintToString(c.response);
    // The overloaded encode must give the same bytes as the named function.
    EXPECT_EQ(encode(c.response), c.encoded);
  }
}

TEST(EncodeTest, RunLambdaRequestBytes) {
  struct Case {
    RunLambdaRequest request;
    std::string encoded;
  };
  // An empty lambda_id is left out, as that field has no presence, while an empty event_json is
  // written as 0x12 0x00. In the response table field 1 is optional, and there an empty value
  // gives 0x0A 0x00.
  const Case cases[] = {
      {{}, ""},
      {{"", "", std::nullopt}, bytes({0x12, 0x00})},
      {{"x", std::nullopt, std::nullopt}, bytes({0x0A, 0x01, 'x'})},
      {{"id", "{}", ""}, bytes({0x0A, 0x02, 'i', 'd', 0x12, 0x02, '{', '}', 0x1A, 0x00})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_run_lambda_request(c.request), c.encoded)
        << ::testing::PrintToString(c.request);
  }
}

TEST(RoundTripTest, AbsentAndPresentEmptyStayDistinct) {
  // The second and third rows differ only in which event field is empty and which is absent. The
  // bytes that are not UTF-8 sit in event_data, since lambda_id would be refused on the way back.
  const RunLambdaRequest requests[] = {
      {}, {"id", "", std::nullopt}, {"id", std::nullopt, ""}, {"", "{\"k\":[1,2]}", kNotUtf8}};
  for (const RunLambdaRequest& original : requests) {
    absl::StatusOr<RunLambdaRequest> back =
        decode_run_lambda_request(encode_run_lambda_request(original));
    ASSERT_TRUE(back.ok()) << back.status();
    EXPECT_EQ(*back, original);
  }
  const RunLambdaResponse responses[] = {
      {}, {"", std::nullopt, std::nullopt}, {std::nullopt, "", ""}, {"{}", kNotUtf8, "err"}};
  for (const RunLambdaResponse& original : responses) {
    absl::StatusOr<RunLambdaResponse> back =
        decode_run_lambda_response(encode_run_lambda_response(original));
    ASSERT_TRUE(back.ok()) << back.status();
    EXPECT_EQ(*back, original);
  }
}

}  // namespace
}  // namespace varnok::wire::lambda_v1
