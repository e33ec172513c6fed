// LuaSocket through parked waits against LuaSocket's plain C core: the same
// scripts, run once on a fiber whose waits park and once on the test's own
// thread where the core blocks as it always did, must give the same results,
// partial results and errors, in every timeout mode.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "varnok/exec/fiber.h"
#include "varnok/exec/io_watcher.h"
#include "varnok/exec/wait_scope.h"
#include "varnok/exec/worker_pool.h"
#include "varnok/lua/state.h"
#include "varnok/lua_preload/lua_preload.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/loopback_socket.h"
#include "varnok/testing/lua_state.h"

namespace varnok::lua_preload {
namespace {

using namespace std::chrono_literals;

// A loopback peer that follows the first line each connection sends:
//   "send <ms> <text>"  sends <text> (\n for "\\n") after <ms>, then holds
//   "close <ms> <text>" sends <text> after <ms>, then closes
//   "hold"              reads and drops everything, sends nothing
//   "GET ..."           an HTTP request: answers "hello" after 20 ms and closes
class Peer {
 public:
  // One acceptor thread takes connections and gives each its own thread, so a peer that is
  // sleeping or holding never delays another scenario.
  Peer() : listener_(64), acceptor_([this] { accept_loop(); }) {}
  // The order matters: the listener stops so that accept_loop() returns, and only after the
  // acceptor is joined can connections_ no longer grow while it is walked. Connections told to
  // send or hold end when their client closes, so clients must be closed before the Peer is
  // destroyed.
  ~Peer() {
    listener_.stop_accepting();
    acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
  }
  int port() const { return listener_.port(); }

 private:
  void accept_loop() {
    for (;;) {
      const int connection = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      // The descriptor is captured by value and belongs to serve(), which closes it. Only the
      // acceptor thread touches connections_ until the destructor has joined it.
      connections_.emplace_back([connection] { serve(connection); });
    }
  }

  static void send_all(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
      // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return instead of a SIGPIPE that would end the test
      // process.
      const ssize_t put = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) return;
      sent += static_cast<size_t>(put);
    }
  }

  // Static, so connection threads share no state with the Peer or with each other.
  static void serve(int fd) {
    std::string line;
    // The command line is read one byte at a time, so nothing after its newline is consumed.
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
    std::istringstream words(line);
    std::string command;
    int ms = 0;
    // For "hold" and "GET / ..." no number follows the command, so extraction fails, ms is 0 and
    // text stays empty; neither branch uses them.
    words >> command >> ms;
    std::string text;
    // std::ws skips the blanks after the number, and getline keeps the rest whole, including
    // spaces inside the text.
    std::getline(words >> std::ws, text);
    // A real newline would end the command line, so scripts send a backslash and an n instead.
    // 'one\\\\ntwo' in the C++ source is 'one\\ntwo' in Lua, travels as one\ntwo with a literal
    // backslash, and becomes two lines here. Each replacement removes a backslash, so the loop
    // ends.
    for (size_t at; (at = text.find("\\n")) != std::string::npos;) text.replace(at, 2, "\n");
    if (command == "GET") {
      // The delay makes it likely that the client is already waiting when the answer comes, which
      // is the case under test.
      std::this_thread::sleep_for(20ms);
      send_all(fd, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    } else if (command == "send" || command == "close") {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      send_all(fd, text);
      // Holding the connection open makes a client that wants more data run into its timeout. With
      // "close" it sees the end of the stream instead.
      if (command == "send") {
        while (recv(fd, &c, 1, 0) == 1) {
        }
      }
    } else {
      char buffer[4096];
      // Reading until the client closes keeps the receive buffer from filling, so sends to this
      // peer do not stall.
      while (recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    }
    close(fd);
  }

  varnok::testing::BoundSocket listener_;
  std::vector<std::thread> connections_;
  // Declared last so that the listener and the connection list exist before accept_loop() starts
  // using them.
  std::thread acceptor_;
};

// What every scenario has: `port`, the peer's, `show`, which gives every value
// it is passed as text, and `open`, a connection that has told the peer what to do.
constexpr char kPrelude[] = R"lua(
local port = ...
local socket = require("socket")
local function show(...)
  local parts = {}
  for i = 1, select("#", ...) do parts[i] = tostring((select(i, ...))) end
  return table.concat(parts, ",")
end
local function open(command, timeout)
  local c = assert(socket.connect("127.0.0.1", port))
  assert(c:send(command .. "\n"))
  if timeout then c:settimeout(timeout) end
  return c
end
)lua";

// Holds no expected result: the run on the plain core supplies it.
struct Scenario {
  std::string name;
  std::string code;  // after the prelude; returns one string
};

const std::vector<Scenario>& scenarios() {
  // A scenario may return only what repeats between two runs. Object addresses, ports and exact
  // byte counts vary, so they are reduced to a type, a matched prefix or a comparison.
  // partial_send_at_timeout connects to a listener that never accepts, because the peer's "hold"
  // would drain the data; 64 MiB is meant to overfill the socket buffers, so the send stops part
  // way with an index above 0 and below the full size.
  static const std::vector<Scenario> all = {
      {"line_then_partial_at_timeout",
       "local c = open('send 0 one\\\\ntwo', 0.05) "
       "return show(c:receive()) .. '|' .. show(c:receive())"},
      {"line_arriving_later_without_timeout",
       "local c = open('send 30 hello\\\\n') return show(c:receive('*l'))"},
      {"count_with_partial_and_prefix",
       "local c = open('send 0 abcd', 0.05) local a = show(c:receive(10)) "
       "local b = show(c:receive(2, 'xyz')) return a .. '|' .. b"},
      {"count_arriving_in_pieces",
       "local c = open('send 20 abcdef') return show(c:receive(4)) .. '|' .. show(c:receive(2))"},
      {"all_until_the_peer_closes", "local c = open('close 20 data') return show(c:receive('*a'))"},
      {"peer_closed_mid_line",
       "local c = open('close 10 par') return show(c:receive('*l')) .. '|' .. show(c:receive())"},
      {"total_timeout_mode",
       "local c = open('send 200 late') c:settimeout(0.03, 't') return show(c:receive())"},
      {"block_timeout_mode_zero",
       "local c = open('send 200 late') c:settimeout(0) return show(c:receive())"},
      {"nil_timeout_waits",
       "local c = open('send 20 x\\\\n') c:settimeout(nil) return show(c:receive())"},
      {"invalid_pattern", "local c = open('hold') return show(pcall(c.receive, c, '*x'))"},
      {"connection_refused",
       "local s = socket.bind('127.0.0.1', 0) local _, p = s:getsockname() s:close() "
       "return show(socket.connect('127.0.0.1', p))"},
      {"partial_send_at_timeout",
       "local c = open('hold') c:setoption('tcp-nodelay', true) "
       "local peer = assert(socket.bind('127.0.0.1', 0)) local _, p = peer:getsockname() "
       "local stuck = assert(socket.connect('127.0.0.1', p)) stuck:settimeout(0.05) "
       "local big = string.rep('x', 64 * 1024 * 1024) "
       "local n, err, last = stuck:send(big) "
       "return show(n, err, type(last), last > 0 and last < #big)"},
      {"send_range_indices",
       "local c = open('hold') return show(c:send('abcdef', 2, 4)) .. '|' .. show(c:send('', 1))"},
      {"accept_timeout_then_connection",
       "local s = assert(socket.bind('127.0.0.1', 0)) s:settimeout(0.03) "
       "local a = show(s:accept()) local _, p = s:getsockname() "
       "local c = socket.connect('127.0.0.1', p) s:settimeout(1) "
       "local got = s:accept() return a .. '|' .. tostring(got ~= nil) .. '|' .. "
       "tostring(got):match('^tcp{client}')"},
      {"udp_timeout_and_datagrams",
       "local a = socket.udp() a:setsockname('127.0.0.1', 0) a:settimeout(0.03) "
       "local first = show(a:receivefrom()) local ip, p = a:getsockname() "
       "local b = socket.udp() b:sendto('ping', ip, p) a:settimeout(1) "
       "local data, from = a:receivefrom() return first .. '|' .. show(data, from)"},
      {"connected_udp_receive",
       "local a = socket.udp() a:setsockname('127.0.0.1', 0) local ip, p = a:getsockname() "
       "local b = socket.udp() b:setpeername(ip, p) b:settimeout(0.03) "
       "local first = show(b:receive()) b:send('x') a:settimeout(1) "
       "return first .. '|' .. show(a:receive())"},
      {"select_timeout_and_readable",
       "local c = open('send 30 z') local r, w, e = socket.select({c}, nil, 0.01) "
       "local first = show(#r, #w, e) r, w, e = socket.select({c}, nil, 2) "
       "return first .. '|' .. show(#r, r[1] == c, #w, e)"},
      {"select_writable_and_sleep_only",
       "local c = open('hold') local r, w, e = socket.select(nil, {c}, 1) "
       "local first = show(#r, #w, w[c] ~= nil, e) "
       "local r2, w2, e2 = socket.select(nil, nil, 0.01) "
       "return first .. '|' .. show(#r2, #w2, e2)"},
      {"sleep_returns_nothing", "return show(socket.sleep(0.01)) .. show(socket.sleep(-1))"},
      {"name_lookups",
       "local ip = socket.dns.toip('localhost') "
       "local name = socket.dns.tohostname('127.0.0.1') "
       "local info = socket.dns.getaddrinfo('127.0.0.1') "
       "local nm = socket.dns.getnameinfo('127.0.0.1') "
       "return show(ip, type(name), info and info[1].addr, nm and nm[1])"},
      {"connect_by_name",
       "local c = assert(socket.connect('localhost', port)) c:send('send 0 named\\\\n\\n') "
       "return show(c:receive())"},
      {"http_request",
       "local http = require('socket.http') "
       "local body, code = http.request('http://127.0.0.1:' .. port .. '/') "
       "return show(body, code)"},
      {"objects_stay_luasockets",
       "local c = open('hold') return show(type(c), tostring(c):match('^tcp{client}: '), "
       "type(c:getfd()), getmetatable(c).__index.receive ~= nil)"},
  };
  return all;
}

// Runs the scenario in a fresh call state; parked: on a fiber whose
// continuations run on this thread, as a pinned worker runs them.
std::string run_scenario(const Scenario& scenario, int port, bool parked) {
  // Each run gets its own state, so modules and sockets left by the plain run cannot influence the
  // parked one. It is declared before the fiber and therefore outlives it.
  absl::StatusOr<lua::State> state = lua::make_call_state();
  if (!state.ok()) return "no state: " + std::string(state.status().message());
  lua_State* L = state->get();
  absl::Status preloaded = preload(L);
  if (!preloaded.ok()) return "no preload: " + std::string(preloaded.message());
  // Prelude and scenario are joined into one chunk, so the scenario sees port, show and open as
  // locals.
  std::string code = kPrelude;
  code += scenario.code;
  std::string result;
  // The same closure serves both modes; only where it is called differs. It leaves its outcome in
  // result, since a fiber body returns nothing to the caller.
  auto run = [&] {
    if (luaL_loadbuffer(L, code.data(), code.size(), scenario.name.c_str()) != 0) {
      result = lua_tostring(L, -1);
      return;
    }
    // The chunk's only argument, which the prelude picks up with "local port = ...".
    lua_pushinteger(L, port);
    if (lua_pcall(L, 1, 1, 0) != 0) {
      // The "error: " prefix marks a raised Lua error, and the test looks for it.
      result = "error: " + varnok::testing::up_to_traceback(lua_tostring(L, -1));
      return;
    }
    // lua_tostring gives null for anything but a string or number, and a std::string must not be
    // built from null.
    result = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "<not a string>";
  };
  // No WaitScope is involved on this path, so the waits block this thread inside the core.
  if (!parked) {
    run();
    return result;
  }
  exec::IoWatcher watcher;
  exec::WorkerPool lookups(1);
  std::mutex mutex;
  std::condition_variable continued;
  int pending = 0;
  // The callback reports that a parked wait can go on. It counts instead of setting a flag, so a
  // signal that arrives before the loop below starts waiting is not lost. Notifying under the lock
  // keeps this function from returning and destroying the condition variable while notify_all is
  // still using it.
  exec::WaitScope waits(watcher, &lookups, [&] {
    std::lock_guard lock(mutex);
    ++pending;
    continued.notify_all();
  });
  exec::Fiber fiber(run, &waits);
  // run() gives false when the fiber has parked and true once the body has finished. Each resume
  // uses up one pending continuation, and all of them happen on this thread.
  while (!fiber.run()) {
    std::unique_lock lock(mutex);
    // The limit turns a lost continuation into a result that differs from the plain one, so the
    // test fails instead of hanging.
    if (!continued.wait_for(lock, 20s, [&] { return pending > 0; })) return "never continued";
    --pending;
  }
  return result;
}

// All scenarios share one Peer, started before the first and deleted after the last. This works
// because every connection carries its own command.
class ParkedSocketsTest : public ::testing::TestWithParam<Scenario> {
 protected:
  static void SetUpTestSuite() { peer_ = new Peer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  static inline Peer* peer_ = nullptr;
};

TEST_P(ParkedSocketsTest, GivesWhatThePlainCoreGives) {
  const std::string plain = run_scenario(GetParam(), peer_->port(), false);
  const std::string parked = run_scenario(GetParam(), peer_->port(), true);
  EXPECT_EQ(parked, plain);
  // Equality alone would also hold if both runs raised the same error. Ruling out an error in the
  // plain run rules it out in the parked one too, as the two must match.
  EXPECT_EQ(plain.find("error: "), std::string::npos) << plain;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ParkedSocketsTest, ::testing::ValuesIn(scenarios()),
                         varnok::testing::CaseName());

// The waits really park: a receive that waits gives the thread back, as many
// times as it waits, instead of blocking inside the C core.
TEST(ParkedSocketsWaitTest, AWaitingReceiveParksTheFiber) {
  // Declared first and so destroyed last, after the Lua state and the client socket it owns are
  // gone. The Peer's destructor waits for that connection to end.
  Peer peer;
  exec::IoWatcher watcher;
  // Atomic because the continuation callback may run on a thread other than the one polling below.
  std::atomic<int> pending{0};
  exec::WaitScope waits(watcher, nullptr, [&] { ++pending; });
  absl::StatusOr<lua::State> state = lua::make_call_state();
  ASSERT_TRUE(state.ok());
  lua_State* L = state->get();
  ASSERT_TRUE(preload(L).ok());
  std::string code = kPrelude;
  // The peer waits 50 ms before it sends the line, so receive normally finds no data and has to
  // wait.
  code += "return open('send 50 later\\\\n'):receive()";
  std::string result;
  exec::Fiber fiber(
      [&] {
        luaL_loadbuffer(L, code.data(), code.size(), "parks");
        lua_pushinteger(L, peer.port());
        result = lua_pcall(L, 1, 1, 0) == 0 ? lua_tostring(L, -1) : "error";
      },
      &waits);
  int parks = 0;
  while (!fiber.run()) {
    ++parks;
    // A new deadline for each park, so a continuation that never comes fails the test instead of
    // leaving it to poll forever.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (pending.load() == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up);
      std::this_thread::sleep_for(1ms);
    }
    --pending;
  }
  EXPECT_EQ(result, "later");
  // The right text alone would also come from a core that blocks; only a park shows that the
  // thread was given back. The exact number depends on timing, so one is the minimum asked for.
  EXPECT_GE(parks, 1);
}

}  // namespace
}  // namespace varnok::lua_preload
