// STORE_URL: which texts are URIs, which name a host, and the channel target they give.
#include "lambda_server/store_url.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "varnok/testing/case_name.h"
#include "varnok/testing/status_is.h"

namespace varnok::lambda_server {
namespace {

using varnok::testing::StatusIs;

// Where start-up stops for a text, or the target it connects to.
enum class Outcome { kNotAUri, kNoHost, kNoScheme, kTarget };

struct UrlCase {
  std::string text;
  Outcome outcome;
  StoreTarget target = {};
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << "\"" << c.text << "\""; }

class StoreUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(StoreUrlTest, ReachesTheExpectedStep) {
  const UrlCase& c = GetParam();
  absl::StatusOr<StoreUri> uri = parse_store_uri(c.text);
  if (c.outcome == Outcome::kNotAUri) {
    ASSERT_FALSE(uri.ok());
    EXPECT_THAT(uri, StatusIs(absl::StatusCode::kInvalidArgument));
    return;
  }
  ASSERT_TRUE(uri.ok()) << uri.status();

  absl::Status host = require_store_host(*uri);
  if (c.outcome == Outcome::kNoHost) {
    EXPECT_THAT(host, StatusIs(absl::StatusCode::kInvalidArgument));
    return;
  }
  ASSERT_TRUE(host.ok()) << host;

  absl::StatusOr<StoreTarget> target = store_target(*uri);
  if (c.outcome == Outcome::kNoScheme) {
    EXPECT_THAT(target, StatusIs(absl::StatusCode::kInvalidArgument));
    return;
  }
  ASSERT_TRUE(target.ok()) << target.status();
  EXPECT_EQ(target->tls, c.target.tls);
  EXPECT_EQ(target->host, c.target.host);
  EXPECT_EQ(target->port, c.target.port);
  EXPECT_EQ(target->grpc_target, c.target.grpc_target);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, StoreUrlTest,
    ::testing::Values(
        UrlCase{"http://127.0.0.1:3001",
                Outcome::kTarget,
                {false, "127.0.0.1", 3001, "dns:///127.0.0.1:3001"}},
        UrlCase{"http://store.example",
                Outcome::kTarget,
                {false, "store.example", 80, "dns:///store.example:80"}},
        UrlCase{"https://store.example",
                Outcome::kTarget,
                {true, "store.example", 443, "dns:///store.example:443"}},
        UrlCase{"HTTPS://store.example:8443/",
                Outcome::kTarget,
                {true, "store.example", 8443, "dns:///store.example:8443"}},
        UrlCase{"http://user:secret@store.example:3001/api?x=1",
                Outcome::kTarget,
                {false, "store.example", 3001, "dns:///store.example:3001"}},
        UrlCase{"http://[::1]:3001", Outcome::kTarget, {false, "::1", 3001, "dns:///[::1]:3001"}},
        UrlCase{
            "http://localhost:", Outcome::kTarget, {false, "localhost", 80, "dns:///localhost:80"}},
        // Any scheme but https speaks cleartext.
        UrlCase{"grpc://store.example",
                Outcome::kTarget,
                {false, "store.example", 80, "dns:///store.example:80"}},
        // A bare authority is a URI without scheme: it only fails when connecting.
        UrlCase{"localhost:3001", Outcome::kNoScheme}, UrlCase{"127.0.0.1", Outcome::kNoScheme},
        UrlCase{"/store", Outcome::kNoHost}, UrlCase{"*", Outcome::kNoHost},
        UrlCase{"http://:3001", Outcome::kNoHost}, UrlCase{"", Outcome::kNotAUri},
        UrlCase{"http://", Outcome::kNotAUri}, UrlCase{"http:///path", Outcome::kNotAUri},
        UrlCase{"http://store example", Outcome::kNotAUri},
        UrlCase{" http://store.example", Outcome::kNotAUri},
        UrlCase{"http://store.example:port", Outcome::kNotAUri},
        UrlCase{"http://store.example:65536", Outcome::kNotAUri},
        UrlCase{"http://a:1:2", Outcome::kNotAUri}, UrlCase{"http://[::1", Outcome::kNotAUri},
        UrlCase{"1http://store.example", Outcome::kNotAUri},
        UrlCase{"localhost:3001/path", Outcome::kNotAUri},
        UrlCase{"http://st\xc3\xb6re.example", Outcome::kNotAUri}),
    varnok::testing::ShortCaseName());

}  // namespace
}  // namespace varnok::lambda_server
