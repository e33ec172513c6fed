// Calls through the service binary at the same time: each has its own Lua
// state and its own answer, and a handler that keeps its worker busy neither
// stops the other worker nor outlives its caller's deadline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "lambda_store.h"
#include "varnok/wire/store_v1.h"

namespace varnok::testing {
namespace {

// Module code runs once per state: `loads` and `calls` are 1 in a fresh state.
constexpr char kCountingScript[] = R"lua(
loads = (loads or 0) + 1
return {
  handler = function(event)
    calls = (calls or 0) + 1
    local sum = 0
    for i = 1, 20000 do sum = sum + i % 7 end
    return {n = event.n * 2, s = event.s, echoed = event.data, loads = loads, calls = calls,
            sum = sum}
  end,
}
)lua";

// Creates "<dir>/started", then spins until "<dir>/stop" exists (at most a
// minute).
constexpr char kSpinningScript[] = R"lua(
{
  handler = function(event)
    assert(io.open(event.dir .. "/started", "w")):close()
    local give_up = os.time() + 60
    while os.time() < give_up do
      local stop = io.open(event.dir .. "/stop", "r")
      if stop then
        stop:close()
        return {stopped = true}
      end
    end
    return {stopped = false}
  end,
}
)lua";

// Marks "<dir>/started-<n>", then waits (at most five seconds) until all of
// started-1 .. started-<workers> exist, that is until that many calls run at once.
constexpr char kTogetherScript[] = R"lua(
{
  handler = function(event)
    assert(io.open(event.dir .. "/started-" .. event.n, "w")):close()
    local give_up = os.time() + 5
    repeat
      local all = true
      for i = 1, event.workers do
        local started = io.open(event.dir .. "/started-" .. i, "r")
        if started then started:close() else all = false end
      end
      if all then return {together = true} end
    until os.time() > give_up
    return {together = false}
  end,
}
)lua";

// Waits for the Store through its context: the Store already has the file.
constexpr char kStoringScript[] = R"lua(
{
  handler = function(event, context)
    local info = context:generateFileFromContents("stored.txt", "hello")
    return {id = info.id, filename = info.filename, size = info.size, n = event.n}
  end,
}
)lua";

// FindFileInfos finds "stored.txt", once released.
FakeAnswer held_file_found() {
  wire::store_v1::FindFileInfosResponse found;
  found.file_infos.push_back(wire::store_v1::FileInfo{"file-1", 5, "stored.txt", std::nullopt});
  return FakeAnswer::message(wire::store_v1::encode(found)).held();
}

std::string base64_unpadded(std::string_view bytes) {
  std::string text;
  absl::Base64Escape(absl::string_view(bytes.data(), bytes.size()), &text);
  return text.substr(0, text.find('='));
}

std::string json_quoted(const std::string& text) { return "\"" + text + "\""; }

bool wait_for_file(const std::string& path) {
  auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class ConcurrentCallsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()); }
  ServiceUnderTest service_;
};

// Calls that the service itself gives up after LAMBDA_TIMEOUT, while their callers would
// wait far longer: a caller's own deadline races the service's answer to it (by the 10 ms
// the service answers early), which a slow machine or a sanitizer build can lose, so the
// stages reached at a deadline are tested at the timeout, which ends the call the same way.
class TimedOutCallsTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kTimeout{500};

  void SetUp() override {
    ASSERT_TRUE(service_.start({}, {{"LAMBDA_TIMEOUT", std::to_string(kTimeout.count()) + "ms"}}));
    patient_.timeout = std::chrono::seconds(20);
  }
  ServiceUnderTest service_;
  RawCallOptions patient_;
};

TEST_F(ConcurrentCallsTest, ManyCallsAtOnceEachGetTheirOwnStateAndAnswer) {
  constexpr int kCalls = 64;
  // Every FindLambda answer is held until all calls wait for it, so that all
  // of them reach the workers together.
  service_.store.add_answer("counting", lambda_answer("counting", kCountingScript).held());

  std::vector<RawReply> replies(kCalls);
  std::vector<std::string> expected(kCalls);
  std::latch ready(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    std::string data(static_cast<size_t>(i % 5 + 1), static_cast<char>('a' + i % 26));
    std::string s = "call-" + std::to_string(i);
    expected[i] = response_bytes(R"({"calls":1,"echoed":)" + json_quoted(base64_unpadded(data)) +
                                 R"(,"loads":1,"n":)" + std::to_string(2 * i) + R"(,"s":)" +
                                 json_quoted(s) + R"(,"sum":59998})");
    callers.emplace_back([&, i, data, s] {
      wire::lambda_v1::RunLambdaRequest request = request_for(
          "counting", R"({"n":)" + std::to_string(i) + R"(,"s":)" + json_quoted(s) + "}", data);
      ready.arrive_and_wait();
      replies[i] = service_.run(request);
    });
  }
  bool all_waiting =
      service_.store.fake().wait_for_calls(FakeStore::kFindLambda, kCalls, kPatience);
  service_.store.fake().release(FakeStore::kFindLambda);
  for (std::thread& caller : callers) caller.join();
  ASSERT_TRUE(all_waiting);

  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(replies[i].status.ok()) << i << ": " << replies[i].status.error_message();
    EXPECT_EQ(replies[i].messages, std::vector<std::string>{expected[i]}) << i;
  }
}

// A promise of one call's reply, made on a thread of its own.
std::future<RawReply> run_async(ServiceUnderTest& service,
                                wire::lambda_v1::RunLambdaRequest request,
                                RawCallOptions options = {}) {
  return std::async(std::launch::async, [&service, request = std::move(request), options] {
    return service.run(request, options);
  });
}

// One call per worker, each waiting until all of them run: a worker still held by an
// endless handler leaves one of them queued, and the others give up waiting.
void expect_every_worker_free(ServiceUnderTest& service, int workers) {
  TempDir dir;
  service.store.add_script("together", kTogetherScript);
  RawCallOptions patient;
  patient.timeout = std::chrono::seconds(20);
  std::vector<std::future<RawReply>> together;
  for (int i = 1; i <= workers; ++i) {
    together.push_back(
        run_async(service,
                  request_for("together", R"({"dir":)" + json_quoted(dir.path()) + R"(,"n":)" +
                                              std::to_string(i) + R"(,"workers":)" +
                                              std::to_string(workers) + "}"),
                  patient));
  }
  for (std::future<RawReply>& call : together) {
    RawReply after = call.get();
    ASSERT_TRUE(after.status.ok()) << after.status.error_message();
    EXPECT_EQ(after.messages, std::vector<std::string>{response_bytes(R"({"together":true})")});
  }
}

TEST_F(ConcurrentCallsTest, BusyHandlerLeavesTheOtherWorkerServing) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one worker only";
  TempDir dir;
  service_.store.add_script("spin", kSpinningScript);
  service_.store.add_script("quick", "{handler = function(e) return {quick = e.i} end}");

  std::future<RawReply> spinning =
      run_async(service_, request_for("spin", R"({"dir":)" + json_quoted(dir.path()) + "}"));
  ASSERT_TRUE(wait_for_file(dir.path() + "/started"));

  for (int i = 0; i < 8; ++i) {
    RawReply quick = service_.run(request_for("quick", R"({"i":)" + std::to_string(i) + "}"));
    ASSERT_TRUE(quick.status.ok()) << quick.status.error_message();
    EXPECT_EQ(quick.messages,
              std::vector<std::string>{response_bytes(R"({"quick":)" + std::to_string(i) + "}")});
  }
  EXPECT_EQ(spinning.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the spinning handler returned before it was told to stop";

  dir.write("stop", "");
  RawReply stopped = spinning.get();
  ASSERT_TRUE(stopped.status.ok()) << stopped.status.error_message();
  EXPECT_EQ(stopped.messages, std::vector<std::string>{response_bytes(R"({"stopped":true})")});
}

// A handler waiting for the Store is parked, not holding a worker: more calls
// than workers all reach the Store, and other calls are answered meanwhile.
TEST_F(ConcurrentCallsTest, HandlersWaitingForTheStoreLeaveTheWorkersFree) {
  constexpr int kWaiting = 8;
  service_.store.add_script("storing", kStoringScript);
  service_.store.add_script("quick", "{handler = function() return {quick = true} end}");
  service_.store.fake().set_answer(FakeStore::kFindFileInfos, held_file_found());

  std::vector<std::future<RawReply>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(
        run_async(service_, request_for("storing", R"({"n":)" + std::to_string(i) + "}")));
  }
  bool all_parked =
      service_.store.fake().wait_for_calls(FakeStore::kFindFileInfos, kWaiting, kPatience);
  RawReply quick = service_.run(request_for("quick", std::nullopt));
  service_.store.fake().release(FakeStore::kFindFileInfos);
  ASSERT_TRUE(all_parked) << "only "
                          << service_.store.fake().calls(FakeStore::kFindFileInfos).size()
                          << " handlers reached the Store";
  ASSERT_TRUE(quick.status.ok()) << quick.status.error_message();
  EXPECT_EQ(quick.messages, std::vector<std::string>{response_bytes(R"({"quick":true})")});

  for (int i = 0; i < kWaiting; ++i) {
    RawReply reply = waiting[i].get();
    ASSERT_TRUE(reply.status.ok()) << i << ": " << reply.status.error_message();
    EXPECT_EQ(
        reply.messages,
        std::vector<std::string>{response_bytes(R"({"filename":"stored.txt","id":"file-1","n":)" +
                                                std::to_string(i) + R"(,"size":5})")})
        << i;
  }
}

// Waits for the Store through its context, then leaves a mark in event.dir.
constexpr char kMarkingStoringScript[] = R"lua(
{
  handler = function(event, context)
    local info = context:generateFileFromContents("stored.txt", "hello")
    assert(io.open(event.dir .. "/resumed", "w")):close()
    return {id = info.id, n = event.n}
  end,
}
)lua";

// The call timed out while the handler was parked on the Store: the handler
// is never resumed (its state is closed, which cancels its Store call), even
// when the Store answers later, and the service serves on.
TEST_F(TimedOutCallsTest, HandlerWaitingForTheStoreAtTheTimeoutIsNeverResumed) {
  TempDir dir;
  service_.store.add_script("storing", kMarkingStoringScript);
  service_.store.fake().set_answer(FakeStore::kFindFileInfos, held_file_found());
  RawReply reply = service_.run(
      request_for("storing", R"({"n":1,"dir":)" + json_quoted(dir.path()) + "}"), patient_);
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::CANCELLED) << reply.status.error_message();
  EXPECT_EQ(reply.status.error_message(), "Timeout expired");
  EXPECT_EQ(service_.store.fake().calls(FakeStore::kFindFileInfos).size(), 1u);
  EXPECT_TRUE(
      service_.store.fake().wait_for_cancelled_held(FakeStore::kFindFileInfos, 1, kPatience))
      << "the parked handler's Store call was not cancelled: its state is still open";

  service_.store.fake().release(FakeStore::kFindFileInfos);
  service_.store.fake().set_answer(
      FakeStore::kFindFileInfos,
      FakeAnswer::message(wire::store_v1::encode(wire::store_v1::FindFileInfosResponse{
          {wire::store_v1::FileInfo{"file-2", 5, "stored.txt", std::nullopt}}})));
  service_.store.add_script("storing_again", kStoringScript);
  RawReply after = service_.run(request_for("storing_again", R"({"n":2})"));
  ASSERT_TRUE(after.status.ok()) << after.status.error_message();
  EXPECT_EQ(after.messages, std::vector<std::string>{response_bytes(
                                R"({"filename":"stored.txt","id":"file-2","n":2,"size":5})")});
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/resumed"))
      << "the handler went on after its caller was answered";
}

// The call timed out while its lambda was being fetched: when the Store
// answers at last, the lambda must not run (its handler would store a file).
TEST_F(TimedOutCallsTest, LambdaFetchedAfterTheCallWasGivenUpIsNotRun) {
  service_.store.add_answer("storing", lambda_answer("storing", kStoringScript).held());
  RawReply reply = service_.run(request_for("storing", R"({"n":1})"), patient_);
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::CANCELLED) << reply.status.error_message();
  EXPECT_EQ(reply.status.error_message(), "Timeout expired");

  service_.store.fake().release(FakeStore::kFindLambda);
  EXPECT_FALSE(
      service_.store.fake().wait_for_calls(FakeStore::kFindFileInfos, 1, std::chrono::seconds(2)))
      << "the abandoned call ran its handler";

  service_.store.add_script("after", "{handler = function() return {after = true} end}");
  RawReply after = service_.run(request_for("after", std::nullopt));
  ASSERT_TRUE(after.status.ok()) << after.status.error_message();
}

// A handler still running at the timeout is stopped: it never
// reaches its return (which would need the "stop" file), and one record says so.
TEST_F(TimedOutCallsTest, HandlerStillRunningAtTheTimeoutIsStopped) {
  TempDir dir;
  service_.store.add_script("spin", kSpinningScript);
  LogWatch log(*service_.service->process);
  std::future<RawReply> spinning = run_async(
      service_, request_for("spin", R"({"dir":)" + json_quoted(dir.path()) + "}"), patient_);
  ASSERT_TRUE(wait_for_file(dir.path() + "/started"));

  RawReply reply = spinning.get();
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::CANCELLED) << reply.status.error_message();
  EXPECT_EQ(reply.status.error_message(), "Timeout expired");
  EXPECT_GE(reply.elapsed, kTimeout - std::chrono::milliseconds(50));

  std::optional<std::string> stopped = log.wait_for_prefix(
      "WARN  varnok_lambda_server::v1::run_lambda] Stopped a lambda whose "
      "caller is gone lambda_id=spin ran_ms=");
  EXPECT_TRUE(stopped.has_value());

  service_.store.add_script("after", "{handler = function() return {after = true} end}");
  RawReply after = service_.run(request_for("after", std::nullopt));
  ASSERT_TRUE(after.status.ok()) << after.status.error_message();
  EXPECT_EQ(after.messages, std::vector<std::string>{response_bytes(R"({"after":true})")});
}

// Endless loops on every worker, some behind their own pcall: each is stopped
// at its deadline, Noop answers meanwhile, and the workers serve the next calls.
TEST_F(ConcurrentCallsTest, EndlessHandlersOnEveryWorkerAreStoppedAtTheirDeadlines) {
  const char* const kEndless[] = {
      "{handler = function() local n = 0 while true do n = n + 1 end end}",
      "{handler = function() while true do pcall(function() while true do end end) end end}",
      "{handler = function() local t = {} for i = 1, 1e15 do t[i % 64 + 1] = i end end}",
  };
  const int workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::future<RawReply>> endless;
  RawCallOptions options;
  options.timeout = std::chrono::milliseconds(300);
  for (int i = 0; i < workers * 2; ++i) {
    std::string id = "endless" + std::to_string(i);
    service_.store.add_script(id, kEndless[i % std::size(kEndless)]);
    endless.push_back(run_async(service_, request_for(id, std::nullopt), options));
  }
  RawReply noop = varnok::testing::raw_unary(service_.channel, varnok::testing::kNoopPath, "");
  EXPECT_TRUE(noop.status.ok()) << noop.status.error_message();
  for (std::future<RawReply>& call : endless) {
    RawReply reply = call.get();
    // Which of the two deadline answers the caller sees is a race (see
    // TimedOutCallsTest); here it only matters that the call ended.
    EXPECT_THAT(reply.status.error_code(),
                ::testing::AnyOf(grpc::StatusCode::CANCELLED, grpc::StatusCode::DEADLINE_EXCEEDED))
        << reply.status.error_message();
  }

  expect_every_worker_free(service_, workers);
}

// Host functions that would run for ages in C++, where no Lua hook interrupts them, plain
// and behind the script's pcall: a template's own loop and a long socket.sleep. Each kind
// on every worker at once is stopped at its deadline and frees its worker.
TEST_F(ConcurrentCallsTest, EndlessHostCallsOnEveryWorkerAreStoppedAtTheirDeadlines) {
  const char* const kEndlessHostCalls[] = {
      "{handler = function(_, context) context:generateFileFromHelmTemplate("
      "'{{range .n}}{{end}}', {n = 4e18}, 'never.txt') end}",
      "{handler = function(_, context) while true do pcall(context.generateFileFromHelmTemplate, "
      "context, '{{range .n}}{{end}}', {n = 4e18}, 'never.txt') end end}",
      "{handler = function() require('socket').sleep(1e6) end}",
      "{handler = function() while true do pcall(require('socket').sleep, 1e6) end end}",
  };
  const int workers = std::max(1u, std::thread::hardware_concurrency());
  RawCallOptions options;
  options.timeout = std::chrono::milliseconds(300);
  for (size_t kind = 0; kind < std::size(kEndlessHostCalls); ++kind) {
    SCOPED_TRACE(kEndlessHostCalls[kind]);
    const std::string id = "endless" + std::to_string(kind);
    service_.store.add_script(id, kEndlessHostCalls[kind]);
    std::vector<std::future<RawReply>> endless;
    for (int i = 0; i < workers; ++i) {
      endless.push_back(run_async(service_, request_for(id, std::nullopt), options));
    }
    for (std::future<RawReply>& call : endless) {
      RawReply reply = call.get();
      EXPECT_THAT(reply.status.error_code(), ::testing::AnyOf(grpc::StatusCode::CANCELLED,
                                                              grpc::StatusCode::DEADLINE_EXCEEDED))
          << reply.status.error_message();
    }
    expect_every_worker_free(service_, workers);
  }
  EXPECT_TRUE(service_.store.fake().calls(FakeStore::kFindFileInfos).empty())
      << "a stopped render reached the Store";
}

// Callers that give up at every moment of a call, from before the fetch to after the
// handler returned: whatever stage each stop reaches, the service answers each of them and
// goes on serving. A stop that reached Lua code run outside a protected call once ended
// the process.
TEST_F(ConcurrentCallsTest, CallersGivingUpAtEveryMomentNeverEndTheService) {
  service_.store.add_script("busy", kCountingScript);
  // A long event takes a while to become Lua values, which widens the set-up between the
  // module chunk and the handler's start, where such a stop once landed.
  std::string event = R"({"n":1,"s":"x","list":[0)";
  for (int i = 1; i < 200000; ++i) event += "," + std::to_string(i % 1000);
  event += "]}";
  RawCallOptions patient;
  patient.timeout = std::chrono::seconds(10);
  RawReply whole = service_.run(request_for("busy", event), patient);
  ASSERT_TRUE(whole.status.ok()) << whole.status.error_message();

  // Deadlines spread from a twentieth of a whole call's time to a little past it, a pair at
  // a time so that each call meets about the timing measured; every fifth caller hangs up
  // right after sending instead.
  constexpr int kSteps = 24;
  constexpr int kRepeats = 4;
  const auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(whole.elapsed);
  for (int call = 0; call < kSteps * kRepeats; call += 2) {
    std::vector<std::future<RawReply>> pair;
    for (int i = call; i < call + 2; ++i) {
      RawCallOptions options;
      options.timeout =
          std::max(std::chrono::milliseconds(1), whole_ms * (1 + i % kSteps) * 5 / (4 * kSteps));
      options.cancel_after_sending = i % 5 == 4;
      pair.push_back(run_async(service_, request_for("busy", event), options));
    }
    for (std::future<RawReply>& reply : pair) {
      grpc::StatusCode code = reply.get().status.error_code();
      EXPECT_THAT(code, ::testing::AnyOf(grpc::StatusCode::OK, grpc::StatusCode::CANCELLED,
                                         grpc::StatusCode::DEADLINE_EXCEEDED));
    }
    varnok::testing::Process& process = *service_.service->process;
    ASSERT_FALSE(process.wait_for_exit(std::chrono::milliseconds(0)).has_value())
        << "the service ended after call " << call << ":\n"
        << process.stderr_text();
  }
  RawReply after = service_.run(request_for("busy", R"({"n":2,"s":"y"})"), patient);
  EXPECT_TRUE(after.status.ok()) << after.status.error_message();
}

}  // namespace
}  // namespace varnok::testing
