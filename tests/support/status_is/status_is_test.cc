// StatusIs must reject what differs, or every check written with it would pass unseen.
#include "varnok/testing/status_is.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace varnok::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Matches;

TEST(StatusIsTest, MatchesTheCodeAndTheExactMessage) {
  const absl::Status status = absl::NotFoundError("no lambda named x");
  // Matches turns the matcher into a plain predicate, so a mismatch is a value to check and not a
  // failure of this test.
  EXPECT_TRUE(Matches(StatusIs(absl::StatusCode::kNotFound))(status));
  EXPECT_TRUE(Matches(StatusIs(absl::StatusCode::kNotFound, "no lambda named x"))(status));
  EXPECT_FALSE(Matches(StatusIs(absl::StatusCode::kInternal))(status));
  // A plain string has to equal the whole message; this one is a prefix and must not match.
  EXPECT_FALSE(Matches(StatusIs(absl::StatusCode::kNotFound, "no lambda named"))(status));
  EXPECT_FALSE(Matches(StatusIs(absl::StatusCode::kInternal, "no lambda named x"))(status));
}

TEST(StatusIsTest, TakesAMatcherForAPartOfTheMessage) {
  const absl::Status status = absl::InvalidArgumentError("LAMBDA_TIMEOUT \"x\" is not valid");
  EXPECT_TRUE(Matches(StatusIs(absl::StatusCode::kInvalidArgument, HasSubstr("\"x\"")))(status));
  // The code agrees here, so the rejection can come from the message alone.
  EXPECT_FALSE(Matches(StatusIs(absl::StatusCode::kInvalidArgument, HasSubstr("\"y\"")))(status));
}

TEST(StatusIsTest, ReadsTheStatusOfAStatusOr) {
  const absl::StatusOr<int> failed = absl::CancelledError("stopped");
  const absl::StatusOr<int> value = 3;
  EXPECT_TRUE(Matches(StatusIs(absl::StatusCode::kCancelled, "stopped"))(failed));
  // A StatusOr that holds a value has the status OK, so it matches kOk and no error code.
  EXPECT_FALSE(Matches(StatusIs(absl::StatusCode::kCancelled))(value));
  EXPECT_TRUE(Matches(StatusIs(absl::StatusCode::kOk))(value));
}

}  // namespace
}  // namespace varnok::testing
