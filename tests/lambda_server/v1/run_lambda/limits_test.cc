// Through the real binary: scripts that try to end or crash the process, the
// opt-in memory cap, and memory handed back to the system after a big call.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "service_fixture.h"
#include "varnok/testing/build_kind.h"

namespace varnok::testing {
namespace {

constexpr std::string_view kNotEnoughMemory = "not enough memory";

// Answers {"ok":true}: proves the service still serves.
constexpr const char* kAliveScript = "{handler = function() return {ok = true} end}";

void expect_alive(ServiceUnderTest& service) {
  RawReply reply = service.run(request_for("alive", std::nullopt));
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages, std::vector<std::string>{response_bytes(R"({"ok":true})")});
}

// Allocates strings of about 1 KiB each, without end.
const std::string kAllocateForever =
    "local t = {} local i = 0 while true do i = i + 1 t[i] = string.rep('x', 1000) .. i end";

class ScriptSafetyServiceTest : public PipelineServiceTest {
 protected:
  void SetUp() override {
    PipelineServiceTest::SetUp();
    store().add_script("alive", kAliveScript);
  }
};

TEST_F(ScriptSafetyServiceTest, OsExitIsCaughtAndTheServiceGoesOn) {
  store().add_script("exit", R"({handler = function()
    local ok, e = pcall(os.exit, 3)
    return {ok = ok, e = tostring(e)}
  end})");
  RawReply reply = service().run(request_for("exit", std::nullopt));
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages, std::vector<std::string>{response_bytes(
                                R"({"e":"os.exit is not available to lambdas","ok":false})")})
      << reply.messages.size();
  store().add_script("exit_uncaught", "{handler = function() os.exit(0) end}");
  reply = service().run(request_for("exit_uncaught", std::nullopt));
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(reply.status.error_message().rfind("os.exit is not available to lambdas", 0), 0u)
      << reply.status.error_message();
  expect_alive(service());
}

TEST_F(ScriptSafetyServiceTest, PatchedBytecodeIsRefusedAndTheServiceGoesOn) {
  // One constant operand of the dumped function patched: the kind of input that
  // makes LuaJIT's bytecode loader crash the process.
  store().add_script("patched", R"({handler = function()
    local dumped = string.dump(function(a) return a + 12345 end)
    local at = #dumped - 3
    local patched = dumped:sub(1, at - 1) .. string.char((dumped:byte(at) + 77) % 256) ..
                    dumped:sub(at + 1)
    local f = assert(loadstring(patched))
    return {result = f(1)}
  end})");
  RawReply reply = service().run(request_for("patched", std::nullopt));
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(reply.status.error_message().find("binary chunks are not available to lambdas"),
            std::string::npos)
      << reply.status.error_message();
  expect_alive(service());
}

TEST_F(ScriptSafetyServiceTest, WithoutACapAModestAllocationSucceeds) {
  // 100 000 strings of about 1 KiB: beyond the 64 MiB cap of the next suite.
  store().add_script("modest", R"({handler = function()
    local t = {} for i = 1, 100000 do t[i] = string.rep('x', 1000) .. i end
    return {n = #t}
  end})");
  RawReply reply = service().run(request_for("modest", std::nullopt));
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages, std::vector<std::string>{response_bytes(R"({"n":100000})")});
}

// VmRSS of the process in KiB, from /proc.
std::optional<long> resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

// Polls `condition` every 10 ms until it holds or `patience` passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(ScriptSafetyServiceTest, MemoryOfABigCallGoesBackToTheSystem) {
  if (varnok::testing::kSanitizedBuild) {
    GTEST_SKIP() << "the sanitizer's allocator takes the place of glibc's, whose arenas the "
                    "service trims";
  }
  // The handler holds about 1 GiB in strings of 8 KB (small blocks, which glibc
  // keeps in its arenas), says so through a file, and returns once the test has
  // read the peak and made the file "go".
  TempDir dir;
  store().add_script("big", R"({handler = function()
    local piece = string.rep('x', 8000)
    local t = {} for i = 1, 131072 do t[i] = piece .. i end
    local mark = assert(io.open(')" +
                                dir.path() + R"(/peak', 'w')) mark:close()
    while not io.open(')" + dir.path() +
                                R"(/go') do os.execute('sleep 0.01') end
    return {n = #t}
  end})");
  expect_alive(service());
  const pid_t pid = process().pid();
  const std::optional<long> before = resident_kib(pid);
  ASSERT_TRUE(before.has_value());

  std::future<RawReply> call = std::async(
      std::launch::async, [&] { return service().run(request_for("big", std::nullopt)); });
  const bool reached =
      eventually([&] { return std::filesystem::exists(dir.path() + "/peak"); }, 3 * kPatience);
  const std::optional<long> peak = resident_kib(pid);
  std::ofstream(dir.path() + "/go") << "go";
  RawReply reply = call.get();
  ASSERT_TRUE(reached) << "the handler did not reach its peak";
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  ASSERT_TRUE(peak.has_value());
  EXPECT_GT(*peak - *before, 900L * 1024) << "the handler did not hold about 1 GiB";

  // Most of the growth must come back: nine tenths of it.
  const long allowed = *before + (*peak - *before) / 10;
  std::optional<long> after;
  EXPECT_TRUE(eventually(
      [&] {
        after = resident_kib(pid);
        return after.has_value() && *after < allowed;
      },
      std::chrono::milliseconds(5000)));
  std::cout << "VmRSS before " << *before << " KiB, peak " << *peak << " KiB, after "
            << after.value_or(-1) << " KiB\n";
  expect_alive(service());
}

// The same service with LAMBDA_MEMORY_LIMIT=64M and LAMBDA_TIMEOUT=3s.
class MemoryCapServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new ServiceUnderTest();
    if (!service_->start({}, {{"LAMBDA_MEMORY_LIMIT", "64M"}, {"LAMBDA_TIMEOUT", "3s"}})) {
      delete service_;
      service_ = nullptr;
      return;
    }
    service_->store.add_script("alive", kAliveScript);
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(service_, nullptr) << "the service did not start"; }

  static inline ServiceUnderTest* service_ = nullptr;
};

TEST_F(MemoryCapServiceTest, EndlessAllocationFailsTheCallOnly) {
  service_->store.add_script("greedy", "{handler = function() " + kAllocateForever + " end}");
  RawReply reply = service_->run(request_for("greedy", std::nullopt));
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(reply.status.error_message().find(kNotEnoughMemory), std::string::npos)
      << reply.status.error_message();
  expect_alive(*service_);
}

TEST_F(MemoryCapServiceTest, AHandlerCanCatchTheMemoryError) {
  service_->store.add_script("careful", "{handler = function() local ok, e = pcall(function() " +
                                            kAllocateForever +
                                            " end) return {ok = ok, e = e} end}");
  RawReply reply = service_->run(request_for("careful", std::nullopt));
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages,
            std::vector<std::string>{response_bytes(R"({"e":"not enough memory","ok":false})")});
  expect_alive(*service_);
}

TEST_F(MemoryCapServiceTest, TheModestAllocationNowFails) {
  service_->store.add_script("modest", R"({handler = function()
    local t = {} for i = 1, 100000 do t[i] = string.rep('x', 1000) .. i end
    return {n = #t}
  end})");
  RawReply reply = service_->run(request_for("modest", std::nullopt));
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(reply.status.error_message().find(kNotEnoughMemory), std::string::npos)
      << reply.status.error_message();
}

// Two WebAssembly memories that each grow until refused: counted with the Lua heap, together
// they stay under the 64M cap, where uncounted each would reach the runtime's own 64 MiB.
TEST_F(MemoryCapServiceTest, WebAssemblyMemoriesCountTowardTheCap) {
  // (memory 1) and fill(), which grows a page at a time until memory.grow gives -1 and returns
  // the pages it reached.
  const std::string fill_module =
      R"(\0\97\115\109\1\0\0\0\1\5\1\96\0\1\127\3\2\1\0\5\3\1\0\1\7\8\1\4\102\105\108\108\0\0)"
      R"(\10\23\1\21\0\2\64\3\64\65\1\64\0\65\127\70\13\1\12\0\11\11\63\0\11)";
  service_->store.add_script("wasm_greedy", R"({handler = function()
    local wasmer = require('wasmer')
    local function fill()
      local store = wasmer.Store()
      return wasmer.Instance(wasmer.Module(store, ")" +
                                                fill_module + R"(")).exports.fill()
    end
    local first = fill()
    -- The first store still holds its memory: the second may not even get its first page.
    local ok, second = pcall(fill)
    return {pages = first + (ok and second or 0)}
  end})");
  RawReply reply = service_->run(request_for("wasm_greedy", std::nullopt));
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  ASSERT_EQ(reply.messages.size(), 1u);
  // The event JSON travels as text inside the response message.
  const std::string& bytes = reply.messages[0];
  const std::string key = "{\"pages\":";
  size_t at = bytes.find(key);
  ASSERT_NE(at, std::string::npos);
  const int pages = std::atoi(bytes.c_str() + at + key.size());
  EXPECT_LT(pages, 1024) << "the two memories passed the cap";
  EXPECT_GT(pages, 512) << "the memories were refused far below the cap";
  expect_alive(*service_);
}

TEST_F(MemoryCapServiceTest, TheTimeoutEndsACallWhoseCallerSetNoDeadline) {
  service_->store.add_script("slow", "{handler = function() os.execute('sleep 5') return {} end}");
  RawReply reply = service_->run(request_for("slow", std::nullopt));
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(reply.status.error_message(), "Timeout expired");
}

}  // namespace
}  // namespace varnok::testing
