// Tests of the varnok.store.v1 message codec: failure texts through nested fields, the proto3
// merge, oneof and map rules, byte-exact encodings and round trips.
#include "varnok/wire/store_v1.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "varnok/testing/case_name.h"
#include "varnok/testing/status_is.h"
#include "varnok/wire/wire_format.h"
#include "wire_bytes.h"

namespace varnok::wire::store_v1 {
namespace {

using varnok::testing::StatusIs;
using namespace varnok::testing::wire_bytes;  // NOLINT: byte builders

constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

// Reports a failure without stopping the test: ASSERT_TRUE needs a function returning void, and
// this one returns the message. T{} is handed back after a failure, so callers can go on to
// compare; the failed EXPECT has already marked the test.
template <class T>
T decode_ok(std::string_view input) {
  absl::StatusOr<T> decoded = decode<T>(input);
  EXPECT_TRUE(decoded.ok()) << decoded.status();
  // A failed StatusOr has no value to move out, so ok() is asked before the dereference.
  return decoded.ok() ? *std::move(decoded) : T{};
}

// Wraps Lambda fields into a FindLambdaResponse.
std::string lambda_response(std::string_view lambda_fields) { return delimited(1, lambda_fields); }

// =============================================================================================
// Decoding failures
// =============================================================================================

struct ErrorCase {
  std::string name;
  // Hides the message type behind one signature, so a single table can cover messages of different
  // types.
  std::function<absl::Status(std::string_view)> decode;
  std::string input;
  std::string error;  // after the common prefix
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

template <class T>
std::function<absl::Status(std::string_view)> decoder() {
  // Keeps the status and drops the message, which error rows have no use for.
  return [](std::string_view input) { return decode<T>(input).status(); };
}

class DecodeErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeErrorTest, FailsWithExactText) {
  const absl::Status status = GetParam().decode(GetParam().input);
  // A decode that wrongly succeeds gives an OK status and fails here too.
  EXPECT_THAT(status,
              StatusIs(absl::StatusCode::kInternal, std::string(kPrefix) + GetParam().error));
}

// A std::string and not a literal, because the table joins it to literals with +, and two literals
// cannot be added.
const std::string kUtf8Failure = "invalid string value: data is not UTF-8 encoded";

// The path reads from the innermost field outward. A bad map key or value is reported under the
// map field, without saying which half it was. A zero key inside a lambda is reported under
// FindLambdaResponse.lambda, the same byte after the lambda with no path.
// LambdaFieldsRunPastItsLength has more input behind the declared 2 bytes and so exceeds a length,
// while ScriptTruncated runs out of input and underflows. The unknown groups take kRecursionLimit
// levels on top of the lambda's one, which is one too many.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeErrorTest,
    ::testing::Values(
        ErrorCase{"ScriptNotUtf8", decoder<FindLambdaResponse>(),
                  lambda_response(delimited(1, "id") + delimited(4, kNotUtf8)),
                  "Lambda.script: FindLambdaResponse.lambda: " + kUtf8Failure},
        ErrorCase{"FindLambdaRequestIdAsVarint", decoder<FindLambdaRequest>(), varint_field(1, 1),
                  "FindLambdaRequest.id: invalid wire type: Varint (expected LengthDelimited)"},
        ErrorCase{"FileInfoSizeAsDelimited", decoder<FileInfo>(), delimited(2, "x"),
                  "FileInfo.size: invalid wire type: LengthDelimited (expected Varint)"},
        ErrorCase{"TimestampThreeLevelsDown", decoder<StreamUploadedFileResponse>(),
                  delimited(1, delimited(4, delimited(1, "x"))),
                  "Timestamp.seconds: FileInfo.created_at: StreamUploadedFileResponse.file_info: "
                  "invalid wire type: LengthDelimited (expected Varint)"},
        ErrorCase{"NanosAsFixed64", decoder<Timestamp>(), fixed64_field(2, 1),
                  "Timestamp.nanos: invalid wire type: SixtyFourBit (expected Varint)"},
        ErrorCase{"FilterFilenameNotUtf8", decoder<FindFileInfosRequest>(),
                  delimited(1, delimited(1, kNotUtf8)),
                  "FileInfoFilter.filename: FindFileInfosRequest.filter: " + kUtf8Failure},
        ErrorCase{"FilterIdNotUtf8", decoder<FileInfoFilter>(),
                  delimited(3, "ok") + delimited(3, kNotUtf8),
                  "FileInfoFilter.ids: " + kUtf8Failure},
        ErrorCase{"FilterLengthAsFixed32", decoder<FileInfoFilter>(), fixed32_field(4, 1),
                  "FileInfoFilter.length: invalid wire type: ThirtyTwoBit (expected Varint)"},
        ErrorCase{"SecondFileInfoBad", decoder<FindFileInfosResponse>(),
                  delimited(1, delimited(1, "a")) + delimited(1, delimited(3, kNotUtf8)),
                  "FileInfo.filename: FindFileInfosResponse.file_infos: " + kUtf8Failure},
        ErrorCase{"ChunkAsVarint", decoder<StreamUploadedFileRequest>(), varint_field(2, 1),
                  "StreamUploadedFileRequest.chunk: invalid wire type: Varint (expected "
                  "LengthDelimited)"},
        ErrorCase{"MapKeyNotUtf8", decoder<FindLambdaResponse>(),
                  lambda_response(delimited(23, delimited(3, delimited(1, kNotUtf8)))),
                  "LuaRocksModule.file_info_ids_by_module: Lambda.luarocks_modules: "
                  "FindLambdaResponse.lambda: " +
                      kUtf8Failure},
        ErrorCase{"MapValueAsVarint", decoder<LuaRocksModule>(),
                  delimited(3, delimited(1, "k") + varint_field(2, 1)),
                  "LuaRocksModule.file_info_ids_by_module: invalid wire type: Varint (expected "
                  "LengthDelimited)"},
        ErrorCase{"DeviceIdNotUtf8", decoder<FindLambdaResponse>(),
                  lambda_response(delimited(20, delimited(8, delimited(1, kNotUtf8)))),
                  "Devices.device_ids: LambdaRunAt.devices: Lambda.run_at: "
                  "FindLambdaResponse.lambda: " +
                      kUtf8Failure},
        ErrorCase{"TagIdNotUtf8", decoder<LambdaRunAt>(), delimited(9, delimited(1, kNotUtf8)),
                  "TaggedDevices.tag_ids: LambdaRunAt.tagged_devices: " + kUtf8Failure},
        ErrorCase{"SingleDeviceIdNotUtf8", decoder<LambdaRunAt>(),
                  delimited(7, delimited(1, kNotUtf8)),
                  "Device.device_id: LambdaRunAt.device: " + kUtf8Failure},
        ErrorCase{"OwnerAsVarint", decoder<Lambda>(), varint_field(9, 1),
                  "Lambda.owner_account_id: invalid wire type: Varint (expected LengthDelimited)"},
        ErrorCase{"RunAtAsVarint", decoder<Lambda>(), varint_field(20, 1),
                  "Lambda.run_at: invalid wire type: Varint (expected LengthDelimited)"},
        ErrorCase{"AllDevicesAsVarint", decoder<LambdaRunAt>(), varint_field(6, 1),
                  "LambdaRunAt.all_devices: invalid wire type: Varint (expected "
                  "LengthDelimited)"},
        ErrorCase{"OptionalStringNotUtf8", decoder<Lambda>(), delimited(21, kNotUtf8),
                  "Lambda.service_id: " + kUtf8Failure},
        ErrorCase{"LambdaFieldsRunPastItsLength", decoder<FindLambdaResponse>(),
                  key(1, kDelimited) + varint(2) + delimited(4, "hello"),
                  "FindLambdaResponse.lambda: delimited length exceeded"},
        ErrorCase{"LambdaLengthBeyondInput", decoder<FindLambdaResponse>(),
                  bytes({0x0A, 0x05, 0x22}), "FindLambdaResponse.lambda: buffer underflow"},
        ErrorCase{"ScriptTruncated", decoder<FindLambdaResponse>(),
                  bytes({0x0A, 0x03, 0x22, 0x05, 'a'}),
                  "Lambda.script: FindLambdaResponse.lambda: buffer underflow"},
        ErrorCase{"BadKeyInsideLambda", decoder<FindLambdaResponse>(),
                  lambda_response(bytes({0x00})),
                  "FindLambdaResponse.lambda: invalid tag value: 0"},
        ErrorCase{"BadKeyAfterLambda", decoder<FindLambdaResponse>(),
                  lambda_response("") + bytes({0x00}), "invalid tag value: 0"},
        ErrorCase{"UnknownGroupInLambdaTooDeep", decoder<FindLambdaResponse>(),
                  lambda_response(nested_groups(30, wire::kRecursionLimit)),
                  "FindLambdaResponse.lambda: recursion limit reached"},
        ErrorCase{"UnknownFieldInLambdaTruncated", decoder<FindLambdaResponse>(),
                  bytes({0x0A, 0x02, 0xF2, 0x01}), "FindLambdaResponse.lambda: invalid varint"},
        ErrorCase{"NoopResponseMalformed", decoder<NoopResponse>(), bytes({0x0F}),
                  "invalid wire type value: 7"},
        ErrorCase{"NoopRequestStrayEndGroup", decoder<NoopRequest>(), key(3, kEndGroup),
                  "unexpected end group tag"}),
    varnok::testing::CaseName());

// =============================================================================================
// Decoding rules
// =============================================================================================

TEST(DecodeLambdaTest, UnknownAndReservedFieldsAreDropped) {
  // Numbers 7, 16 to 19 and 30 are not kept by Lambda and surround the two fields that are. Field
  // 30 appears in two wire types and field 18 holds bytes that are not UTF-8; neither matters,
  // because a skipped field's content is not interpreted.
  const std::string input = delimited(1, "id") + delimited(7, "reserved") + varint_field(16, 1) +
                            group(19, delimited(1, "x")) + fixed32_field(30, 9) +
                            delimited(30, "unknown") + delimited(4, "return {}") +
                            fixed64_field(17, 3) + delimited(18, kNotUtf8);
  const FindLambdaResponse decoded = decode_ok<FindLambdaResponse>(lambda_response(input));
  // Fatal, since the comparison below dereferences the optional.
  ASSERT_TRUE(decoded.lambda.has_value());
  Lambda expected;
  expected.id = "id";
  expected.script = "return {}";
  EXPECT_EQ(*decoded.lambda, expected);
}

TEST(DecodeLambdaTest, EveryFieldLandsInItsMember) {
  // Neighbouring fields of the same type get different payloads, so a value stored in the wrong
  // member shows up. Fields 6, 12 and 15 are sent with length 0, where presence must survive
  // without content.
  const std::string input =
      delimited(1, "id") + delimited(2, "name") + delimited(3, "trigger") + delimited(4, "script") +
      delimited(5, "text/x-lua") + delimited(6, "") + delimited(8, "team") +
      delimited(10, varint_field(1, 100) + varint_field(2, 5)) + delimited(11, "creator") +
      delimited(12, "") + delimited(13, "deleter") + delimited(14, varint_field(1, 7)) +
      delimited(15, "") + delimited(20, delimited(6, "")) + delimited(21, "svc") +
      delimited(22, "f1") + delimited(22, "f2") +
      delimited(23, delimited(1, "mod") + delimited(2, "1.0"));
  const Lambda lambda = decode_ok<Lambda>(input);
  Lambda expected;
  expected.id = "id";
  expected.name = "name";
  expected.trigger_type_id = "trigger";
  expected.script = "script";
  expected.script_content_type = "text/x-lua";
  // Not the same as leaving it unset: description tracks presence, and field 6 was sent.
  expected.description = "";
  expected.owner = OwnerTeamId{"team"};
  expected.created_at = Timestamp{100, 5};
  expected.created_by_account_id = "creator";
  // Field 12 arrived with an empty payload, which gives a timestamp that is present with both
  // parts 0.
  expected.deleted_at = Timestamp{};
  expected.deleted_by_account_id = "deleter";
  expected.updated_at = Timestamp{7, 0};
  expected.updated_by_account_id = "";
  // Field 6 inside run_at is an empty message; its presence alone picks AllDevices.
  expected.run_at = LambdaRunAt{LambdaRunAt::AllDevices{}};
  expected.service_id = "svc";
  expected.file_info_ids = {"f1", "f2"};
  // The module's payload has no field 3, which leaves its map empty.
  expected.luarocks_modules = {LuaRocksModule{"mod", "1.0", {}}};
  EXPECT_EQ(lambda, expected);
}

TEST(DecodeLambdaTest, OwnerOneofKeepsTheLastMember) {
  // The order on the wire decides, not the field number: 8 then 9 gives the account, 9 then 8 the
  // team. decltype names the variant type of the member, so both sides compare as whole variants,
  // including which alternative is held.
  EXPECT_EQ(decode_ok<Lambda>(delimited(8, "team") + delimited(9, "account")).owner,
            (decltype(Lambda::owner){OwnerAccountId{"account"}}));
  EXPECT_EQ(decode_ok<Lambda>(delimited(9, "account") + delimited(8, "team")).owner,
            (decltype(Lambda::owner){OwnerTeamId{"team"}}));
  // A later empty string still replaces "a" and leaves the team member set.
  EXPECT_EQ(decode_ok<Lambda>(delimited(8, "a") + delimited(8, "")).owner,
            (decltype(Lambda::owner){OwnerTeamId{""}}));
  // With neither field sent the variant stays in its monostate, which is how unset differs from an
  // empty id.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(decode_ok<Lambda>("").owner));
}

using RunAt = LambdaRunAt;

struct RunAtCase {
  std::string name;
  std::string input;
  // RunAt{} here means that no member of the oneof was sent.
  RunAt expected;
};

void PrintTo(const RunAtCase& c, std::ostream* out) { *out << c.name; }

class RunAtTest : public ::testing::TestWithParam<RunAtCase> {};

TEST_P(RunAtTest, FollowsOneofRules) {
  EXPECT_EQ(decode_ok<RunAt>(GetParam().input), GetParam().expected);
}

// Switching to another member discards what the earlier one held, so devices a, tagged t, devices
// b ends as just b. Repeating the same member merges into it: devices {a, b} then {c} gives {a, b,
// c}, and device a followed by an empty device keeps a, since the second message has no id to
// overwrite it. An empty payload still selects its member. Fields 1 and 5 are not members and
// leave the oneof unset.
INSTANTIATE_TEST_SUITE_P(
    Table, RunAtTest,
    ::testing::Values(
        RunAtCase{"Unset", "", RunAt{}},
        RunAtCase{"ReservedFieldsSkipped", delimited(1, "x") + varint_field(5, 1), RunAt{}},
        RunAtCase{"DeviceThenDevices",
                  delimited(7, delimited(1, "d1")) + delimited(8, delimited(1, "d2")),
                  RunAt{RunAt::Devices{{"d2"}}}},
        RunAtCase{
            "DevicesTwiceAppend",
            delimited(8, delimited(1, "a") + delimited(1, "b")) + delimited(8, delimited(1, "c")),
            RunAt{RunAt::Devices{{"a", "b", "c"}}}},
        RunAtCase{"DeviceTwiceMerges", delimited(7, delimited(1, "a")) + delimited(7, ""),
                  RunAt{RunAt::Device{"a"}}},
        RunAtCase{"DeviceIdLastWins",
                  delimited(7, delimited(1, "a")) + delimited(7, delimited(1, "b")),
                  RunAt{RunAt::Device{"b"}}},
        RunAtCase{"DevicesThenAllDevices", delimited(8, delimited(1, "a")) + delimited(6, ""),
                  RunAt{RunAt::AllDevices{}}},
        RunAtCase{"AllDevicesThenTagged",
                  delimited(6, "") + delimited(9, delimited(1, "t1") + delimited(1, "t2")),
                  RunAt{RunAt::TaggedDevices{{"t1", "t2"}}}},
        RunAtCase{"DevicesTaggedDevicesDevicesStartsOver",
                  delimited(8, delimited(1, "a")) + delimited(9, delimited(1, "t")) +
                      delimited(8, delimited(1, "b")),
                  RunAt{RunAt::Devices{{"b"}}}},
        RunAtCase{"EmptyDevicesIsSet", delimited(8, ""), RunAt{RunAt::Devices{}}}),
    varnok::testing::CaseName());

TEST(DecodeMergeTest, RepeatedSubMessageOccurrencesMerge) {
  // lambda{id} lambda{script, run_at{devices[a]}} lambda{run_at{devices[b]}, created_at{nanos}}
  const std::string input =
      lambda_response(delimited(1, "id") + delimited(10, varint_field(1, 5))) +
      lambda_response(delimited(4, "script") + delimited(20, delimited(8, delimited(1, "a")))) +
      lambda_response(delimited(20, delimited(8, delimited(1, "b"))) +
                      delimited(10, varint_field(2, 7)));
  // `lambda` is a singular field sent three times, so the occurrences are merged as though their
  // contents stood in one message.
  const FindLambdaResponse decoded = decode_ok<FindLambdaResponse>(input);
  ASSERT_TRUE(decoded.lambda.has_value());
  // Sent only in the first occurrence; the later two do not mention it and must not clear it.
  EXPECT_EQ(decoded.lambda->id, "id");
  EXPECT_EQ(decoded.lambda->script, "script");
  // 5 comes from the first occurrence and 7 from the third: the merge goes into the nested
  // timestamp instead of replacing it.
  EXPECT_EQ(decoded.lambda->created_at, (Timestamp{5, 7}));
  // Merging also reaches through run_at into the same oneof member, where the repeated ids append.
  EXPECT_EQ(decoded.lambda->run_at, (RunAt{RunAt::Devices{{"a", "b"}}}));
}

TEST(DecodeMergeTest, RepeatedFieldsAppendAndMessagesStaySeparate) {
  // The two repeated fields are interleaved, which must not break up either list.
  const std::string input = delimited(22, "x") + delimited(23, delimited(1, "m")) +
                            delimited(22, "y") + delimited(23, delimited(1, "m")) +
                            delimited(22, "x");
  const Lambda lambda = decode_ok<Lambda>(input);
  // Order and duplicates are kept: the second x is not folded into the first.
  EXPECT_EQ(lambda.file_info_ids, (std::vector<std::string>{"x", "y", "x"}));
  // Two equal modules stay two elements. The merging of the previous test applies to singular
  // message fields, not to repeated ones.
  EXPECT_EQ(lambda.luarocks_modules, (std::vector<LuaRocksModule>{LuaRocksModule{"m", "", {}},
                                                                  LuaRocksModule{"m", "", {}}}));
}

TEST(DecodeMapTest, EntriesFollowMapRules) {
  const std::string input =
      delimited(3, delimited(1, "a") + delimited(2, "1")) +
      delimited(3, delimited(1, "b") + delimited(2, "2")) +
      delimited(3, delimited(1, "a") + delimited(2, "3")) +  // later same key replaces
      delimited(3, delimited(2, "no-key")) +                 // missing key reads as ""
      delimited(3, delimited(1, "no-value")) +               // missing value reads as ""
      delimited(3, delimited(2, "v") + delimited(1, "reversed") + varint_field(5, 1)) +
      delimited(3, delimited(1, "k") + delimited(1, "last-key-wins") + delimited(2, "w"));
  // Seven entries give six keys, because the second `a` replaces the value 1 with 3.
  const LuaRocksModule module = decode_ok<LuaRocksModule>(input);
  // Inside an entry the usual field rules hold: order does not matter, the unknown field 5 is
  // skipped and the last key counts, so `k` does not become a key of its own.
  const std::map<std::string, std::string> expected = {{"a", "3"},        {"b", "2"},
                                                       {"", "no-key"},    {"no-value", ""},
                                                       {"reversed", "v"}, {"last-key-wins", "w"}};
  EXPECT_EQ(module.file_info_ids_by_module, expected);
}

TEST(DecodeMapTest, EmptyEntryInsertsEmptyKey) {
  // A map entry is itself a message, and its missing key and value both default to "". The entry
  // must not be dropped for being empty.
  EXPECT_EQ(decode_ok<LuaRocksModule>(delimited(3, "")).file_info_ids_by_module,
            (std::map<std::string, std::string>{{"", ""}}));
}

TEST(DecodeFileTest, FilterPresenceAndBytes) {
  // Field 2 takes raw bytes without a UTF-8 check. Field 4 is sent as an explicit 0, ahead of
  // field 3, and has to survive as a present value: 0u below is a set length, unlike the unset one
  // in FileInfoFilter{}.
  const FileInfoFilter filter = decode_ok<FileInfoFilter>(
      delimited(1, "") + delimited(2, kNotUtf8) + varint_field(4, 0) + delimited(3, "i"));
  EXPECT_EQ(filter, (FileInfoFilter{"", kNotUtf8, {"i"}, 0u}));
  EXPECT_EQ(decode_ok<FileInfoFilter>(""), FileInfoFilter{});
  // A zero-length field 1 creates a filter with nothing in it, which differs from having no
  // filter.
  EXPECT_EQ(decode_ok<FindFileInfosRequest>(delimited(1, "")),
            FindFileInfosRequest{FileInfoFilter{}});
}

TEST(DecodeFileTest, IntegerFieldsFollowTheirTypes) {
  // uint32 keeps the low 32 bits of a wider varint; int64 and int32 arrive sign-extended.
  const FileInfo info = decode_ok<FileInfo>(
      varint_field(2, 0x100000005ULL) +
      delimited(4, varint_field(1, static_cast<uint64_t>(int64_t{-62135596800})) +
                       varint_field(2, wire::int32_to_varint(-1))));
  EXPECT_EQ(info.size, 5u);
  EXPECT_EQ(info.created_at, (Timestamp{-62135596800, -1}));
}

TEST(DecodeFileTest, ResponsesKeepEveryFileInOrder) {
  const FindFileInfosResponse decoded = decode_ok<FindFileInfosResponse>(
      delimited(1, delimited(1, "a") + varint_field(2, 3)) + delimited(1, "") +
      delimited(1, delimited(3, "c.txt") + delimited(4, "")));
  // The empty payload in the middle is a default FileInfo and keeps its place in the list. The
  // first file has no created_at, while the third has a present one of zero.
  const FindFileInfosResponse expected{
      {FileInfo{"a", 3, "", std::nullopt}, FileInfo{}, FileInfo{"", 0, "c.txt", Timestamp{}}}};
  EXPECT_EQ(decoded, expected);
}

TEST(DecodeNoopTest, UnknownFieldsAreAccepted) {
  // Correct framing is all a noop needs, so the group and the invalid text in field 1 both pass.
  const std::string input = delimited(1, kNotUtf8) + varint_field(2, 1) + group(3, "") +
                            fixed32_field(4, 1) + fixed64_field(5, 1);
  EXPECT_TRUE(decode_noop_response(input).ok());
  EXPECT_TRUE(decode_noop_request(input).ok());
}

// The passing side of the limit; UnknownGroupInLambdaTooDeep nests one group more and fails.
TEST(DecodeNestingTest, GroupsInsideALambdaUseTheRemainingBudget) {
  // The lambda itself takes one level of the budget.
  EXPECT_TRUE(
      decode<FindLambdaResponse>(lambda_response(nested_groups(30, wire::kRecursionLimit - 1)))
          .ok());
}

// =============================================================================================
// Encoding
// =============================================================================================

struct EncodeCase {
  std::string name;
  // Takes no argument because the message is already captured, which lets rows of different types
  // share the table.
  std::function<std::string()> encode;
  std::string expected;
};

void PrintTo(const EncodeCase& c, std::ostream* out) { *out << c.name; }

// The message is captured by value, since the test calls the returned function after this
// parameter is gone. A capture by reference would dangle.
template <class T>
std::function<std::string()> encoder(T message) {
  return [message] { return encode(message); };
}

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, WritesExactBytes) { EXPECT_EQ(GetParam().encode(), GetParam().expected); }

// Sixteen bytes with a zero among them, so it is built with bytes(): a plain literal converted to
// std::string would end at the zero.
const std::string kMd5 = bytes({0xD4, 0x1D, 0x8C, 0xD9, 0x8F, 0x00, 0xB2, 0x04, 0xE9, 0x80, 0x09,
                                0x98, 0xEC, 0xF8, 0x42, 0x7E});

// Starts from an unset Lambda and sets members by name, so a row shows just the fields it is
// about. The members left alone must add no bytes to the output.
Lambda lambda_with(std::function<void(Lambda&)> fill) {
  Lambda lambda;
  fill(lambda);
  return lambda;
}

// Optional fields are written whenever set: filter length 0 gives 0x20 0x00. Plain ones are left
// out at their default, as with size 0 or an empty chunk. In FindFileInfosForUpload the outer
// length 0x1B is 27: 7 bytes for the filename field, 18 for kMd5 with key and length, and 2 for
// the length field. A negative int32 is widened to 64 bits, so nanos of -1 take ten varint bytes.
// Map entries follow the key order of std::map, "" before `k`, and an entry with empty key and
// value shrinks to 0x1A 0x00.
INSTANTIATE_TEST_SUITE_P(
    Table, EncodeTest,
    ::testing::Values(
        EncodeCase{"FilterEmptyFilename", encoder(FileInfoFilter{"", {}, {}, {}}),
                   bytes({0x0A, 0x00})},
        EncodeCase{"FilterZeroLength", encoder(FileInfoFilter{{}, {}, {}, 0u}),
                   bytes({0x20, 0x00})},
        EncodeCase{"FilterNothingSet", encoder(FileInfoFilter{}), ""},
        EncodeCase{"FilterRepeatedIds", encoder(FileInfoFilter{{}, {}, {"a", ""}, {}}),
                   bytes({0x1A, 0x01, 'a', 0x1A, 0x00})},
        EncodeCase{"FindFileInfosForUpload",
                   encoder(FindFileInfosRequest{FileInfoFilter{"a.txt", kMd5, {}, 5u}}),
                   bytes({0x0A, 0x1B, 0x0A, 0x05, 'a', '.', 't', 'x', 't', 0x12, 0x10}) + kMd5 +
                       bytes({0x20, 0x05})},
        EncodeCase{"FindFileInfosEmptyFilterPresent",
                   encoder(FindFileInfosRequest{FileInfoFilter{}}), bytes({0x0A, 0x00})},
        EncodeCase{"FindFileInfosNoFilter", encoder(FindFileInfosRequest{}), ""},
        EncodeCase{"FileInfoDefaults", encoder(FileInfo{}), ""},
        EncodeCase{"FileInfoFilenameOnly", encoder(FileInfo{"", 0, "f", {}}),
                   bytes({0x1A, 0x01, 'f'})},
        EncodeCase{"FileInfoZeroTimestampPresent", encoder(FileInfo{"", 0, "", Timestamp{}}),
                   bytes({0x22, 0x00})},
        EncodeCase{"FileInfoAllFields", encoder(FileInfo{"i", 300, "f", Timestamp{1, 2}}),
                   bytes({0x0A, 0x01, 'i', 0x10, 0xAC, 0x02, 0x1A, 0x01, 'f', 0x22, 0x04, 0x08,
                          0x01, 0x10, 0x02})},
        EncodeCase{"UploadEmptyContents",
                   encoder(StreamUploadedFileRequest{FileInfo{"", 0, "f", {}}, ""}),
                   bytes({0x0A, 0x03, 0x1A, 0x01, 'f'})},
        EncodeCase{"UploadContents",
                   encoder(StreamUploadedFileRequest{FileInfo{"", 3, "f", {}}, "abc"}),
                   bytes({0x0A, 0x05, 0x10, 0x03, 0x1A, 0x01, 'f', 0x12, 0x03, 'a', 'b', 'c'})},
        EncodeCase{"UploadResponseEmptyFileInfo", encoder(StreamUploadedFileResponse{FileInfo{}}),
                   bytes({0x0A, 0x00})},
        EncodeCase{"FindFileInfosResponseTwoFiles",
                   encoder(FindFileInfosResponse{{FileInfo{"a", 0, "", {}}, FileInfo{}}}),
                   bytes({0x0A, 0x03, 0x0A, 0x01, 'a', 0x0A, 0x00})},
        EncodeCase{"FindLambdaRequestId", encoder(FindLambdaRequest{"x"}),
                   bytes({0x0A, 0x01, 'x'})},
        EncodeCase{"FindLambdaRequestEmpty", encoder(FindLambdaRequest{}), ""},
        EncodeCase{"TimestampNegativeNanos", encoder(Timestamp{0, -1}),
                   bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
        EncodeCase{"TimestampNegativeSeconds", encoder(Timestamp{-1, 0}),
                   bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
        EncodeCase{"RunAtUnset", encoder(RunAt{}), ""},
        EncodeCase{"RunAtAllDevices", encoder(RunAt{RunAt::AllDevices{}}), bytes({0x32, 0x00})},
        EncodeCase{"RunAtEmptyDevice", encoder(RunAt{RunAt::Device{}}), bytes({0x3A, 0x00})},
        EncodeCase{"RunAtDevices", encoder(RunAt{RunAt::Devices{{"a", "b"}}}),
                   bytes({0x42, 0x06, 0x0A, 0x01, 'a', 0x0A, 0x01, 'b'})},
        EncodeCase{"RunAtEmptyTagged", encoder(RunAt{RunAt::TaggedDevices{}}), bytes({0x4A, 0x00})},
        EncodeCase{"LambdaEmpty", encoder(Lambda{}), ""},
        EncodeCase{"LambdaEmptyOwnerTeam",
                   encoder(lambda_with([](Lambda& l) { l.owner = OwnerTeamId{""}; })),
                   bytes({0x42, 0x00})},
        EncodeCase{"LambdaOwnerAccount",
                   encoder(lambda_with([](Lambda& l) { l.owner = OwnerAccountId{"x"}; })),
                   bytes({0x4A, 0x01, 'x'})},
        EncodeCase{"LambdaPresentEmptyOptionals", encoder(lambda_with([](Lambda& l) {
                     // Expected as 0x32 0x00: the key is 6 << 3 | 2 = 0x32, followed by length 0.
                     l.description = "";
                     l.created_at = Timestamp{};
                     l.deleted_by_account_id = "";
                     // Present with no member chosen, so it is still written, with length 0. Field
                     // numbers from 16 up need a two-byte key: 20 << 3 | 2 is 162, written 0xA2
                     // 0x01.
                     l.run_at = RunAt{};
                     l.service_id = "";
                   })),
                   bytes({0x32, 0x00, 0x52, 0x00, 0x6A, 0x00, 0xA2, 0x01, 0x00, 0xAA, 0x01, 0x00})},
        EncodeCase{"LambdaFieldsAscending", encoder(lambda_with([](Lambda& l) {
                     // Set in descending field order, 23, 22, 4, 1, while the expected bytes rise
                     // from 1 to 23: the output follows field numbers and not the order of
                     // assignment.
                     l.luarocks_modules = {LuaRocksModule{"m", "", {}}};
                     l.file_info_ids = {"f"};
                     l.script = "s";
                     l.id = "i";
                   })),
                   bytes({0x0A, 0x01, 'i', 0x22, 0x01, 's', 0xB2, 0x01, 0x01, 'f', 0xBA, 0x01, 0x03,
                          0x0A, 0x01, 'm'})},
        EncodeCase{"LuaRocksModuleMap", encoder(LuaRocksModule{"m", "1", {{"k", "v"}, {"", ""}}}),
                   bytes({0x0A, 0x01, 'm', 0x12, 0x01, '1', 0x1A, 0x00, 0x1A, 0x06, 0x0A, 0x01, 'k',
                          0x12, 0x01, 'v'})},
        EncodeCase{"FindLambdaResponseEmptyLambda", encoder(FindLambdaResponse{Lambda{}}),
                   bytes({0x0A, 0x00})},
        EncodeCase{"FindLambdaResponseNoLambda", encoder(FindLambdaResponse{}), ""},
        EncodeCase{"Noop", [] { return encode(NoopRequest{}) + encode(NoopResponse{}); }, ""}),
    varnok::testing::CaseName());

// =============================================================================================
// Round trips
// =============================================================================================

Lambda full_lambda() {
  // Mixes ordinary, empty, zero and negative values. Of the members that
  // EveryFieldLandsInItsMember fills, only deleted_by_account_id is left unset here, so the round
  // trip also covers an absent optional.
  Lambda lambda;
  lambda.id = "0f6c1f5e-lambda";
  lambda.name = "Blink LED";
  lambda.trigger_type_id = "timer";
  // The tail holds a two-byte and a three-byte UTF-8 character, which the script check on decoding
  // must let through.
  lambda.script = "return { handler = function(e, c) return e end }\n-- \xC3\xA4\xE2\x82\xAC";
  lambda.script_content_type = "text/x-lua";
  lambda.description = "";
  lambda.owner = OwnerAccountId{"acc-1"};
  lambda.created_at = Timestamp{1700000000, 123456789};
  lambda.created_by_account_id = "acc-1";
  // Both parts are negative, so each takes a ten-byte varint.
  lambda.deleted_at = Timestamp{-5, -6};
  lambda.updated_at = Timestamp{};
  lambda.updated_by_account_id = "acc-2";
  // The empty id in the middle has to be written as a zero-length element, or the list would come
  // back shorter. The same goes for the empty file id below.
  lambda.run_at = RunAt{RunAt::TaggedDevices{{"t1", "", "t3"}}};
  lambda.service_id = "svc";
  lambda.file_info_ids = {"f1", "", "f3"};
  // The second module has nothing set and must come back as an element of its own, from a payload
  // of length 0.
  lambda.luarocks_modules = {LuaRocksModule{"lua-cjson", "2.1.0", {{"cjson", "fi-1"}, {"", ""}}},
                             LuaRocksModule{}};
  lambda.script += std::string(1000, 'x');  // lengths past one varint byte
  return lambda;
}

TEST(RoundTripTest, EveryMessageSurvivesEncodeThenDecode) {
  const FindLambdaResponse response{full_lambda()};
  // The lambda travels as a nested field here and as the outermost message on the next line, where
  // no length precedes it.
  EXPECT_EQ(decode_ok<FindLambdaResponse>(encode(response)), response);
  EXPECT_EQ(decode_ok<Lambda>(encode(full_lambda())), full_lambda());
  // The remaining oneof member, TaggedDevices, is covered by full_lambda(). RunAt{} encodes to no
  // bytes and has to come back unset.
  for (const RunAt& run_at : {RunAt{}, RunAt{RunAt::AllDevices{}}, RunAt{RunAt::Device{"d"}},
                              RunAt{RunAt::Devices{{"a", "b"}}}}) {
    EXPECT_EQ(decode_ok<RunAt>(encode(run_at)), run_at);
  }
  // Filename "" and length 0 are both set, and both would be lost if the encoder treated them as
  // defaults to leave out.
  const FindFileInfosRequest request{FileInfoFilter{"", kMd5, {"a", "b"}, 0u}};
  EXPECT_EQ(decode_ok<FindFileInfosRequest>(encode(request)), request);
  const FindFileInfosResponse files{{FileInfo{"a", 1, "x", Timestamp{1, 1}}, FileInfo{}}};
  EXPECT_EQ(decode_ok<FindFileInfosResponse>(encode(files)), files);
  // The chunk contains a zero byte and 0xFF; the first must not end it and the second must not
  // make it invalid.
  const StreamUploadedFileRequest upload{FileInfo{"", 4, "data.bin", {}}, bytes({0, 1, 2, 0xFF})};
  EXPECT_EQ(decode_ok<StreamUploadedFileRequest>(encode(upload)), upload);
  const StreamUploadedFileResponse uploaded{FileInfo{"id", 4, "data.bin", Timestamp{9, 0}}};
  EXPECT_EQ(decode_ok<StreamUploadedFileResponse>(encode(uploaded)), uploaded);
  EXPECT_EQ(decode_ok<FindLambdaRequest>(encode(FindLambdaRequest{"id"})), FindLambdaRequest{"id"});
  // The seconds are negative while the nanos are positive, so each part has to keep its own sign.
  const Timestamp time{-62135596800, 999999999};
  EXPECT_EQ(decode_ok<Timestamp>(encode(time)), time);
}

}  // namespace
}  // namespace varnok::wire::store_v1
