// LAMBDA_MEMORY_LIMIT and LAMBDA_TIMEOUT texts, and the deadline they give a call.
#include "lambda_server/call_limits.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "varnok/testing/status_is.h"

namespace varnok::lambda_server {
namespace {

using std::chrono::milliseconds;
using varnok::testing::StatusIs;

// Feeds limit texts to parse_memory_limit and parse_timeout, then checks how call_deadline
// combines a parsed timeout with the caller's own deadline. Both tables follow one pattern: a
// refused text must give kInvalidArgument with the variable and the quoted text in the message,
// and an accepted one must give the exact value. The deadline test passes in its own current time,
// so its results are exact.
struct MemoryLimitCase {
  std::string text;
  std::optional<size_t> expected;  // std::nullopt: refused
};

// The quotes keep the empty text and the leading blank of " 64M" visible in failure output.
void PrintTo(const MemoryLimitCase& c, std::ostream* os) { *os << "\"" << c.text << "\""; }

class MemoryLimitTest : public ::testing::TestWithParam<MemoryLimitCase> {};

TEST_P(MemoryLimitTest, Parses) {
  absl::StatusOr<size_t> bytes = parse_memory_limit(GetParam().text);
  // Tests whether a value is present, not whether it is nonzero: "0" expects 0 and so goes on to
  // the success checks below.
  if (!GetParam().expected) {
    ASSERT_FALSE(bytes.ok()) << *bytes;
    EXPECT_THAT(bytes,
                StatusIs(absl::StatusCode::kInvalidArgument,
                         ::testing::HasSubstr("LAMBDA_MEMORY_LIMIT \"" + GetParam().text + "\"")));
    return;
  }
  ASSERT_TRUE(bytes.ok()) << bytes.status();
  EXPECT_EQ(*bytes, *GetParam().expected);
}

// A refused row must fail as a whole, with no partial reading: "64MB" does not count as 64M.
// 17179869184 is 2^34 and fits by itself, but G multiplies it by 2^30 and gives 2^64, one more
// than a 64-bit size_t holds. The size_t{2} keeps the shift for 2G out of 32-bit arithmetic.
INSTANTIATE_TEST_SUITE_P(
    Texts, MemoryLimitTest,
    ::testing::Values(MemoryLimitCase{"0", 0}, MemoryLimitCase{"1000", 1000},
                      MemoryLimitCase{"0064", 64},
                      // Suffixes are binary: K = 1024.
                      MemoryLimitCase{"1K", 1024}, MemoryLimitCase{"64M", 64u << 20},
                      MemoryLimitCase{"64m", 64u << 20}, MemoryLimitCase{"2G", size_t{2} << 30},
                      MemoryLimitCase{"3k", 3072}, MemoryLimitCase{"0G", 0},
                      MemoryLimitCase{"", std::nullopt}, MemoryLimitCase{"M", std::nullopt},
                      MemoryLimitCase{"64MB", std::nullopt}, MemoryLimitCase{"64 M", std::nullopt},
                      MemoryLimitCase{" 64M", std::nullopt}, MemoryLimitCase{"-1", std::nullopt},
                      MemoryLimitCase{"1.5G", std::nullopt}, MemoryLimitCase{"1T", std::nullopt},
                      MemoryLimitCase{"0x100", std::nullopt},
                      // Does not fit in 64 bits, before or after the suffix.
                      MemoryLimitCase{"18446744073709551616", std::nullopt},
                      MemoryLimitCase{"17179869184G", std::nullopt}));

// Validity needs its own flag here, because an empty expected value already means an accepted text
// without a cap. The default lets refused rows leave the third field out.
struct TimeoutCase {
  std::string text;
  bool valid;
  std::optional<milliseconds> expected = std::nullopt;  // when valid; std::nullopt: no cap
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << "\"" << c.text << "\""; }

class TimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(TimeoutTest, Parses) {
  // Two layers carry two answers: the StatusOr says whether the text was accepted, the optional
  // inside it whether there is a cap.
  absl::StatusOr<std::optional<milliseconds>> timeout = parse_timeout(GetParam().text);
  if (!GetParam().valid) {
    ASSERT_FALSE(timeout.ok());
    EXPECT_THAT(timeout,
                StatusIs(absl::StatusCode::kInvalidArgument,
                         ::testing::HasSubstr("LAMBDA_TIMEOUT \"" + GetParam().text + "\"")));
    return;
  }
  ASSERT_TRUE(timeout.ok()) << timeout.status();
  // Compares the optionals themselves, so "0s" passes only with std::nullopt; a cap of 0 ms would
  // fail.
  EXPECT_EQ(*timeout, GetParam().expected);
}

// Units are case-sensitive, unlike the memory suffixes: "30S" is refused while "64m" is taken
// there. The last row is about 6e18 ms, which a signed 64-bit count could still hold, so the
// parser's upper bound lies below that range.
INSTANTIATE_TEST_SUITE_P(Texts, TimeoutTest,
                         ::testing::Values(TimeoutCase{"30s", true, milliseconds(30000)},
                                           TimeoutCase{"500ms", true, milliseconds(500)},
                                           TimeoutCase{"2m", true, milliseconds(120000)},
                                           TimeoutCase{"1ms", true, milliseconds(1)},
                                           // Zero is no cap, as for the memory limit.
                                           TimeoutCase{"0s", true, std::nullopt},
                                           // A bare number has no unit to go by.
                                           TimeoutCase{"30", false}, TimeoutCase{"", false},
                                           TimeoutCase{"s", false}, TimeoutCase{"30 s", false},
                                           TimeoutCase{"1.5s", false}, TimeoutCase{"-1s", false},
                                           TimeoutCase{"30S", false}, TimeoutCase{"1h", false},
                                           TimeoutCase{"30sec", false},
                                           TimeoutCase{"99999999999999m", false}));

// One reading of the clock serves as the base for all the expected times; reading it again for
// each check would make the equalities fail by the time passed in between.
TEST(CallDeadlineTest, TheEarlierOfCallerDeadlineAndTimeoutWins) {
  const auto now = std::chrono::system_clock::now();
  const auto far = now + std::chrono::hours(1);
  const auto near = now + milliseconds(200);
  EXPECT_EQ(call_deadline(far, std::nullopt, now), far);
  // The caller allows an hour and the timeout 500 ms, so the timeout decides; in the next check
  // the caller's 200 ms is shorter and stays.
  EXPECT_EQ(call_deadline(far, milliseconds(500), now), now + milliseconds(500));
  EXPECT_EQ(call_deadline(near, milliseconds(500), now), near);
  // A caller without a deadline gets the timeout.
  EXPECT_EQ(call_deadline(std::chrono::system_clock::time_point::max(), milliseconds(500), now),
            now + milliseconds(500));
  // With neither limit, the maximum time point must come back unchanged, still meaning no
  // deadline.
  EXPECT_EQ(call_deadline(std::chrono::system_clock::time_point::max(), std::nullopt, now),
            std::chrono::system_clock::time_point::max());
}

}  // namespace
}  // namespace varnok::lambda_server
