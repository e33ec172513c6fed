// PORT: decimal text from 0 to 65535, nothing else.
#include "lambda_server/listen_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "varnok/testing/case_name.h"
#include "varnok/testing/status_is.h"

namespace varnok::lambda_server {
namespace {

using varnok::testing::StatusIs;

// Runs port texts through parse_listen_port and compares the result with the expected number, or
// with a kInvalidArgument status when the row expects none. One parameterized test serves both
// outcomes and returns early for refused texts.
struct PortCase {
  std::string text;
  std::optional<uint16_t> expected;  // std::nullopt: refused
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << "\"" << c.text << "\""; }

class ListenPortTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(ListenPortTest, Parses) {
  absl::StatusOr<uint16_t> port = parse_listen_port(GetParam().text);
  // Port 0 is a present value, so the "0" row takes the success path.
  if (!GetParam().expected) {
    ASSERT_FALSE(port.ok()) << *port;
    EXPECT_THAT(port, StatusIs(absl::StatusCode::kInvalidArgument,
                               ::testing::HasSubstr("0.0.0.0:" + GetParam().text)));
    return;
  }
  ASSERT_TRUE(port.ok()) << port.status();
  EXPECT_EQ(*port, *GetParam().expected);
}

// Leading zeros are accepted at any length shown and do not switch to octal: "03002" is 3002. The
// limit is on the value, where 65535 is the largest that uint16_t holds; 65536 must be refused,
// not wrapped to 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, ListenPortTest,
    ::testing::Values(PortCase{"3002", 3002}, PortCase{"03002", 3002}, PortCase{"0000003002", 3002},
                      PortCase{"0", 0}, PortCase{"65535", 65535}, PortCase{"65536", std::nullopt},
                      PortCase{"99999999999999999999", std::nullopt}, PortCase{"-1", std::nullopt},
                      PortCase{"+3002", std::nullopt}, PortCase{" 3002", std::nullopt},
                      PortCase{"3002 ", std::nullopt}, PortCase{"", std::nullopt},
                      PortCase{"30o2", std::nullopt}, PortCase{"0x10", std::nullopt},
                      PortCase{"3002\n", std::nullopt}),
    varnok::testing::ShortCaseName());

}  // namespace
}  // namespace varnok::lambda_server
