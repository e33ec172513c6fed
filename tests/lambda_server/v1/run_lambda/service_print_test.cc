// Through the real binary: a script's print reaches the log only under LAMBDA_PRINT=1, as an
// INFO record naming the lambda; otherwise it is dropped, even at trace level.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service_fixture.h"

namespace varnok::testing {
namespace {

constexpr const char* kPrinter = R"({handler = function(event)
  print("greeting", event.name, 1.5, nil)
  print("two\nlines")
  return {done = true}
end})";

void expect_done(ServiceUnderTest& service, const std::string& id) {
  RawReply reply = service.run(request_for(id, std::string(R"({"name":"Ada"})")));
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages, std::vector<std::string>{response_bytes(R"({"done":true})")});
}

TEST(LambdaPrintTest, WritesInfoRecordsWithTheLambdaId) {
  ServiceUnderTest service;
  ASSERT_TRUE(service.start({}, {{"LAMBDA_PRINT", "1"}}));
  service.store.add_script("printer", kPrinter);
  service.store.add_script("other", kPrinter);
  varnok::testing::Process& process = *service.service->process;
  LogWatch log(process);
  expect_done(service, "printer");
  expect_done(service, "other");
  for (const std::string record :
       {"INFO  common::lua_preload] greeting\tAda\t1.5\tnil lambda_id=printer",
        "INFO  common::lua_preload] two",
        "INFO  common::lua_preload] greeting\tAda\t1.5\tnil lambda_id=other"}) {
    EXPECT_TRUE(log.wait_for(record).has_value()) << record << "\n" << process.stderr_text();
  }
  // A message's further lines are indented; the fields follow its last line.
  const std::vector<std::string>& lines = process.stderr_lines();
  auto two = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.ends_with("INFO  common::lua_preload] two");
  });
  ASSERT_NE(two, lines.end());
  ASSERT_NE(two + 1, lines.end());
  EXPECT_EQ(*(two + 1), "    lines lambda_id=printer");
}

// The pipeline's DEBUG record of the answer comes after the script's prints on the same
// thread: once it is there, a print record would be too.
TEST_F(PipelineServiceTest, PrintIsDroppedWithoutLambdaPrintEvenAtTraceLevel) {
  store().add_script("quiet-printer", kPrinter);
  LogWatch log(process());
  expect_done(service(), "quiet-printer");
  const std::string answered = pipeline_record(
      log::Level::kDebug, R"(Lambda response is event: "{\"done\":true}", len(event_data): 0)");
  ASSERT_TRUE(log.wait_for(answered).has_value()) << process().stderr_text();
  EXPECT_FALSE(log.contains("greeting")) << process().stderr_text();
  EXPECT_FALSE(log.contains("common::lua_preload")) << process().stderr_text();
}

}  // namespace
}  // namespace varnok::testing
