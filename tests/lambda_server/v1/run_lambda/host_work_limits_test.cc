// Through the real binary: work a script hands to C++ (template functions, JSON both ways,
// the context's conversion of values, the answer's encoding) counts toward the memory cap and
// ends at the call's stop, like the script's own Lua code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "service_fixture.h"
#include "varnok/testing/build_kind.h"
#include "varnok/testing/case_name.h"

namespace varnok::testing {
namespace {

constexpr const char* kAliveScript = "{handler = function() return {ok = true} end}";

void expect_alive(ServiceUnderTest& service) {
  RawReply reply = service.run(request_for("alive", std::nullopt));
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages, std::vector<std::string>{response_bytes(R"({"ok":true})")});
}

// A field of /proc/PID/status in KiB (VmRSS, VmHWM).
std::optional<long> status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return std::nullopt;
}

// User and system CPU time of the process so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// ---- Past the cap ------------------------------------------------------------------------

constexpr long kCapMiB = 64;
// What docs/operators.md states a call may take beyond its cap, in resident memory.
constexpr long kOverheadMiB = 32;

struct CappedCase {
  const char* name;
  std::string script;
  // The answer's event JSON, or (empty) an INTERNAL "not enough memory" failure.
  std::string answer;
};

// Each runs the script through pcall and answers with what it caught.
std::string caught(const std::string& body) {
  return "{handler = function(_, context) local json = require('json') "
         "local ok, e = pcall(function() " +
         body + " end) return {ok = ok, e = tostring(e)} end}";
}

void PrintTo(const CappedCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kRefused = R"({"e":"not enough memory","ok":false})";

const CappedCase kCappedCases[] = {
    {"split_of_a_repeat",
     caught("return context:generateFileFromHelmTemplate("
            "'{{ $a := split \",\" (repeat 8000000 \"a,\") }}', {}, 'x.txt')"),
     kRefused},
    {"render_output",
     caught("return context:generateFileFromHelmTemplate("
            "'{{ range 100 }}{{ repeat 1000000 \"abc\" }}{{ end }}', {}, 'x.txt')"),
     kRefused},
    // 60 MB of values, copied out of the Lua heap for the render.
    {"values_of_a_render",
     caught("local s = string.rep('v', 2e7) "
            "return context:generateFileFromHelmTemplate('x', {a = s, b = s, c = s}, 'x.txt')"),
     kRefused},
    {"contents_of_a_file",
     caught("return context:generateFileFromContents('x.txt', string.rep('c', 4e7))"), kRefused},
    // Four keys sharing one 30 MB string: 120 MB of text.
    {"encode_of_a_shared_string",
     caught("local s = string.rep('x', 3e7) return json.encode({a = s, b = s, c = s, d = s})"),
     kRefused},
    // Every byte escaped to six.
    {"encode_of_escapes",
     caught("local s = string.rep('\\0', 1e7) return json.encode({a = s, b = s})"), kRefused},
    // Ten million numbers: an 80 MB table.
    {"decode_of_many_values", caught("return json.decode('[' .. string.rep('1,', 1e7) .. '1]')"),
     kRefused},
    // 100 MB printed from 20 MB, and 80 MB escaped from 20 MB: both refused as they grow.
    {"printf_of_a_repeat",
     caught("return context:generateFileFromHelmTemplate("
            "'{{ $s := repeat 20000000 \"a\" }}{{ $a := printf \"%s%s%s%s%s\" $s $s $s $s $s }}', "
            "{}, 'x.txt')"),
     kRefused},
    {"html_of_a_repeat",
     caught("return context:generateFileFromHelmTemplate("
            "'{{ $a := html (repeat 20000000 \"<\") }}', {}, 'x.txt')"),
     kRefused},
    // The answer, 60 MB, and its encoded message.
    {"answer",
     "{handler = function() local s = string.rep('x', 2e7) return {a = s, b = s, c = s} end}", ""},
};

class CappedHostWorkTest : public ::testing::TestWithParam<CappedCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start(
        {}, {{"LAMBDA_MEMORY_LIMIT", std::to_string(kCapMiB) + "M"}, {"LAMBDA_TIMEOUT", "20s"}}));
    service_.store.add_script("alive", kAliveScript);
  }
  ServiceUnderTest service_;
};

TEST_P(CappedHostWorkTest, IsRefusedWithinTheCapAndGivesItsMemoryBack) {
  const CappedCase& c = GetParam();
  service_.store.add_script("greedy", c.script);
  expect_alive(service_);
  const pid_t pid = service_.service->process->pid();
  const std::optional<long> before = status_kib(pid, "VmRSS");
  ASSERT_TRUE(before.has_value());

  RawCallOptions patient;
  patient.timeout = std::chrono::seconds(30);
  RawReply reply = service_.run(request_for("greedy", std::nullopt), patient);
  if (c.answer.empty()) {
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(reply.status.error_message().rfind("not enough memory", 0), 0u)
        << reply.status.error_message();
  } else {
    ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
    EXPECT_EQ(reply.messages, std::vector<std::string>{response_bytes(c.answer)});
  }
  const std::optional<long> peak = status_kib(pid, "VmHWM");
  expect_alive(service_);
  EXPECT_TRUE(service_.store.fake().calls(FakeStore::kFindFileInfos).empty())
      << "a refused generation reached the Store";

  if (varnok::testing::kSanitizedBuild) return;  // the sanitizer's allocator holds more
  ASSERT_TRUE(peak.has_value());
  EXPECT_LE(*peak - *before, (kCapMiB + kOverheadMiB) * 1024) << "peak VmRSS " << *peak << " KiB";
  // What the call held goes back to the system once its state is closed.
  const std::optional<long> after = status_kib(pid, "VmRSS");
  ASSERT_TRUE(after.has_value());
  EXPECT_LE(*after - *before, 16L * 1024) << "VmRSS after " << *after << " KiB";
  std::cout << c.name << ": VmRSS before " << *before << " KiB, peak " << *peak << " KiB, after "
            << *after << " KiB\n";
}

INSTANTIATE_TEST_SUITE_P(Scripts, CappedHostWorkTest, ::testing::ValuesIn(kCappedCases),
                         varnok::testing::CaseName());

// ---- At the deadline ---------------------------------------------------------------------

struct DeadlineCase {
  const char* name;
  std::string script;
};

void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

// Each would run for seconds in C++ and, without a cap, build hundreds of megabytes.
const DeadlineCase kDeadlineCases[] = {
    {"template_split",
     "{handler = function(_, context) context:generateFileFromHelmTemplate("
     "'{{ $a := split \",\" (repeat 8000000 \"a,\") }}', {}, 'x.txt') end}"},
    {"template_split_under_pcall",
     "{handler = function(_, context) while true do pcall(context.generateFileFromHelmTemplate, "
     "context, '{{ $a := split \",\" (repeat 8000000 \"a,\") }}', {}, 'x.txt') end end}"},
    {"json_encode",
     "{handler = function() local s = string.rep('\\0', 3e7) "
     "require('json').encode({a = s, b = s, c = s, d = s}) end}"},
    {"json_decode",
     "{handler = function() require('json').decode('[' .. string.rep('1,', 3e7) .. '1]') end}"},
    {"template_printf",
     "{handler = function(_, context) context:generateFileFromHelmTemplate("
     "'{{ $s := repeat 30000000 \"a\" }}{{ range 1000 }}{{ $a := printf \"%s%s\" $s $s }}"
     "{{ end }}', {}, 'x.txt') end}"},
    {"template_html",
     "{handler = function(_, context) context:generateFileFromHelmTemplate("
     "'{{ $s := repeat 30000000 \"<\" }}{{ range 1000 }}{{ $a := html $s }}{{ end }}', {}, "
     "'x.txt') end}"},
    // 60 MB rendered again and again: most of each round is the output's digest (the Store
    // query that follows fails at once).
    {"digest_of_a_render",
     "{handler = function(_, context) while true do pcall(context.generateFileFromHelmTemplate, "
     "context, '{{ repeat 60000000 \"a\" }}', {}, 'x.txt') end end}"},
};

// The service's own timeout ends the call (see TimedOutCallsTest in concurrency_test.cc: a
// caller's deadline races the service's answer to it).
class DeadlineHostWorkTest : public ::testing::TestWithParam<DeadlineCase> {
 protected:
  static constexpr std::chrono::milliseconds kTimeout{500};

  static void SetUpTestSuite() {
    service_ = new ServiceUnderTest();
    if (!service_->start({}, {{"LAMBDA_TIMEOUT", std::to_string(kTimeout.count()) + "ms"}})) {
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

TEST_P(DeadlineHostWorkTest, StopsAtTheTimeoutAndFreesItsWorker) {
  const DeadlineCase& c = GetParam();
  service_->store.add_script(c.name, c.script);
  LogWatch log(*service_->service->process);
  RawCallOptions patient;
  patient.timeout = std::chrono::seconds(20);
  RawReply reply = service_->run(request_for(c.name, std::nullopt), patient);
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::CANCELLED) << reply.status.error_message();
  EXPECT_EQ(reply.status.error_message(), "Timeout expired");

  // Logged once the state is closed: the C++ work has ended by then.
  const std::string record =
      "WARN  varnok_lambda_server::v1::run_lambda] Stopped a lambda whose caller is gone "
      "lambda_id=" +
      std::string(c.name) + " ran_ms=";
  std::optional<std::string> stopped = log.wait_for_prefix(record);
  ASSERT_TRUE(stopped.has_value()) << "the call was not stopped";
  const long ran_ms = std::stol(stopped->substr(stopped->find("ran_ms=") + 7));
  // The stop itself takes milliseconds (bench/gotemplate/stop_latency_bench.cc and
  // bench/host_work_limits.sh measure it); the margin is for slow and sanitized builds.
  EXPECT_LT(ran_ms, kTimeout.count() + 400) << *stopped;
  std::cout << c.name << ": ran " << ran_ms << " ms against a timeout of " << kTimeout.count()
            << " ms\n";

  // Nothing runs on: the next call is served, and the service is idle around it.
  const pid_t pid = service_->service->process->pid();
  const long cpu_before = cpu_ticks(pid);
  expect_alive(*service_);
  expect_alive(*service_);
  const long cpu_after = cpu_ticks(pid);
  EXPECT_LT(cpu_after - cpu_before, sysconf(_SC_CLK_TCK) / 5) << "CPU burnt after the stop";
}

INSTANTIATE_TEST_SUITE_P(Scripts, DeadlineHostWorkTest, ::testing::ValuesIn(kDeadlineCases),
                         varnok::testing::CaseName());

}  // namespace
}  // namespace varnok::testing
