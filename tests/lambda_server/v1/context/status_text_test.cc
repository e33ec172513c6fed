// The status text form: the name of every code, and how messages are quoted.
#include "lambda_server/v1/context/status_text.h"

#include <gtest/gtest.h>

#include <string>

#include "varnok/testing/case_name.h"

namespace varnok::lambda_server::v1 {
namespace {

using varnok::testing::CaseName;
using namespace std::string_literals;

// The name is also the expected result, so a case needs no separate text for it.
struct CodeCase {
  const char* name;
  absl::StatusCode code;
};

// gtest finds this by argument-dependent lookup and uses it to print the parameter, which would
// otherwise appear as raw bytes.
void PrintTo(const CodeCase& c, std::ostream* out) { *out << c.name; }

class CodeNameTest : public ::testing::TestWithParam<CodeCase> {};

// Checks the bare name first, then the same name inside the full status text, where details and
// metadata are present even when empty.
TEST_P(CodeNameTest, NamesTheCode) {
  EXPECT_EQ(status_code_name(GetParam().code), GetParam().name);
  if (GetParam().code == absl::StatusCode::kOk) return;  // an OK status keeps no message
  EXPECT_EQ(
      status_text(absl::Status(GetParam().code, "m")),
      std::string("status: ") + GetParam().name + ", message: \"m\", details: \"\", metadata: {}");
}

INSTANTIATE_TEST_SUITE_P(
    AllCodes, CodeNameTest,
    ::testing::Values(CodeCase{"Ok", absl::StatusCode::kOk},
                      CodeCase{"Cancelled", absl::StatusCode::kCancelled},
                      CodeCase{"Unknown", absl::StatusCode::kUnknown},
                      CodeCase{"InvalidArgument", absl::StatusCode::kInvalidArgument},
                      CodeCase{"DeadlineExceeded", absl::StatusCode::kDeadlineExceeded},
                      CodeCase{"NotFound", absl::StatusCode::kNotFound},
                      CodeCase{"AlreadyExists", absl::StatusCode::kAlreadyExists},
                      CodeCase{"PermissionDenied", absl::StatusCode::kPermissionDenied},
                      CodeCase{"ResourceExhausted", absl::StatusCode::kResourceExhausted},
                      CodeCase{"FailedPrecondition", absl::StatusCode::kFailedPrecondition},
                      CodeCase{"Aborted", absl::StatusCode::kAborted},
                      CodeCase{"OutOfRange", absl::StatusCode::kOutOfRange},
                      CodeCase{"Unimplemented", absl::StatusCode::kUnimplemented},
                      CodeCase{"Internal", absl::StatusCode::kInternal},
                      CodeCase{"Unavailable", absl::StatusCode::kUnavailable},
                      CodeCase{"DataLoss", absl::StatusCode::kDataLoss},
                      CodeCase{"Unauthenticated", absl::StatusCode::kUnauthenticated}),
    CaseName());

// A plain TEST may share the name CodeNameTest because the parameterized suite is registered as
// AllCodes/CodeNameTest. The values lie just outside both ends of the range: the codes run from 0
// to 16.
TEST(CodeNameTest, NumbersOutsideTheCodesReadAsUnknown) {
  EXPECT_EQ(status_code_name(static_cast<absl::StatusCode>(17)), "Unknown");
  EXPECT_EQ(status_code_name(static_cast<absl::StatusCode>(-1)), "Unknown");
}

// The quoted text includes the surrounding double quotes, since the test inserts it into the
// expected status as it stands.
struct MessageCase {
  const char* name;
  std::string message;
  std::string quoted;
};

void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

class MessageQuotingTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageQuotingTest, QuotesTheMessage) {
  EXPECT_EQ(status_text(absl::InternalError(GetParam().message)),
            "status: Internal, message: " + GetParam().quoted + ", details: \"\", metadata: {}");
}

INSTANTIATE_TEST_SUITE_P(
    Messages, MessageQuotingTest,
    ::testing::Values(
        MessageCase{"empty", "", R"("")"},
        MessageCase{"plain", "Missing response message.", R"("Missing response message.")"},
        MessageCase{"quotes_and_backslashes", R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
        MessageCase{"line_breaks_and_tabs", "a\nb\r\nc\td", R"("a\nb\r\nc\td")"},
        MessageCase{"other_controls", "nul\0 bell\a esc\x1b del\x7f"s,
                    R"("nul\0 bell\u{7} esc\u{1b} del\u{7f}")"},
        MessageCase{"c1_control", "next\xc2\x85line", R"("next\u{85}line")"},
        MessageCase{"utf8_kept", "caf\xc3\xa9 \xe2\x82\xac 'single'",
                    "\"caf\xc3\xa9 \xe2\x82\xac 'single'\""}),
    CaseName());

}  // namespace
}  // namespace varnok::lambda_server::v1
