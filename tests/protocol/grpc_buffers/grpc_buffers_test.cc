// Tests of the byte buffer and status conversions at the gRPC boundary.
#include "varnok/grpc_buffers/grpc_buffers.h"

#include <grpcpp/support/slice.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "varnok/testing/status_is.h"

namespace varnok::grpc_buffers {
namespace {

using varnok::testing::StatusIs;

// Payloads are converted to gRPC buffers and back, and statuses between absl and gRPC, with
// nothing lost on either side. The three payloads cover the empty string, 1 MiB and four bytes
// holding a zero; the explicit length 4 keeps that literal from ending at its zero byte.
TEST(ByteBufferTest, BytesSurviveTheRoundTrip) {
  for (const std::string& bytes :
       {std::string(), std::string("a\0b\xff", 4), std::string(1 << 20, 'x')}) {
    grpc::ByteBuffer buffer = to_byte_buffer(bytes);
    // An empty message must still give a valid buffer, unlike the unset one tested below.
    EXPECT_TRUE(buffer.Valid());
    EXPECT_EQ(buffer.Length(), bytes.size());
    EXPECT_EQ(read_bytes(buffer), std::optional<std::string>(bytes));
  }
}

// gRPC hands received messages over in several slices; reading joins them in order.
TEST(ByteBufferTest, ReadingJoinsEverySlice) {
  std::vector<grpc::Slice> slices{grpc::Slice(std::string("first ")),
                                  grpc::Slice(std::string("second ")),
                                  grpc::Slice(std::string("third"))};
  grpc::ByteBuffer buffer(slices.data(), slices.size());
  EXPECT_EQ(read_bytes(buffer), std::optional<std::string>("first second third"));
}

TEST(ByteBufferTest, AnUnsetBufferCannotBeRead) {
  // A default-constructed buffer holds no message. The result must be nullopt and not an empty
  // string, so callers can tell the two apart.
  EXPECT_EQ(read_bytes(grpc::ByteBuffer()), std::nullopt);
}

TEST(StatusTest, CodeAndMessageCrossBothWays) {
  // Both libraries number the canonical codes 0 to 16 alike, which lets the test compare plain
  // integers.
  for (int code = 0; code <= 16; ++code) {
    // An OK status in absl drops its message, so code 0 gets none. The quotes in the other
    // messages show that the text crosses unescaped.
    const absl::Status status(static_cast<absl::StatusCode>(code),
                              code == 0 ? "" : "message \"" + std::to_string(code) + "\"");
    const grpc::Status converted = to_grpc_status(status);
    EXPECT_EQ(static_cast<int>(converted.error_code()), code);
    EXPECT_EQ(converted.error_message(), std::string(status.message()));
    EXPECT_EQ(to_absl_status(converted), status);
  }
}

TEST(MessageTooLargeTest, NamesSizeAndLimitAsGrpcDoes) {
  // The size comes first and the limit second; one byte over 4 MiB makes a swap visible in the
  // message.
  const absl::Status status = message_too_large(4194305, 4194304);
  EXPECT_THAT(
      status,
      StatusIs(
          absl::StatusCode::kOutOfRange,
          "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 "
          "bytes"));
}

}  // namespace
}  // namespace varnok::grpc_buffers
