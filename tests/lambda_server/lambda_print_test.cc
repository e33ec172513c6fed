// LAMBDA_PRINT takes 1 or 0; anything else stops start-up with a message naming it.
#include "lambda_server/lambda_print.h"

#include <gtest/gtest.h>

#include <string>

#include "varnok/testing/status_is.h"

namespace varnok::lambda_server {
namespace {

using varnok::testing::StatusIs;

// Checks that parse_lambda_print maps "1" to true and "0" to false, and refuses near misses with a
// message that quotes the text. The status is asserted before the result is dereferenced, since a
// failed StatusOr holds no bool to read.
TEST(LambdaPrintTest, OneWritesZeroDrops) {
  ASSERT_TRUE(parse_lambda_print("1").ok());
  EXPECT_TRUE(*parse_lambda_print("1"));
  ASSERT_TRUE(parse_lambda_print("0").ok());
  EXPECT_FALSE(*parse_lambda_print("0"));
}

TEST(LambdaPrintTest, OtherTextsAreRefused) {
  // Neither trimming nor numeric reading is allowed: "1 " and "01" are refused although both could
  // be read as 1.
  for (const std::string text : {"", "yes", "true", "on", " 1", "1 ", "01", "2"}) {
    absl::StatusOr<bool> parsed = parse_lambda_print(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_THAT(
        parsed,
        StatusIs(absl::StatusCode::kInvalidArgument,
                 "LAMBDA_PRINT \"" + text +
                     "\" is not valid: expected 1 (print writes log records) or 0 (print output "
                     "is dropped)"));
  }
}

}  // namespace
}  // namespace varnok::lambda_server
