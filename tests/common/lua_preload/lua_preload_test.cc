// The script environment as scripts see it: print, the modules and their placement.
#include "varnok/lua_preload/lua_preload.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "varnok/logging/log.h"
#include "varnok/lua/chunk.h"
#include "varnok/lua/protected_call.h"
#include "varnok/lua/state.h"
#include "varnok/lua/stop.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/loopback_socket.h"
#include "varnok/testing/lua_state.h"

namespace varnok::lua_preload {
namespace {

constexpr PrintOptions kWriteRecords{.write = true};

// Fixture with a fully preloaded state whose log lines land in lines_. Tests drive scripts through
// run() and then look at its result, at lines_, or at both.
class PreloadTest : public varnok::testing::LuaStateTest {
 protected:
  // The log sink goes in before the base fixture's SetUp and preload(), so records written while
  // the environment is being built would be captured too. A failed preload is a fatal assertion
  // here, and GoogleTest then skips the test body.
  void SetUp() override {
    log::Options options;
    options.max_level = log::Level::kTrace;
    options.target_prefix = "common::lua_preload";
    // Without timestamps a record is the same on every run, so tests can compare whole lines.
    options.timestamps = false;
    // The sink captures this and copies each line into lines_, because a string_view does not own
    // its text. It must not outlive the fixture, which is why TearDown replaces it.
    log::install(options, [this](std::string_view line) { lines_.emplace_back(line); });
    LuaStateTest::SetUp();
    absl::Status preloaded = preload(L);
    ASSERT_TRUE(preloaded.ok()) << preloaded;
    set_print_options(L, kWriteRecords);
  }
  void TearDown() override {
    // Replaces the sink that points into this fixture with one that drops its input. Otherwise a
    // later record would be written into a destroyed lines_.
    log::install(log::Options{}, [](std::string_view) {});
  }

  // Runs a chunk and gives its first result as text, or the error text.
  absl::StatusOr<std::string> run(const std::string& code) {
    absl::Status loaded = lua::load_script(L, code, "test");
    if (!loaded.ok()) return loaded;
    // The loaded chunk is called with no arguments and exactly one result: further return values
    // are dropped, and a chunk that returns nothing yields nil. A raised error comes back as a
    // status, not as text.
    absl::StatusOr<int> results = lua::pcall_with_traceback(L, 0, 1);
    if (!results.ok()) return results.status();
    std::string text = lua::error_value_text(L, -1);
    // Empties the stack so that the next run() starts clean. The result was copied into text
    // first, since popping it lets Lua collect the string.
    lua_settop(L, 0);
    return text;
  }

  // One entry per log record, with its trailing newline.
  std::vector<std::string> lines_;
};

struct ScriptCase {
  std::string name;
  std::string code;
  std::string expected;
  // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
  // bytes of the struct.
  friend void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }
};

// PreloadTest already derives from ::testing::Test, so the parameter comes from
// WithParamInterface. TestWithParam would bring in a second Test base.
class ScriptResultTest : public PreloadTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptResultTest, GivesTheExpectedResult) {
  absl::StatusOr<std::string> result = run(GetParam().code);
  ASSERT_TRUE(result.ok()) << result.status();
  // Results are compared as text, so a number such as a CRC appears in the table as its decimal
  // digits.
  EXPECT_EQ(*result, GetParam().expected);
}

// The array marker case gives "false3true": getmetatable returns false, so the metatable is hidden
// behind a __metatable field; the length is 3; and the null at index 2 is a sentinel, not nil, so
// it leaves no hole. The marker also keeps a decoded [] apart from a plain {}, which encodes as an
// object. The placement cases pin which modules sit in package.loaded after preload and which wait
// in package.preload until required. Socket cases bind port 0, so the system picks a free port.
INSTANTIATE_TEST_SUITE_P(
    Environment, ScriptResultTest,
    ::testing::Values(
        ScriptCase{"no_debug_no_ffi", "return tostring(debug) .. ' ' .. tostring(ffi)", "nil nil"},
        ScriptCase{"crc16_check_value", "return require('crc16').compute('123456789')", "12739"},
        ScriptCase{"crc16_empty", "return require('crc16').compute('')", "0"},
        ScriptCase{"json_encode_nil", "return tostring(require('json').encode(nil))", "nil"},
        ScriptCase{"json_encode_null",
                   "local j = require('json') return tostring(j.encode(j.decode('null')))", "nil"},
        ScriptCase{"json_encode_function", "return tostring(require('json').encode(print))", "nil"},
        ScriptCase{"json_encode_object", "return require('json').encode({b = {2, 1}, a = 'x'})",
                   R"({"a":"x","b":[2,1]})"},
        ScriptCase{"json_decode_array_marker",
                   "local t = require('json').decode('[1, null, 3]') "
                   "return tostring(getmetatable(t)) .. #t .. tostring(t[2] ~= nil)",
                   "false3true"},
        ScriptCase{"json_round_trip_empty_array",
                   "local j = require('json') "
                   "return j.encode({list = j.decode('[]'), map = {}})",
                   R"({"list":[],"map":{}})"},
        ScriptCase{
            "inspect_is_preloaded_not_loaded",
            "return type(package.preload.inspect) .. ' ' .. tostring(package.loaded.inspect)",
            "function nil"},
        ScriptCase{"inspect_renders", "return require('inspect')({a = 1})", "{\n  a = 1\n}"},
        ScriptCase{"inspect_version", "return require('inspect')._VERSION", "inspect.lua 3.1.0"},
        ScriptCase{
            "periphery_table_shares_classes",
            "local p = require('periphery') return tostring(p.GPIO == require('periphery.GPIO') "
            "and p.I2C == require('periphery.I2C') and p.LED == require('periphery.LED') "
            "and p.Serial == require('periphery.Serial'))",
            "true"},
        ScriptCase{"periphery_is_preloaded", "return type(package.preload.periphery)", "function"},
        ScriptCase{"i2c_constants", "return require('periphery.I2C').I2C_M_RD", "1"},
        ScriptCase{"socket_placement",
                   "local l, p = package.loaded, package.preload "
                   "return table.concat({type(l['socket.dns']), type(l['socket.headers']), "
                   "type(p.ltn12), type(l.mime), type(p['socket.url']), type(p['socket.except']), "
                   "type(l['socket.core']), type(l['socket.http']), type(p.socket), "
                   "tostring(l.socket), tostring(l.ltn12)}, ' ')",
                   "table table function table function function table table function nil nil"},
        ScriptCase{
            "socket_core_sub_tables",
            "local core = require('socket.core') "
            "return tostring(core.dns == require('socket.dns') and "
            "core.headers == require('socket.headers') and core.url == require('socket.url'))",
            "true"},
        ScriptCase{"socket_url_loaded_during_preload", "return type(package.loaded['socket.url'])",
                   "table"},
        ScriptCase{"headers_canonic", "return require('socket.headers').canonic['content-type']",
                   "Content-Type"},
        ScriptCase{"socket_except_helpers",
                   "local e = require('socket.except') return type(e.newtry) .. type(e.protect)",
                   "functionfunction"},
        ScriptCase{"socket_helper_module", "return type(require('socket').bind)", "function"},
        ScriptCase{"socket_core_bind_serves",
                   "local core = require('socket.core') "
                   "local server = assert(core.bind('127.0.0.1', 0)) "
                   "local ip, port = server:getsockname() "
                   "local client = assert(core.connect(ip, port)) "
                   "local peer = assert(server:accept()) "
                   "assert(client:send('ping\\n')) "
                   "local line = peer:receive() "
                   "peer:close() client:close() server:close() "
                   "return ip .. ' ' .. line",
                   "127.0.0.1 ping"},
        ScriptCase{"socket_core_bind_reports_busy_port",
                   "local core = require('socket.core') "
                   "local server = assert(core.bind('127.0.0.1', 0)) "
                   "local _, port = server:getsockname() "
                   "local again, e = core.bind('127.0.0.1', port) "
                   "server:close() "
                   "return tostring(again) .. ' ' .. e",
                   "nil address already in use"},
        ScriptCase{"socket_core_bind_is_the_helpers_once_loaded",
                   "local core = require('socket.core') "
                   "return tostring(require('socket').bind == core.bind)",
                   "true"},
        ScriptCase{"mime_b64", "return (require('mime').b64('hello'))", "aGVsbG8="},
        ScriptCase{"mime_unb64", "return (require('mime').unb64('aGVsbG8='))", "hello"},
        ScriptCase{"url_parse", "return require('socket.url').parse('http://h:8/p?q').port", "8"},
        ScriptCase{"http_settings_reach_module",
                   "local http = require('socket.http') http.TIMEOUT = 7 "
                   "return tostring(http.TIMEOUT) .. type(http.request)",
                   "7function"},
        ScriptCase{"wasmer_classes",
                   "local w = require('wasmer') local names = {} "
                   "for _, n in ipairs({'Exports','Imports','Instance','Memory','Module','Store',"
                   "'Value','WasmPtr_u8'}) do names[#names + 1] = tostring(w[n] ~= nil) end "
                   "return table.concat(names, ',')",
                   "true,true,true,true,true,true,true,true"}),
    varnok::testing::CaseName());

struct ErrorCase {
  std::string name;
  std::string code;
  // Only a part of the message, because the whole text can also hold a position and a traceback.
  std::string fragment;
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

class ScriptErrorTest : public PreloadTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ScriptErrorTest, RaisesAnErrorNamingTheFault) {
  absl::StatusOr<std::string> result = run(GetParam().code);
  // The streamed *result is evaluated only when the assertion fails, and then result holds a
  // value, so reading it is valid.
  ASSERT_FALSE(result.ok()) << *result;
  EXPECT_NE(result.status().message().find(GetParam().fragment), std::string::npos)
      << result.status().message();
  // This matters most for print('ok', '\255'): the first argument converts well, yet nothing may
  // be written, so print has to convert every argument before it logs.
  EXPECT_TRUE(lines_.empty()) << "a failing call must not log";
}

// '\\255' in C++ is '\255' in Lua, the single byte 0xFF, which no UTF-8 text contains. The
// sequence case covers the top level only: encode({1, 2}) raises, while the same kind of table
// nested in an object encodes as an array, as json_encode_object shows.
INSTANTIATE_TEST_SUITE_P(
    Environment, ScriptErrorTest,
    ::testing::Values(
        ErrorCase{"loadlib_disabled", "package.loadlib('x', 'y')",
                  "package.loadlib is disabled in safe mode"},
        ErrorCase{"c_modules_refused", "require('lfs')", "can't load C modules in safe mode"},
        ErrorCase{"crc16_refuses_non_utf8", "require('crc16').compute('\\255')", "UTF-8"},
        ErrorCase{"json_encode_sequence", "require('json').encode({1, 2})", "array"},
        ErrorCase{"json_decode_garbage", "require('json').decode('{')", "line 1"},
        ErrorCase{"print_non_utf8", "print('ok', '\\255')", "UTF-8"},
        ErrorCase{"print_failing_tostring",
                  "print(setmetatable({}, {__tostring = function() error('no text') end}))",
                  "no text"}),
    varnok::testing::CaseName());

struct PrintCase {
  std::string name;
  // Lua source pasted between the parentheses of print(...), so it may hold several arguments,
  // none, or a whole expression.
  std::string arguments;
  // The text after the log prefix and before the final newline.
  std::string message;
  friend void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.name; }
};

class PrintTest : public PreloadTest, public ::testing::WithParamInterface<PrintCase> {};

TEST_P(PrintTest, LogsOneInfoRecordWithTheJoinedText) {
  ASSERT_TRUE(run("print(" + GetParam().arguments + ")").ok());
  // Checked fatally, because the next line reads lines_[0].
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "[INFO  common::lua_preload] " + GetParam().message + "\n");
}

// These conversions differ from stock print, which would show 1e21 as 1e+21 and 1e-7 as 1e-07;
// here numbers are written out in full digits. Arguments are joined with tabs, and print() without
// arguments still makes one record with an empty message.
INSTANTIATE_TEST_SUITE_P(
    Conversions, PrintTest,
    ::testing::Values(PrintCase{"no_arguments", "", ""},
                      PrintCase{"mixed", "nil, true, 1.5, 'x'", "nil\ttrue\t1.5\tx"},
                      PrintCase{"integral_double", "3.0", "3"},
                      PrintCase{"large_number_without_exponent", "1e21", "1000000000000000000000"},
                      PrintCase{"small_number_without_exponent", "1e-7", "0.0000001"},
                      PrintCase{"specials", "0/0, 1/0, -1/0", "NaN\tinf\t-inf"},
                      PrintCase{"null_sentinel", "require('json').decode('null')", "null"},
                      PrintCase{"tostring_metamethod",
                                "setmetatable({}, {__tostring = function() return 'custom' end})",
                                "custom"}),
    varnok::testing::CaseName());

// Whether print writes, and the lambda id it names, are the caller's choice; the conversion,
// and its errors, are the same either way.
struct PrintOptionsCase {
  std::string name;
  PrintOptions options;
  // Every line expected from the two print calls in the test body, in order. Empty means that
  // nothing may be written.
  std::vector<std::string> lines;
  friend void PrintTo(const PrintOptionsCase& c, std::ostream* os) { *os << c.name; }
};

// Built on LuaStateTest rather than PreloadTest, whose SetUp would already turn writing on. Here
// the test body calls preload() itself and then applies the options of its case.
class PrintOptionsTest : public varnok::testing::LuaStateTest,
                         public ::testing::WithParamInterface<PrintOptionsCase> {
 protected:
  void SetUp() override {
    // max_level keeps its default here, and the cases that write rely on that default letting INFO
    // records through.
    log::Options options;
    options.target_prefix = "common::lua_preload";
    options.timestamps = false;
    log::install(options, [this](std::string_view line) { lines_.emplace_back(line); });
    LuaStateTest::SetUp();
  }
  void TearDown() override {
    log::install(log::Options{}, [](std::string_view) {});
  }

  std::vector<std::string> lines_;
};

TEST_P(PrintOptionsTest, WritesAsAskedAndRaisesAlways) {
  ASSERT_TRUE(preload(L).ok());
  set_print_options(L, GetParam().options);
  // The second, empty print shows that a record without text is still written, and still carries
  // the id when one is set.
  ASSERT_TRUE(run("print('a', 1) print()").ok());
  EXPECT_EQ(lines_, GetParam().lines);
  // The conversion error must come even with write off, so a script does not start failing merely
  // because logging was switched on.
  EXPECT_NE(error_of("print('\\255')").find("UTF-8"), std::string::npos);
  // Compared again to show that the failing print added no record.
  EXPECT_EQ(lines_, GetParam().lines);
}

// The id follows the message as " lambda_id=hello". With an empty message this leaves two spaces
// after the bracket: one ends the prefix, the other starts the suffix. With write off the id has
// no effect.
INSTANTIATE_TEST_SUITE_P(
    Records, PrintOptionsTest,
    ::testing::Values(
        PrintOptionsCase{"off", {}, {}},
        PrintOptionsCase{"off_whatever_the_id", {.write = false, .lambda_id = "hello"}, {}},
        PrintOptionsCase{"on_with_the_lambda_id",
                         {.write = true, .lambda_id = "hello"},
                         {"[INFO  common::lua_preload] a\t1 lambda_id=hello\n",
                          "[INFO  common::lua_preload]  lambda_id=hello\n"}},
        PrintOptionsCase{"on_without_an_id",
                         {.write = true},
                         {"[INFO  common::lua_preload] a\t1\n", "[INFO  common::lua_preload] \n"}}),
    varnok::testing::CaseName());

TEST_F(PreloadTest, PrintOfATableShowsTypeAndAddress) {
  ASSERT_TRUE(run("print({})").ok());
  ASSERT_EQ(lines_.size(), 1u);
  // The address changes from run to run, so only the part up to 0x is compared.
  EXPECT_TRUE(lines_[0].starts_with("[INFO  common::lua_preload] table: 0x")) << lines_[0];
}

TEST_F(PreloadTest, PrintOfALightUserdataShowsItsAddress) {
  // The pointer is made in C++ so that its address is known and the whole line can be compared. It
  // is only printed, never dereferenced.
  lua_pushlightuserdata(L, reinterpret_cast<void*>(0x1234));
  lua_setglobal(L, "pointer");
  ASSERT_TRUE(run("print(pointer)").ok());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "[INFO  common::lua_preload] lightuserdata: 0x1234\n");
}

// A one-shot HTTP server on the loopback interface.
// socket.sleep keeps LuaSocket's meaning, and a stop request ends it.
TEST_F(PreloadTest, SocketSleepSleepsAsAskedAndReturnsNothing) {
  const auto start = std::chrono::steady_clock::now();
  // select('#', ...) counts results, so the sum is 0 only if all three calls return nothing; a
  // single returned nil would make it 1. The negative and NaN durations must come back without a
  // long wait.
  absl::StatusOr<std::string> slept =
      run("local s = require('socket') return select('#', s.sleep(0.05)) + "
          "select('#', s.sleep(-1)) + select('#', s.sleep(0/0))");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(slept.ok()) << slept.status();
  EXPECT_EQ(*slept, "0");
  EXPECT_GE(elapsed, std::chrono::milliseconds(50));
  // A loose upper bound that leaves room for a slow machine but still catches a -1 or NaN taken as
  // an endless sleep.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST_F(PreloadTest, StopRequestEndsALongSocketSleep) {
  // The request comes from another thread about 50 ms later, while this thread is expected to be
  // inside the sleep.
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lua::request_stop(L);
  });
  const auto start = std::chrono::steady_clock::now();
  // 1e6 seconds is more than eleven days, so returning within the limit below can only be due to
  // the stop.
  absl::StatusOr<std::string> slept = run("require('socket').sleep(1e6) return 'woke'");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Joined before the stop is cleared, so the request cannot arrive after the clear and stay set.
  // It also precedes the assertions: a fatal one returns from the test, and destroying a joinable
  // std::thread ends the process.
  stopper.join();
  lua::clear_stop(L);
  ASSERT_FALSE(slept.ok()) << *slept;
  EXPECT_NE(std::string(slept.status().message()).find(lua::kStopMessage), std::string::npos)
      << slept.status().message();
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// Answers a single connection with a fixed response on its own thread and keeps the request head
// for the test to inspect.
class OneShotHttpServer {
 public:
  explicit OneShotHttpServer(std::string response)
      : response_(std::move(response)), listener_(1), thread_([this] { serve(); }) {}
  ~OneShotHttpServer() {
    // Comes before the join: if no client ever connected, serve() is still waiting in accept4 and
    // has to be released first.
    listener_.stop_accepting();
    thread_.join();
  }
  int port() const { return listener_.port(); }
  // Read this only after the client has its response. serve() fills request_ without a lock and is
  // done with it before it sends the reply.
  const std::string& request() const { return request_; }

 private:
  void serve() {
    int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    char buffer[4096];
    // The blank line ends the request head, which may arrive over several reads, so the whole text
    // collected so far is searched. A request body is not waited for.
    while (request_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(client, buffer, sizeof buffer);
      // Zero means the client closed, a negative value an error. Either way the loop ends with
      // what has arrived.
      if (n <= 0) break;
      request_.append(buffer, static_cast<size_t>(n));
    }
    ::write(client, response_.data(), response_.size());
    ::close(client);
  }

  std::string response_;
  std::string request_;
  varnok::testing::BoundSocket listener_;
  // Declared last so that it starts after the response, the request buffer and the listener exist,
  // all of which serve() uses.
  std::thread thread_;
};

TEST_F(PreloadTest, HttpRequestReachesALocalServer) {
  // Content-Length 5 matches "hello", and Connection: close tells the client not to expect another
  // response on this connection.
  OneShotHttpServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  absl::StatusOr<std::string> result =
      run("local body, code = require('socket.http').request('http://127.0.0.1:" +
          std::to_string(server.port()) + "/path') return tostring(code) .. ':' .. tostring(body)");
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(*result, "200:hello");
  // Checks the server's side as well: the path and the protocol version must have reached it as
  // sent.
  EXPECT_TRUE(server.request().starts_with("GET /path HTTP/1.1\r\n")) << server.request();
}

}  // namespace
}  // namespace varnok::lua_preload
