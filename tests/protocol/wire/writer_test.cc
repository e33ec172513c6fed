// Tests of the wire writer and the size helpers it relies on.
#include "varnok/wire/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "varnok/wire/reader.h"
#include "wire_bytes.h"

namespace varnok::wire {
namespace {

using varnok::testing::wire_bytes::bytes;

// The length comes from varint_size and the bytes from write_varint, so a result is right only
// when the two agree on the same value.
std::string written_varint(uint64_t value) {
  return encode_sized(varint_size(value), [&](Writer& writer) { writer.write_varint(value); });
}

TEST(WriterTest, VarintBytes) {
  struct Case {
    uint64_t value;
    std::string encoded;
  };
  // Each byte carries seven bits, lowest first, with the top bit set on every byte but the last.
  // For 300, the low seven bits are 0x2C, which becomes 0xAC with the top bit, and 300 >> 7 leaves
  // 0x02. The int32 row expects -1 to be sign-extended to 64 bits, hence the same ten bytes as the
  // uint64 maximum.
  const Case cases[] = {
      {0, bytes({0x00})},
      {1, bytes({0x01})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x01})},
      {300, bytes({0xAC, 0x02})},
      {16383, bytes({0xFF, 0x7F})},
      {16384, bytes({0x80, 0x80, 0x01})},
      {0xFFFFFFFFu, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {std::numeric_limits<uint64_t>::max(),
       bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {int32_to_varint(-1), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const Case& c : cases) EXPECT_EQ(written_varint(c.value), c.encoded) << c.value;
}

TEST(WriterTest, VarintSizeMatchesWrittenLengthAtEveryBoundary) {
  // The loop below yields neither of these: its smallest value is 1, and reaching the maximum the
  // same way would need a shift by 64, which is undefined.
  std::vector<uint64_t> values = {0, std::numeric_limits<uint64_t>::max()};
  // The length changes only at multiples of seven bits: 127 takes one byte and 128 takes two.
  // Stepping through every bit also covers the values in between.
  for (int bits = 1; bits < 64; ++bits) {
    values.push_back((uint64_t{1} << bits) - 1);
    values.push_back(uint64_t{1} << bits);
  }
  for (uint64_t value : values) {
    const std::string encoded = varnok::testing::wire_bytes::varint(value);
    EXPECT_EQ(varint_size(value), encoded.size()) << value;
    EXPECT_EQ(written_varint(value), encoded) << value;
  }
}

TEST(WriterTest, FieldRecordsAndSizes) {
  // 200 is above 127, so the length prefix itself takes two bytes, 0xC8 0x01.
  const std::string payload(200, 'p');
  // The terms follow the order of the writes below and must add up to their exact total: 3 + 203 +
  // 2 + 6 + 10 = 224 bytes.
  const size_t size = varint_field_size(1, 150) + length_delimited_field_size(2, payload.size()) +
                      length_delimited_field_size(3, 0) + key_size(16) + 4 + key_size(17) + 8;
  const std::string out = encode_sized(size, [&](Writer& writer) {
    writer.write_varint_field(1, 150);
    writer.write_bytes_field(2, payload);
    writer.write_message_header(3, 0);
    // 16 is the lowest field number whose key needs two bytes: (16 << 3) | 5 is 133, written as
    // 0x85 0x01.
    writer.write_key(16, WireType::kThirtyTwoBit);
    // Fixed-width values go out lowest byte first, so this constant appears as 1, 2, 3, 4 in the
    // expected bytes.
    writer.write_fixed32(0x04030201);
    writer.write_key(17, WireType::kSixtyFourBit);
    writer.write_fixed64(0x0807060504030201ULL);
  });
  const std::string expected =
      bytes({0x08, 0x96, 0x01, 0x12, 0xC8, 0x01}) + payload +
      bytes({0x1A, 0x00, 0x85, 0x01, 1, 2, 3, 4, 0x89, 0x01, 1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(out, expected);
}

TEST(WriterTest, ReaderReadsBackWhatWriterWrote) {
  const std::vector<uint64_t> values = {
      0, 1, 127, 128, 1u << 31, uint64_t{1} << 63, std::numeric_limits<uint64_t>::max()};
  size_t size = 0;
  for (uint64_t value : values) size += varint_field_size(7, value);
  const std::string out = encode_sized(size, [&](Writer& writer) {
    for (uint64_t value : values) writer.write_varint_field(7, value);
  });
  Reader reader(out);
  for (uint64_t expected : values) {
    Key key;
    uint64_t value = 0;
    // A read starts where the previous one ended, so a failure stops the test instead of
    // misreading all later values.
    ASSERT_TRUE(reader.read_key(key).ok());
    EXPECT_EQ(key.field, 7u);
    ASSERT_TRUE(reader.read_uint64(key.wire_type, value).ok());
    EXPECT_EQ(value, expected);
  }
  // Nothing may be left over, which also shows that the summed sizes did not exceed what was
  // written.
  EXPECT_FALSE(reader.more());
}

}  // namespace
}  // namespace varnok::wire
