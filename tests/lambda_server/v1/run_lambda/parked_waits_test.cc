// Waits that park through the service binary: sockets, child processes and
// Store calls from a script's own coroutines leave the workers free; the
// deadline ends every parked wait and what the call started; and a worker
// blocked where nothing can park it is replaced.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lambda_store.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/loopback_socket.h"
#include "varnok/testing/process.h"
#include "varnok/wire/store_v1.h"

namespace varnok::testing {
namespace {

using namespace std::chrono_literals;

// Drives the service binary with handlers that block, and checks from outside that other calls are
// still served and that stopped calls leave nothing behind. Each test registers Lua scripts in the
// fake Store, starts calls on their own threads with run_async(), and learns through a held server
// or marker files that the handlers have reached their wait. It then either releases them or lets
// LAMBDA_TIMEOUT expire. A quick call shows that the service still answers, and polling with
// eventually() confirms that sockets and child processes are gone.
std::string json_quoted(const std::string& text) { return "\"" + text + "\""; }

std::future<RawReply> run_async(ServiceUnderTest& service,
                                wire::lambda_v1::RunLambdaRequest request,
                                RawCallOptions options = {}) {
  // The request and options are owned by the task, but the service is captured by reference and
  // must outlive the future. A future from std::async blocks in its destructor until the call
  // returns, so a test that leaves early still waits for its calls.
  return std::async(std::launch::async, [&service, request = std::move(request), options] {
    return service.run(request, options);
  });
}

template <typename Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit = kPatience) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it is checked at least once, and once more after
  // the last sleep even if the limit has passed by then.
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

pid_t pid_in(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  // Gives -1 when the file is missing, still empty or does not begin with a number, so callers can
  // poll for a value above 0.
  return in >> pid ? pid : -1;
}

// A loopback server that takes connections, reads one line from each, and
// answers "released" to all of them only when told; counts what it read and
// sees each connection's end.
class HeldServer {
 public:
  HeldServer() : listener_(128), thread_([this] { serve(); }) {}
  // The order matters: the serving thread must have ended before the descriptors are closed, or it
  // could poll or read a number that already belongs to another file. Ending the accepting is what
  // makes serve() return, so it comes before the join.
  ~HeldServer() {
    release();
    listener_.stop_accepting();
    thread_.join();
    std::lock_guard lock(mutex_);
    for (int fd : connections_) close(fd);
  }
  int port() const { return listener_.port(); }
  int lines() const { return lines_.load(); }
  int ended() const { return ended_.load(); }
  // Answers the connections accepted so far; serve() answers later ones itself once released_ is
  // set. The destructor may call this again after a test did. MSG_NOSIGNAL keeps a send to a
  // closed peer from raising SIGPIPE, and the result is ignored because a peer may be gone.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    for (int fd : connections_) (void)!send(fd, "released\n", 9, MSG_NOSIGNAL);
  }

 private:
  // Runs on thread_ until the listener reports an error or hang-up, or accept fails. Entry 0 of
  // watched is the listener and the rest are connections. The 50 ms poll limit only makes the loop
  // go round again.
  void serve() {
    std::vector<pollfd> watched{{listener_.fd(), POLLIN, 0}};
    std::vector<std::string> partial{""};
    for (;;) {
      if (poll(watched.data(), watched.size(), 50) < 0) return;
      if (watched[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      if (watched[0].revents & POLLIN) {
        const int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // Held to the end of this block, so that storing the descriptor and reading released_ are
        // one step against release(). A connection is then either in the list when release() walks
        // it or answered here, and cannot be missed by both.
        std::lock_guard lock(mutex_);
        connections_.push_back(fd);
        watched.push_back({fd, POLLIN, 0});
        partial.emplace_back();
        if (released_) (void)!send(fd, "released\n", 9, MSG_NOSIGNAL);
      }
      // A connection added just above still has revents 0, so it is skipped until the next poll
      // has looked at it.
      for (size_t i = 1; i < watched.size(); ++i) {
        if (watched[i].fd < 0 || !(watched[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[256];
        const ssize_t got = recv(watched[i].fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          ++ended_;
          watched[i].fd = -1;  // poll skips it; the descriptor closes with the server
          continue;
        }
        for (ssize_t k = 0; k < got; ++k) {
          // Counts newlines, not reads, so a line that arrives in pieces counts once and two lines
          // in one read count twice.
          if (buffer[k] == '\n') ++lines_;
        }
      }
    }
  }

  BoundSocket listener_;
  std::mutex mutex_;
  std::vector<int> connections_;
  bool released_ = false;
  std::atomic<int> lines_{0};
  std::atomic<int> ended_{0};
  // Declared last, so the thread starts after the members that serve() uses have been built.
  std::thread thread_;
};

// Connects to the held server, says it waits, and returns what it receives.
constexpr char kReceivingScript[] = R"lua(
{
  handler = function(event)
    local socket = require("socket")
    local c = assert(socket.connect("127.0.0.1", event.port))
    assert(c:send("waiting\n"))
    local line, err = c:receive()
    return {line = line, err = err, n = event.n}
  end,
}
)lua";

// Marks its start, then runs a command until "<dir>/go" exists.
constexpr char kCommandScript[] = R"lua(
{
  handler = function(event)
    local status = os.execute("touch " .. event.dir .. "/started-" .. event.n ..
                              "; while [ ! -e " .. event.dir .. "/go ]; do sleep 0.01; done; exit 3")
    return {status = status, n = event.n}
  end,
}
)lua";

constexpr char kQuickScript[] = "{handler = function() return {quick = true} end}";

class ParkedWaitsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()); }

  // The test must have registered the "quick" script first.
  void expect_quick_call_served() {
    RawReply quick = service_.run(request_for("quick", std::nullopt));
    ASSERT_TRUE(quick.status.ok()) << quick.status.error_message();
    EXPECT_EQ(quick.messages, std::vector<std::string>{response_bytes(R"({"quick":true})")});
  }

  ServiceUnderTest service_;
};

// More calls than workers all wait in a socket receive at once, and another
// call is served meanwhile: no wait holds a worker.
TEST_F(ParkedWaitsTest, SocketWaitsLeaveTheWorkersFree) {
  constexpr int kWaiting = 12;
  HeldServer server;
  service_.store.add_script("receiving", kReceivingScript);
  service_.store.add_script("quick", kQuickScript);
  std::vector<std::future<RawReply>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(
        run_async(service_, request_for("receiving", R"({"port":)" + std::to_string(server.port()) +
                                                         R"(,"n":)" + std::to_string(i) + "}")));
  }
  // The result is kept and asserted only after release(). Leaving the test here would destroy the
  // futures first, and they would block on handlers still waiting for the server's answer.
  const bool all_waiting = eventually([&] { return server.lines() == kWaiting; });
  expect_quick_call_served();
  server.release();
  ASSERT_TRUE(all_waiting) << "only " << server.lines() << " handlers reached their receive";
  for (int i = 0; i < kWaiting; ++i) {
    RawReply reply = waiting[i].get();
    ASSERT_TRUE(reply.status.ok()) << i << ": " << reply.status.error_message();
    // The whole encoded message is compared, so the order of the JSON keys counts. `err` is nil on
    // success and a Lua table holds no nil value, so it does not appear.
    EXPECT_EQ(reply.messages, std::vector<std::string>{response_bytes(R"({"line":"released","n":)" +
                                                                      std::to_string(i) + "}")});
  }
}

TEST_F(ParkedWaitsTest, ChildProcessWaitsLeaveTheWorkersFree) {
  constexpr int kWaiting = 12;
  TempDir dir;
  service_.store.add_script("command", kCommandScript);
  service_.store.add_script("quick", kQuickScript);
  std::vector<std::future<RawReply>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    // json_quoted() adds quotes but escapes nothing, which suits a plain directory path but not
    // text with quotes or backslashes.
    waiting.push_back(
        run_async(service_, request_for("command", R"({"dir":)" + json_quoted(dir.path()) +
                                                       R"(,"n":)" + std::to_string(i) + "}")));
  }
  const bool all_started = eventually([&] {
    for (int i = 0; i < kWaiting; ++i) {
      if (!std::filesystem::exists(dir.path() + "/started-" + std::to_string(i))) return false;
    }
    return true;
  });
  expect_quick_call_served();
  // Creating the empty file ends the shell loops. As in the socket test, this comes before the
  // assert, so that a failure does not leave the futures waiting on running commands.
  std::ofstream(dir.path() + "/go").close();
  ASSERT_TRUE(all_started) << "not every handler got its command running";
  for (int i = 0; i < kWaiting; ++i) {
    RawReply reply = waiting[i].get();
    ASSERT_TRUE(reply.status.ok()) << i << ": " << reply.status.error_message();
    // os.execute gives the raw wait status: exit 3 is 768.
    EXPECT_EQ(reply.messages, std::vector<std::string>{response_bytes(
                                  R"({"n":)" + std::to_string(i) + R"(,"status":768})")});
  }
}

// The waits pass through the script's own coroutines and through C functions
// that cannot yield: none of them sees anything but its own values.
struct CoroutineCase {
  // Also the lambda id under which the script is registered, so it must be unique within the
  // suite.
  std::string name;
  std::string body;  // the handler's body, with `context`, `store` and `socket` at hand
  std::string answer;
};

// All cases share one service, started once for the suite.
class CoroutineWaitsTest : public ::testing::TestWithParam<CoroutineCase> {
 protected:
  static void SetUpTestSuite() {
    service_ = new ServiceUnderTest();
    if (!service_->start()) {
      // A null service_ tells each case that the start failed, and it then stops at its first
      // assert.
      delete service_;
      service_ = nullptr;
      return;
    }
    // One fixed answer serves all cases: store().id is "file-1", store().size is 5 and
    // store().filename is "stored.txt". The expected answers below are built from these values.
    service_->store.fake().set_answer(
        FakeStore::kFindFileInfos,
        FakeAnswer::message(wire::store_v1::encode(wire::store_v1::FindFileInfosResponse{
            {wire::store_v1::FileInfo{"file-1", 5, "stored.txt", std::nullopt}}})));
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static inline ServiceUnderTest* service_ = nullptr;
};

TEST_P(CoroutineWaitsTest, SeesOnlyItsOwnValues) {
  ASSERT_NE(service_, nullptr);
  const CoroutineCase& c = GetParam();
  // The body is pasted in after the two locals, so it can use `socket` and `store()`. Its `return`
  // gives the handler's result.
  service_->store.add_script(c.name,
                             "{handler = function(event, context)\n"
                             "  local socket = require('socket')\n"
                             "  local function store() return "
                             "context:generateFileFromContents('stored.txt', 'hello') end\n" +
                                 c.body + "\nend}");
  RawReply reply = service_->run(request_for(c.name, std::nullopt));
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages, std::vector<std::string>{response_bytes(c.answer)});
}

// In "wrap", f('!') yields "file-1" .. "!" and f('again') makes the yield return 'again', giving
// "done again". In "forwarding_loop" the first resume already returns true and "file-1" with the
// coroutine dead, so the loop body never runs and #values is 2; a wait that showed up as a yield
// would enter the loop. "through_c_functions" waits inside a table.sort comparison and a
// string.gsub callback, and makes its Store call inside an __index function.
INSTANTIATE_TEST_SUITE_P(
    Shapes, CoroutineWaitsTest,
    ::testing::Values(
        CoroutineCase{
            "wrap",
            "local f = coroutine.wrap(function(a) local b = coroutine.yield(store().id .. a) "
            "socket.sleep(0.001) return 'done ' .. b end) "
            "return {first = f('!'), second = f('again')}",
            R"({"first":"file-1!","second":"done again"})"},
        CoroutineCase{"nested",
                      "local outer = coroutine.create(function() "
                      "  local inner = coroutine.create(function() socket.sleep(0.001) "
                      "    coroutine.yield('inner') return store().filename end) "
                      "  local _, a = coroutine.resume(inner) local _, b = coroutine.resume(inner) "
                      "  coroutine.yield(a) return b end) "
                      "local _, a = coroutine.resume(outer) local _, b = coroutine.resume(outer) "
                      "return {a = a, b = b, status = coroutine.status(outer)}",
                      R"({"a":"inner","b":"stored.txt","status":"dead"})"},
        CoroutineCase{"pcall_around_a_wait_in_a_coroutine",
                      "local co = coroutine.wrap(function() return pcall(function() "
                      "return store().size end) end) local ok, size = co() "
                      "return {ok = ok, size = size}",
                      R"({"ok":true,"size":5})"},
        // Scripts written for marker-forwarding keep working: they never meet a marker.
        CoroutineCase{"forwarding_loop",
                      "local co = coroutine.create(function() return store().id end) "
                      "local values = {coroutine.resume(co)} "
                      "while coroutine.status(co) ~= 'dead' do "
                      "  values = {coroutine.resume(co, coroutine.yield(values[2]))} end "
                      "return {id = values[2], yields = #values}",
                      R"({"id":"file-1","yields":2})"},
        CoroutineCase{"abandoned_after_a_wait",
                      "local co = coroutine.create(function() store() coroutine.yield('parked') "
                      "store() end) local _, v = coroutine.resume(co) co = nil "
                      "collectgarbage() return {v = v}",
                      R"({"v":"parked"})"},
        CoroutineCase{
            "through_c_functions",
            "local sorted = {3, 1, 2} "
            "table.sort(sorted, function(x, y) socket.sleep(0) return x < y end) "
            "local replaced = string.gsub('ab', '%w', function(c) "
            "socket.select(nil, nil, 0.001) return c:upper() end) "
            "local meta = setmetatable({}, {__index = function(_, k) return store().id .. k end}) "
            "return {sorted = table.concat(sorted), replaced = replaced, meta = meta.x}",
            R"({"meta":"file-1x","replaced":"AB","sorted":"123"})"}),
    varnok::testing::CaseName());

// A handler left a pipe open: its command ends with the call, which does not
// wait for it.
TEST_F(ParkedWaitsTest, PipeLeftOpenEndsWithTheCall) {
  TempDir dir;
  const std::string pid_file = dir.path() + "/pid";
  // `exec` turns the shell into the sleep, so the pid written by `echo $$` is that of the process
  // to watch. The handler loops until the file exists, so the command is known to have started
  // before the call ends.
  service_.store.add_script("popen", R"lua(
{
  handler = function(event)
    local f = io.popen("echo $$ > " .. event.pid_file .. "; exec sleep 60")
    local marked
    repeat marked = io.open(event.pid_file) until marked
    marked:close()
    return {kind = io.type(f)}
  end,
}
)lua");
  RawReply reply =
      service_.run(request_for("popen", R"({"pid_file":)" + json_quoted(pid_file) + "}"));
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages, std::vector<std::string>{response_bytes(R"({"kind":"file"})")});
  // The shell creates the file before echo writes to it, so the file may exist and still be empty;
  // hence the poll for a number.
  ASSERT_TRUE(eventually([&] { return pid_in(pid_file) > 0; }));
  const pid_t pid = pid_in(pid_file);
  // The command would sleep for 60 s, so its absence within 5 s cannot come from finishing by
  // itself.
  EXPECT_TRUE(eventually([&] { return !varnok::testing::process_running(pid); }, 5000ms))
      << "the command of the pipe left open still runs";
}

// Calls the service itself gives up after LAMBDA_TIMEOUT (so no caller's clock
// races the answer).
class TimedOutWaitsTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kTimeout{500};
  void SetUp() override {
    ASSERT_TRUE(service_.start({}, {{"LAMBDA_TIMEOUT", std::to_string(kTimeout.count()) + "ms"}}));
    // Far longer than the service's 500 ms, so the answer comes from the service. If the caller's
    // own deadline passed first, gRPC would report DEADLINE_EXCEEDED instead of CANCELLED.
    patient_.timeout = std::chrono::seconds(20);
    service_.store.add_script("quick", kQuickScript);
  }
  void expect_timed_out(const RawReply& reply) {
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::CANCELLED)
        << reply.status.error_message();
    EXPECT_EQ(reply.status.error_message(), "Timeout expired");
  }
  void expect_quick_call_served() {
    RawReply quick = service_.run(request_for("quick", std::nullopt));
    ASSERT_TRUE(quick.status.ok()) << quick.status.error_message();
  }
  ServiceUnderTest service_;
  RawCallOptions patient_;
};

// One parked wait of each kind at the deadline, on every worker at once: each
// call ends with the deadline's answer, the socket is closed, and the next call
// is served.
TEST_F(TimedOutWaitsTest, DeadlineEndsParkedSocketWaits) {
  HeldServer server;
  // A listener that never accepts, with its queue full: a connect to it waits.
  const int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(full, 0), 0);
  // The socket was bound to port 0, so the system chose the port. This reads it back into
  // `address`, which the fillers and the "connect" script then use.
  socklen_t length = sizeof address;
  getsockname(full, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, so connect() returns at once and the poll below can tell a completed
    // connection from a waiting one.
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
    // A connection that completes becomes writable. No event within 200 ms means that the
    // handshake is still pending.
    pollfd wanted{filler, POLLOUT, 0};
    if (poll(&wanted, 1, 200) == 0) break;  // this one waits: the queue is full
  }
  const std::string full_port = std::to_string(ntohs(address.sin_port));
  const std::string held_port = std::to_string(server.port());
  struct Case {
    std::string name;
    std::string script;
  };
  // Each script waits without end or for 60 s, far beyond the 500 ms timeout, so a call can only
  // end in time by being stopped. "coroutine" puts the same sleep inside a wrapped coroutine.
  const std::vector<Case> cases = {
      {"receive", "{handler = function() local c = require('socket').connect('127.0.0.1', " +
                      held_port + ") c:send('waiting\\n') return {c:receive()} end}"},
      // Should the connection complete after all (SYN cookies), it waits in its receive.
      {"connect", "{handler = function() local c = require('socket').connect('127.0.0.1', " +
                      full_port + ") return {c and c:receive()} end}"},
      {"accept",
       "{handler = function() local s = require('socket').bind('127.0.0.1', 0) "
       "return {s:accept()} end}"},
      {"sleep", "{handler = function() require('socket').sleep(60) return {} end}"},
      {"select", "{handler = function() return {require('socket').select(nil, nil, 60)} end}"},
      {"coroutine",
       "{handler = function() return {coroutine.wrap(function() "
       "return require('socket').sleep(60) end)()} end}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.store.add_script(c.name, c.script);
    std::vector<std::future<RawReply>> calls;
    for (int i = 0; i < 4; ++i)
      calls.push_back(run_async(service_, request_for(c.name, "{}"), patient_));
    for (auto& call : calls) expect_timed_out(call.get());
    expect_quick_call_served();
  }
  // Of all the cases only "receive" connects to the held server, and each of its 4 calls sends one
  // line.
  EXPECT_EQ(server.lines(), 4);
  // The server counts an end when recv() returns 0 or an error, which here follows from the
  // service closing its side. This may come slightly after the answer, so it is polled.
  EXPECT_TRUE(eventually([&] { return server.ended() == 4; }))
      << "the stopped calls' sockets are still open";
  for (int filler : fillers) close(filler);
  close(full);
}

TEST_F(TimedOutWaitsTest, DeadlineEndsParkedCommandsAndTheirProcesses) {
  TempDir dir;
  // The pid is written before `exec` replaces the shell, so it names the sleep itself. Its 25 s go
  // well past the 500 ms timeout and the 5 s allowed for each check below.
  service_.store.add_script("sleeping", R"lua(
{
  handler = function(event)
    return {os.execute("echo $$ > " .. event.dir .. "/pid-" .. event.n .. "; exec sleep 25")}
  end,
}
)lua");
  constexpr int kCalls = 6;
  std::vector<std::future<RawReply>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(run_async(service_,
                              request_for("sleeping", R"({"dir":)" + json_quoted(dir.path()) +
                                                          R"(,"n":)" + std::to_string(i) + "}"),
                              patient_));
  }
  for (auto& call : calls) expect_timed_out(call.get());
  expect_quick_call_served();
  for (int i = 0; i < kCalls; ++i) {
    const pid_t pid = pid_in(dir.path() + "/pid-" + std::to_string(i));
    // Fails if the command never wrote its pid, since pid_in() then gives -1 and there would be no
    // process to check.
    ASSERT_GT(pid, 0) << i;
    EXPECT_TRUE(eventually([&] { return !varnok::testing::process_running(pid); }, 5000ms))
        << "the command of stopped call " << i << " still runs";
  }
}

// Blocked where no wait can park it (opening a FIFO nobody writes to), on
// every worker: a second after the stop each worker is replaced, with a
// warning, and calls are served again; the stuck calls end once released.
TEST_F(TimedOutWaitsTest, WorkersStuckInStoppedCallsAreReplaced) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  service_.store.add_script("stuck", R"lua(
{
  handler = function(event)
    local f = io.open(event.fifo, "r")
    return {read = f and f:read("*a")}
  end,
}
)lua");
  // hardware_concurrency() may return 0 when the number is unknown; at least one call is made
  // then.
  const int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // Created before the calls start, so that the warnings they cause count as new lines.
  LogWatch log(*service_.service->process);
  std::vector<std::future<RawReply>> calls;
  for (int i = 0; i < workers; ++i) {
    calls.push_back(run_async(
        service_, request_for("stuck", R"({"fifo":)" + json_quoted(fifo) + "}"), patient_));
  }
  // The answers arrive while the handlers are still blocked in io.open(), because nothing has
  // opened the FIFO for writing yet.
  for (auto& call : calls) expect_timed_out(call.get());
  for (int i = 0; i < workers; ++i) {
    // Matched as a prefix, so fields after lambda_id do not matter. pipeline_record() gets no `e`
    // here, and the lambda_id field is appended by hand.
    EXPECT_TRUE(log.wait_for_prefix(
        pipeline_record(log::Level::kWarn, "Replaced a worker stuck in a stopped lambda") +
        " lambda_id=stuck"))
        << "replacement " << i;
  }
  expect_quick_call_served();
  // Releases the stuck workers: the opens return, the calls end unanswered.
  const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  // Opening a FIFO for writing waits for a reader and lets the blocked read opens go on.
  ASSERT_GE(writer, 0);
  // With its writer closed the FIFO reaches its end, so the handlers' read("*a") returns instead
  // of waiting for data.
  close(writer);
  // Checks that the service still answers after the FIFO has been released.
  expect_quick_call_served();
}

}  // namespace
}  // namespace varnok::testing
