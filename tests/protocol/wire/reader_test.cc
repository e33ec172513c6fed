// Tests of the wire reader core: raw values, keys, skipping, nesting limits and bounds.
#include "varnok/wire/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "varnok/testing/case_name.h"
#include "varnok/testing/status_is.h"
#include "wire_bytes.h"

namespace varnok::wire {
namespace {

using varnok::testing::StatusIs;
using namespace varnok::testing::wire_bytes;  // NOLINT: byte builders

// "fields + description" of a failure, "" on success.
std::string text_of(const DecodeStatus& status) {
  // fields() already ends each path part with ": ", so nothing is put between the two. Unlike
  // to_status(), this adds no common prefix.
  return std::string(status.fields()) + std::string(status.description());
}

// Skips every field of the input, as a message with no known fields does.
DecodeStatus skip_all(Reader& reader) {
  // Key and value are read in turn, and skip_field needs the key just read: the wire type tells
  // how far to move, and a group's field number must match its end key. The first failure ends the
  // loop.
  while (reader.more()) {
    Key key;
    if (DecodeStatus status = reader.read_key(key); !status.ok()) return status;
    if (DecodeStatus status = reader.skip_field(key); !status.ok()) return status;
  }
  return {};
}

std::string skip_all(std::string_view input) {
  Reader reader(input);
  return text_of(skip_all(reader));
}

// --- Varints -----------------------------------------------------------------------------------

struct VarintCase {
  std::string name;
  std::string input;
  // Left at 0 in rows that expect an error and not compared there.
  uint64_t value;
  std::string error;  // "" when the read succeeds
};

void PrintTo(const VarintCase& c, std::ostream* out) { *out << c.name; }

class VarintTest : public ::testing::TestWithParam<VarintCase> {};

TEST_P(VarintTest, Reads) {
  const VarintCase& c = GetParam();
  Reader reader(c.input);
  uint64_t value = 0;
  DecodeStatus status = reader.read_varint(value);
  // Checked in success rows too, where an unexpected failure shows its text against "".
  EXPECT_EQ(text_of(status), c.error);
  if (c.error.empty()) {
    EXPECT_EQ(value, c.value);
    EXPECT_FALSE(reader.more()) << "the whole varint is consumed";
  }
}

// Each byte gives seven bits, lowest first. Four bytes carry 28 bits, so a fifth of 0x0F completes
// 32 ones and 0x10 sets bit 32. Nine bytes carry 63 bits, which leaves a single bit for the tenth:
// 0x01 is accepted there and 0x02 refused. Padding is allowed, so 0x80 0x00 reads as 0.
INSTANTIATE_TEST_SUITE_P(
    Table, VarintTest,
    ::testing::Values(
        VarintCase{"Zero", bytes({0x00}), 0, ""}, VarintCase{"One", bytes({0x01}), 1, ""},
        VarintCase{"OneByteMax", bytes({0x7F}), 127, ""},
        VarintCase{"TwoBytes", bytes({0x80, 0x01}), 128, ""},
        VarintCase{"ThreeHundred", bytes({0xAC, 0x02}), 300, ""},
        VarintCase{"Uint32Max", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), 0xFFFFFFFFu, ""},
        VarintCase{"Bit32", bytes({0x80, 0x80, 0x80, 0x80, 0x10}), uint64_t{1} << 32, ""},
        VarintCase{"Uint64Max", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
                   std::numeric_limits<uint64_t>::max(), ""},
        VarintCase{"PaddedZero", bytes({0x80, 0x00}), 0, ""},
        VarintCase{"Empty", "", 0, "invalid varint"},
        VarintCase{"Truncated", bytes({0x80}), 0, "invalid varint"},
        VarintCase{"TruncatedLong", bytes({0xFF, 0xFF, 0xFF}), 0, "invalid varint"},
        VarintCase{"TenthByteTooBig",
                   bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), 0,
                   "invalid varint"},
        VarintCase{"ElevenBytes",
                   bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), 0,
                   "invalid varint"}),
    varnok::testing::CaseName());

// --- Keys --------------------------------------------------------------------------------------

struct KeyCase {
  std::string name;
  std::string input;
  // Field number and wire type are the two parts of the key, field << 3 | type. Error rows fill
  // them with 0 and kVarint, which the test does not compare.
  uint32_t field;
  WireType wire_type;
  std::string error;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class KeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyTest, Reads) {
  const KeyCase& c = GetParam();
  Reader reader(c.input);
  Key key;
  DecodeStatus status = reader.read_key(key);
  EXPECT_EQ(text_of(status), c.error);
  if (c.error.empty()) {
    EXPECT_EQ(key.field, c.field);
    EXPECT_EQ(key.wire_type, c.wire_type);
  }
}

// 0x15 is 21, field 2 with type 5; 0x80 0x01 is 128, field 16 with type 0. The rows also fix the
// order of checks. 0x100000002 is refused as a key value, although its low 32 bits alone would
// read as field 0. 0x07 has both type 7 and field 0, and the wire type is what gets reported. The
// key of field 536870911 still fits in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyTest,
    ::testing::Values(
        KeyCase{"Field1Varint", bytes({0x08}), 1, WireType::kVarint, ""},
        KeyCase{"Field1Delimited", bytes({0x0A}), 1, WireType::kLengthDelimited, ""},
        KeyCase{"Field2Fixed32", bytes({0x15}), 2, WireType::kThirtyTwoBit, ""},
        KeyCase{"Field16TwoBytes", bytes({0x80, 0x01}), 16, WireType::kVarint, ""},
        KeyCase{"MaxField", key(536870911, kFixed64), 536870911, WireType::kSixtyFourBit, ""},
        KeyCase{"KeyAbove32Bits", varint(0x100000002ULL), 0, WireType::kVarint,
                "invalid key value: 4294967298"},
        KeyCase{"WireType6", bytes({0x0E}), 0, WireType::kVarint, "invalid wire type value: 6"},
        KeyCase{"WireType7", bytes({0x0F}), 0, WireType::kVarint, "invalid wire type value: 7"},
        KeyCase{"TagZero", bytes({0x00}), 0, WireType::kVarint, "invalid tag value: 0"},
        KeyCase{"TagZeroDelimited", bytes({0x02}), 0, WireType::kVarint, "invalid tag value: 0"},
        KeyCase{"TagZeroBadWireType", bytes({0x07}), 0, WireType::kVarint,
                "invalid wire type value: 7"},
        KeyCase{"Truncated", bytes({0x88}), 0, WireType::kVarint, "invalid varint"}),
    varnok::testing::CaseName());

// --- Skipping unknown fields -------------------------------------------------------------------

struct SkipCase {
  std::string name;
  std::string input;
  std::string error;
};

void PrintTo(const SkipCase& c, std::ostream* out) { *out << c.name; }

class SkipTest : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SkipTest, SkipsOrFails) { EXPECT_EQ(skip_all(GetParam().input), GetParam().error); }

// A group ends only at an end key with its own field number: 4 opened and 5 ended fails, even when
// a well-formed group 5 came just before. Running out of input inside a group is an underflow,
// since its end key is still owed. The length of 2^62 must also come out as an underflow and not
// wrap around. Seven bytes for a fixed64 and three for a fixed32 are each one short.
INSTANTIATE_TEST_SUITE_P(
    Table, SkipTest,
    ::testing::Values(
        SkipCase{"Empty", "", ""}, SkipCase{"Varint", varint_field(4, 150), ""},
        SkipCase{"Fixed64", fixed64_field(4, 0x0102030405060708ULL), ""},
        SkipCase{"Delimited", delimited(4, "payload"), ""},
        SkipCase{"Fixed32", fixed32_field(4, 7), ""}, SkipCase{"EmptyGroup", group(4, ""), ""},
        SkipCase{"GroupWithEveryWireType",
                 group(4, varint_field(1, 1) + fixed64_field(2, 2) + delimited(3, "x") +
                              fixed32_field(5, 5) + group(6, varint_field(1, 9))),
                 ""},
        SkipCase{"AllKindsInARow",
                 varint_field(1, 1) + fixed64_field(2, 2) + delimited(3, "abc") + group(4, "") +
                     fixed32_field(5, 5),
                 ""},
        SkipCase{"TruncatedVarint", bytes({0x20, 0x80}), "invalid varint"},
        SkipCase{"TruncatedFixed64", key(4, kFixed64) + "1234567", "buffer underflow"},
        SkipCase{"TruncatedFixed32", key(4, kFixed32) + "123", "buffer underflow"},
        SkipCase{"TruncatedLength", key(4, kDelimited) + bytes({0x80}), "invalid varint"},
        SkipCase{"TruncatedPayload", key(4, kDelimited) + varint(5) + "abc", "buffer underflow"},
        SkipCase{"HugeLength", key(4, kDelimited) + varint(uint64_t{1} << 62) + "abc",
                 "buffer underflow"},
        SkipCase{"StrayEndGroup", key(4, kEndGroup), "unexpected end group tag"},
        SkipCase{"MismatchedEndGroup", key(4, kStartGroup) + key(5, kEndGroup),
                 "unexpected end group tag"},
        SkipCase{"UnterminatedGroup", key(4, kStartGroup) + varint_field(1, 1), "buffer underflow"},
        SkipCase{"BadKeyInGroup", key(4, kStartGroup) + bytes({0x0E}),
                 "invalid wire type value: 6"},
        SkipCase{"Groups100Deep", nested_groups(4, kRecursionLimit), ""},
        SkipCase{"Groups101Deep", nested_groups(4, kRecursionLimit + 1), "recursion limit reached"},
        SkipCase{"GroupsRunIntoAnotherFieldNumber",
                 key(4, kStartGroup) + group(5, "") + key(5, kEndGroup),
                 "unexpected end group tag"}),
    varnok::testing::CaseName());

TEST(SkipTest, NestingBudgetIsRestoredAfterEachGroup) {
  // Many groups side by side, each at the limit, never add up.
  std::string input;
  // If a finished group kept its levels, the second one would already fail, since the first uses
  // the whole budget.
  for (int i = 0; i < 5; ++i) input += nested_groups(4, kRecursionLimit);
  EXPECT_EQ(skip_all(input), "");
}

// --- Fixed-width and typed values --------------------------------------------------------------

TEST(FixedTest, ReadsLittleEndian) {
  // Four bytes for the fixed32, then eight for the fixed64. The last byte, 0x81, becomes the
  // highest one, so the top bit of the 64-bit result is set too.
  const std::string input =
      bytes({0x01, 0x02, 0x03, 0x04, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x81});
  Reader reader(input);
  uint32_t small = 0;
  uint64_t large = 0;
  ASSERT_TRUE(reader.read_fixed32(small).ok());
  ASSERT_TRUE(reader.read_fixed64(large).ok());
  EXPECT_EQ(small, 0x04030201u);
  EXPECT_EQ(large, 0x8102030405060708ULL);
  EXPECT_FALSE(reader.more());
}

TEST(FixedTest, ShortInputUnderflowsWithoutMoving) {
  Reader reader(std::string_view("abc"));
  uint32_t small = 0;
  uint64_t large = 0;
  EXPECT_EQ(text_of(reader.read_fixed32(small)), "buffer underflow");
  EXPECT_EQ(text_of(reader.read_fixed64(large)), "buffer underflow");
  // A failed read consumes nothing: all three bytes are left after two attempts.
  EXPECT_EQ(reader.remaining(), 3u);
}

TEST(TypedValueTest, IntegersFollowProtobufTruncationRules) {
  // uint32 and int32 keep the low 32 bits; a negative int32 arrives sign-extended to 64 bits.
  const std::string input = varint(0x1FFFFFFFFULL) + varint(static_cast<uint64_t>(int64_t{-5})) +
                            varint(static_cast<uint64_t>(int64_t{-7})) + varint(2);
  Reader reader(input);
  uint32_t u32 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  bool flag = false;
  // The reads must follow the order of the values in the input. Each is fatal on failure because
  // the next one starts where it stopped.
  ASSERT_TRUE(reader.read_uint32(WireType::kVarint, u32).ok());
  ASSERT_TRUE(reader.read_int32(WireType::kVarint, i32).ok());
  ASSERT_TRUE(reader.read_int64(WireType::kVarint, i64).ok());
  ASSERT_TRUE(reader.read_bool(WireType::kVarint, flag).ok());
  // 0x1FFFFFFFF has 33 one bits, and dropping the top one leaves 0xFFFFFFFF.
  EXPECT_EQ(u32, 0xFFFFFFFFu);
  EXPECT_EQ(i32, -5);
  EXPECT_EQ(i64, -7);
  // The bool was sent as 2; it need not be 1 to read as true.
  EXPECT_TRUE(flag);
}

// `found` is passed in as if it came from a key, `expected` is the type the chosen read function
// wants.
struct WireTypeCase {
  WireType found;
  WireType expected;
  std::string text;
};

TEST(TypedValueTest, WrongWireTypeNamesBoth) {
  const WireTypeCase cases[] = {
      {WireType::kVarint, WireType::kLengthDelimited,
       "invalid wire type: Varint (expected LengthDelimited)"},
      {WireType::kSixtyFourBit, WireType::kLengthDelimited,
       "invalid wire type: SixtyFourBit (expected LengthDelimited)"},
      {WireType::kStartGroup, WireType::kLengthDelimited,
       "invalid wire type: StartGroup (expected LengthDelimited)"},
      {WireType::kEndGroup, WireType::kLengthDelimited,
       "invalid wire type: EndGroup (expected LengthDelimited)"},
      {WireType::kThirtyTwoBit, WireType::kLengthDelimited,
       "invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {WireType::kLengthDelimited, WireType::kVarint,
       "invalid wire type: LengthDelimited (expected Varint)"},
  };
  for (const WireTypeCase& c : cases) {
    // These two bytes can be read both as the varint 1 and as the one-byte string `a`, so only the
    // wire type check can make the reads fail.
    const std::string input = bytes({0x01, 0x61});
    Reader reader(input);
    std::string text_value = "unchanged";
    uint64_t number = 0;
    // Only the row that expects a varint goes to read_uint64; the others ask for a string.
    DecodeStatus status = c.expected == WireType::kVarint ? reader.read_uint64(c.found, number)
                                                          : reader.read_string(c.found, text_value);
    EXPECT_EQ(text_of(status), c.text);
    EXPECT_EQ(text_value, "unchanged");
    EXPECT_EQ(reader.remaining(), 2u) << "nothing is consumed after a wire type mismatch";
  }
}

TEST(TypedValueTest, InvalidStringLeavesTargetUnchanged) {
  // The length matches the payload, so the framing is correct and nothing but the content can be
  // refused.
  const std::string input = varint(kNotUtf8.size()) + kNotUtf8;
  Reader reader(input);
  std::string value = "before";
  EXPECT_EQ(text_of(reader.read_string(WireType::kLengthDelimited, value)),
            "invalid string value: data is not UTF-8 encoded");
  // read_string must not touch its target until the text has passed the UTF-8 check.
  EXPECT_EQ(value, "before");
}

TEST(TypedValueTest, BytesAreNotValidated) {
  const std::string input = varint(kNotUtf8.size()) + kNotUtf8;
  Reader reader(input);
  std::string value;
  // The same bytes that read_string refuses pass here.
  ASSERT_TRUE(reader.read_bytes(WireType::kLengthDelimited, value).ok());
  EXPECT_EQ(value, kNotUtf8);
}

// --- Sub-messages ------------------------------------------------------------------------------

// A self-nesting message (field 1 holds another one). The service's own schemas nest at most four
// levels, so the sub-message limit is exercised here.
DecodeStatus merge_node(Reader& reader, int level, int& deepest) {
  // The recursion levels share `deepest`, and it only grows, so it keeps the greatest depth after
  // the calls return, even when one of them fails.
  deepest = std::max(deepest, level);
  while (reader.more()) {
    Key key;
    if (DecodeStatus status = reader.read_key(key); !status.ok()) return status;
    if (key.field == 1) {
      // Within the callback more() turns false at the end of the child, so the inner loop stops
      // there although the input may go on. The wire type is checked by read_message, not by this
      // function.
      DecodeStatus status = reader.read_message(
          key.wire_type, [&](Reader& inner) { return merge_node(inner, level + 1, deepest); });
      // Each level adds its own field as the failure travels outward, which puts the innermost
      // field first in the text.
      if (!status.ok()) return std::move(status).in_field("Node", "child");
    } else if (DecodeStatus status = reader.skip_field(key); !status.ok()) {
      return status;
    }
  }
  return {};
}

std::string nested_nodes(int depth, std::string_view innermost = "") {
  std::string out(innermost);
  // Builds from the inside out, as each length covers what it wraps: depth 2 over nothing gives
  // 0x0A 0x00 and then 0x0A 0x02 0x0A 0x00. Depth 0 returns `innermost` unchanged.
  for (int i = 0; i < depth; ++i) out = delimited(1, out);
  return out;
}

struct NodeResult {
  std::string text;
  int deepest = 0;
};

NodeResult decode_nodes(std::string_view input) {
  Reader reader(input);
  NodeResult result;
  result.text = text_of(merge_node(reader, 0, result.deepest));
  return result;
}

TEST(SubMessageTest, NestsUpToTheLimit) {
  NodeResult result = decode_nodes(nested_nodes(kRecursionLimit));
  EXPECT_EQ(result.text, "");
  // The root is level 0 and takes nothing from the budget; the kRecursionLimit children below it
  // use it up exactly.
  EXPECT_EQ(result.deepest, kRecursionLimit);
}

TEST(SubMessageTest, OneLevelTooDeepFailsNamingEveryEnclosingField) {
  NodeResult result = decode_nodes(nested_nodes(kRecursionLimit + 1));
  std::string expected;
  // One part more than the limit: the child that is refused is still named by its parent's
  // in_field.
  for (int i = 0; i < kRecursionLimit + 1; ++i) expected += "Node.child: ";
  EXPECT_EQ(result.text, expected + "recursion limit reached");
}

TEST(SubMessageTest, GroupsAndSubMessagesShareOneBudget) {
  // 60 sub-messages and 40 groups fit together, while one more group is refused, although neither
  // kind reaches the limit alone.
  EXPECT_EQ(decode_nodes(nested_nodes(60, nested_groups(9, 40))).text, "");
  // Only the ending is compared, as the Node.child parts of the enclosing levels come before it.
  EXPECT_EQ(decode_nodes(nested_nodes(60, nested_groups(9, 41)))
                .text.ends_with("recursion limit reached"),
            true);
}

TEST(SubMessageTest, FieldRunningPastTheDeclaredLengthIsReported) {
  // The child claims 2 bytes, but its only field is 7 bytes long; the input itself has them.
  const std::string input = key(1, kDelimited) + varint(2) + delimited(2, "hello");
  // The bytes exist but lie beyond the child, which has a text of its own. Input that is itself
  // too short, as in the next test, is an underflow.
  EXPECT_EQ(decode_nodes(input).text, "Node.child: delimited length exceeded");
}

TEST(SubMessageTest, LengthBeyondInputUnderflows) {
  // The length asks for 3 bytes and the input has 2 left.
  EXPECT_EQ(decode_nodes(key(1, kDelimited) + varint(3) + "ab").text,
            "Node.child: buffer underflow");
  // Here the length varint itself is cut off. It is read as part of the child field, so the path
  // still names that field.
  EXPECT_EQ(decode_nodes(key(1, kDelimited) + bytes({0x80})).text, "Node.child: invalid varint");
}

TEST(SubMessageTest, WrongWireTypeIsReported) {
  EXPECT_EQ(decode_nodes(varint_field(1, 5)).text,
            "Node.child: invalid wire type: Varint (expected LengthDelimited)");
}

TEST(SubMessageTest, FieldsAfterASubMessageContinueInTheParent) {
  // child{ child{} unknown=1 } unknown=2: the reader returns to the parent's bounds after each.
  const std::string input =
      delimited(1, delimited(1, "") + varint_field(2, 1)) + varint_field(3, 2);
  NodeResult result = decode_nodes(input);
  EXPECT_EQ(result.text, "");
  // Level 2 is the inner child. The varint fields that follow are skipped at levels 1 and 0, each
  // within the bounds of its own message.
  EXPECT_EQ(result.deepest, 2);
}

TEST(DecodeStatusTest, ToStatusAddsPrefixAndCode) {
  // in_field is called from the inside out and adds its part after the earlier ones, so the inner
  // field comes first in the text.
  DecodeStatus status =
      DecodeStatus::failure("buffer underflow").in_field("Inner", "a").in_field("Outer", "b");
  absl::Status converted = status.to_status();
  EXPECT_THAT(converted,
              StatusIs(absl::StatusCode::kInternal,
                       "failed to decode Protobuf message: Inner.a: Outer.b: buffer underflow"));
  // A default DecodeStatus is a success; `return {}` in skip_all and merge_node relies on that.
  EXPECT_TRUE(DecodeStatus().to_status().ok());
}

}  // namespace
}  // namespace varnok::wire
