// Through the real binary, under a hard RLIMIT_NOFILE of 2,048: the service raises its soft
// limit to it, a script that holds every file and socket it can get meets "Too many open
// files" while the service still accepts new connections, and no child process of a script
// inherits a descriptor. Its own executable: the test process keeps the lowered hard limit.
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "service_fixture.h"

namespace varnok::testing {
namespace {

using ::testing::HasSubstr;

constexpr rlim_t kHardLimit = 2048;

// A channel of its own, on a connection of its own: the service must accept it.
grpc::Status noop_on_a_new_connection(int port) {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), arguments);
  RawCallOptions options;
  options.timeout = std::chrono::seconds(10);
  return varnok::testing::raw_unary(channel, varnok::testing::kNoopPath, "", options).status;
}

bool wait_for_file(const std::string& path) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string open_file_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) return line;
  }
  return "";
}

class DescriptorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < kHardLimit) return;  // SetUp skips
    limit = {1024, kHardLimit};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    service_ = new ServiceUnderTest();
    if (!service_->start({}, {{"LAMBDA_TIMEOUT", "60s"}})) {
      delete service_;
      service_ = nullptr;
      return;
    }
    service_->store.add_script("alive", "{handler = function() return {ok = true} end}");
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < kHardLimit) GTEST_SKIP() << "the hard limit is below " << kHardLimit;
    ASSERT_NE(service_, nullptr) << "the service did not start";
  }

  static inline ServiceUnderTest* service_ = nullptr;
};

TEST_F(DescriptorsTest, TheSoftLimitIsRaisedToTheHardOne) {
  EXPECT_THAT(open_file_limits(service_->service->process->pid()),
              ::testing::MatchesRegex("Max open files +2048 +2048 +files *"));
}

TEST_F(DescriptorsTest, AScriptHoldingEveryDescriptorLeavesTheListenerOne) {
  TempDir dir;
  service_->store.add_script("hoard", R"({handler = function(event)
    local socket = require('socket')
    local held, why = {}, nil
    while true do
      local got, e
      if #held % 2 == 0 then got, e = io.open('/dev/null') else got, e = socket.tcp4() end
      if not got then why = e break end
      held[#held + 1] = got
    end
    os.execute('touch ' .. event.dir .. '/holding')
    while os.execute('test -e ' .. event.dir .. '/go') ~= 0 do os.execute('sleep 0.01') end
    for _, h in ipairs(held) do h:close() end
    return {held = #held, why = why}
  end})");
  RawCallOptions patient;
  patient.timeout = std::chrono::seconds(60);
  std::future<RawReply> hoard = std::async(std::launch::async, [&] {
    return service_->run(request_for("hoard", R"({"dir":")" + dir.path() + R"("})"), patient);
  });
  const bool holding = wait_for_file(dir.path() + "/holding");
  const grpc::Status during = noop_on_a_new_connection(service_->service->port);
  std::ofstream(dir.path() + "/go") << "go";
  RawReply reply = hoard.get();
  ASSERT_TRUE(holding) << "the script did not reach its hoard";
  EXPECT_TRUE(during.ok()) << "a new connection while the script held its descriptors: "
                           << during.error_message();

  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  ASSERT_EQ(reply.messages.size(), 1u);
  // Scripts got the descriptors up to the reserve, then the usual error.
  EXPECT_THAT(reply.messages[0], HasSubstr("Too many open files"));
  const std::string key = "\"held\":";
  const size_t at = reply.messages[0].find(key);
  ASSERT_NE(at, std::string::npos) << reply.messages[0];
  const int held = std::atoi(reply.messages[0].c_str() + at + key.size());
  EXPECT_GT(held, 1500) << reply.messages[0];
  std::cout << "the script held " << held << " descriptors\n";

  const grpc::Status after = noop_on_a_new_connection(service_->service->port);
  EXPECT_TRUE(after.ok()) << "a new connection afterwards: " << after.error_message();
  RawReply alive = service_->run(request_for("alive", std::nullopt));
  EXPECT_TRUE(alive.status.ok()) << alive.status.error_message();
}

TEST_F(DescriptorsTest, AChildOfAScriptInheritsNoDescriptor) {
  // The script's own file and socket, and whatever the service holds, stay with the service:
  // the child's shell has its standard streams only.
  service_->store.add_script("child", R"({handler = function()
    local file = assert(io.open('/dev/null'))
    local socket = assert(require('socket').tcp4())
    local listing = io.popen('ls /proc/$$/fd')
    local fds = listing:read('*a')
    listing:close() file:close() socket:close()
    return {fds = (fds:gsub('%s+', ' '))}
  end})");
  RawReply reply = service_->run(request_for("child", std::nullopt));
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages, std::vector<std::string>{response_bytes(R"({"fds":"0 1 2 "})")});
}

}  // namespace
}  // namespace varnok::testing
