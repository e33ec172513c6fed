// Through the real binary: scripts that once held a worker for good past their deadline
// (code LuaJIT ran with hooks off, a WebAssembly start function, C loops that run no
// instruction) or crashed the process (nested coroutines). Each call ends at its deadline
// or with a Lua error, the next call is served, no worker is held and the process burns no
// CPU afterwards.
#include <gmock/gmock.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "service_fixture.h"

namespace varnok::testing {
namespace {

constexpr std::chrono::milliseconds kTimeout{500};

// User plus system CPU time of the process so far, from /proc.
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stol(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

struct Runaway {
  std::string name;
  std::string handler_body;
};

class RunawayTest : public ::testing::TestWithParam<Runaway> {
 protected:
  static void SetUpTestSuite() {
    service_ = new ServiceUnderTest();
    if (!service_->start({}, {{"LAMBDA_TIMEOUT", std::to_string(kTimeout.count()) + "ms"}})) {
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
  void SetUp() override { ASSERT_NE(service_, nullptr) << "the service did not start"; }

  static void expect_alive() {
    RawReply reply = service_->run(request_for("alive", std::nullopt));
    ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
    EXPECT_EQ(reply.messages, std::vector<std::string>{response_bytes(R"({"ok":true})")});
  }

  // A call per worker and more: a worker still held leaves some of them to wait past the
  // timeout of the next ones.
  static void expect_no_worker_held() {
    const int calls = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 0; i < calls; ++i) expect_alive();
  }

  // Over a second of wall time the idle service uses a small share of one core.
  static void expect_no_cpu_burnt() {
    const pid_t pid = service_->service->process->pid();
    const auto before = cpu_time(pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(cpu_time(pid) - before, std::chrono::milliseconds(250))
        << "the service kept a core busy after the call";
  }

  static inline ServiceUnderTest* service_ = nullptr;
};

TEST_P(RunawayTest, EndsAtTheDeadlineAndTheServiceGoesOn) {
  const std::string id = "runaway_" + GetParam().name;
  service_->store.add_script(id, "{handler = function() " + GetParam().handler_body + " end}");
  RawCallOptions patient;
  patient.timeout = std::chrono::seconds(20);
  RawReply reply = service_->run(request_for(id, std::nullopt), patient);
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::CANCELLED) << reply.status.error_message();
  EXPECT_EQ(reply.status.error_message(), "Timeout expired");
  EXPECT_LT(reply.elapsed, kTimeout + std::chrono::milliseconds(400)) << "the stop came late";
  expect_alive();
  expect_no_worker_held();
  expect_no_cpu_burnt();
}

// (module (func $s (loop $l br $l)) (start $s)): a start function that never returns.
constexpr char kEndlessStart[] =
    R"(\0\97\115\109\1\0\0\0\1\4\1\96\0\0\3\2\1\0\8\1\0\10\9\1\7\0\3\64\12\0\11\11)";

INSTANTIATE_TEST_SUITE_P(
    Scripts, RunawayTest,
    ::testing::Values(
        Runaway{"MessageHandlerOfTheStopError",
                "xpcall(function() while true do end end, function(e) while true do end end) "
                "return {}"},
        Runaway{"GcFinalizer",
                "local p = newproxy(true) "
                "getmetatable(p).__gc = function() while true do end end "
                "p = nil collectgarbage() return {}"},
        Runaway{"JitAttachCallback",
                "jit.attach(function() while true do end end, 'trace') "
                "local s = 0 for i = 1, 1e7 do s = s + i end return {s = s}"},
        Runaway{"WebAssemblyStartFunction",
                "local wasmer = require('wasmer') local store = wasmer.Store() "
                "wasmer.Instance(wasmer.Module(store, \"" +
                    std::string(kEndlessStart) + "\")) return {}"},
        Runaway{"ReadingALineOfNulBytes", "io.open('/dev/zero'):read('*l') return {}"},
        Runaway{"SortingMillionsOfValues",
                "local t = {} for i = 1, 4e6 do t[i] = (i * 7919) % 1000003 end "
                "table.sort(t) return {}"},
        Runaway{"PatternBacktracking", "return {found = string.rep('a', 1600):find('.-.-.-b')}"}),
    CaseName());

// Nested coroutines past what the C stack holds: a Lua error, not a crash of the process.
TEST_F(RunawayTest, NestedCoroutinesEndWithALuaError) {
  service_->store.add_script("nest", R"({handler = function()
    local function nest() coroutine.resume(coroutine.create(nest)) end nest()
    local depth, why = 0, nil
    local function deeper()
      depth = depth + 1
      local ok, e = coroutine.resume(coroutine.create(deeper))
      if not ok and not why then why = e end
    end
    deeper()
    return {depth = depth > 100, why = why}
  end})");
  RawReply reply = service_->run(request_for("nest", std::nullopt));
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages,
            std::vector<std::string>{response_bytes(R"({"depth":true,"why":"C stack overflow"})")});
  expect_alive();
}

}  // namespace
}  // namespace varnok::testing
