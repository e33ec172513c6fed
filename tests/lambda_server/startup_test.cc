// Start-up of the real binary: every way it can end, the records it writes on
// the way, the log line format, and the command line's own exits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "raw_call.h"
#include "service_process.h"
#include "tls_store.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/fake_store.h"
#include "varnok/wire/lambda_v1.h"

namespace varnok::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Everything a failure case may need, made fresh for each case.
struct Surroundings {
  // Not yet listening when the struct is built: the test starts it before it asks the case for its
  // environment, so store_url() has a port to name.
  FakeStore store;
  RefusingPort refusing;
  BusyPort busy;
  TempDir temp;

  std::string store_url() const { return "http://127.0.0.1:" + std::to_string(store.port()); }
};

// Both members are functions because ports and temporary paths exist only once a Surroundings has
// been made, while the cases themselves are listed beforehand. `environment` may change the
// surroundings, for example by setting a Store answer or writing a file; `records` only reads
// them.
struct StartupFailure {
  std::string name;
  std::function<Environment(Surroundings&)> environment;
  // The complete standard error before the final "Error: " line (run with
  // --systemd, so the lines carry no timestamp).
  std::function<std::vector<std::string>(const Surroundings&)> records;
};

// Makes gtest print the case's name in failure reports instead of the struct's bytes.
void PrintTo(const StartupFailure& c, std::ostream* os) { *os << c.name; }

// The level is padded to five letters, so INFO is followed by two spaces and ERROR by one. The
// comparison is exact, spaces included.
std::string connected(const Surroundings& s) {
  return "[INFO  varnok_lambda_server] Connected to store service store_url=" + s.store_url();
}
const std::string kFailedConnecting =
    "[ERROR varnok_lambda_server] Failed connecting to store service";

// For causes that end start-up before any record is written, leaving the final "Error: " line as
// the whole output.
std::function<std::vector<std::string>(const Surroundings&)> no_records() {
  return [](const Surroundings&) { return std::vector<std::string>{}; };
}

// PORT is read only after the Store has answered, so the "Connected" record is expected even
// though the port is bad. The lambda captures the string by value because it runs long after this
// function has returned.
StartupFailure bad_port(std::string port) {
  return {"PORT \"" + port + "\"",
          [port](Surroundings& s) {
            return Environment{{"STORE_URL", s.store_url()}, {"PORT", port}};
          },
          [](const Surroundings& s) { return std::vector<std::string>{connected(s)}; }};
}

// A bad call limit or switch (LAMBDA_PRINT, LAMBDA_STATE_SNAPSHOTS) ends start-up after the port is
// read, before it is announced.
StartupFailure bad_limit(std::string variable, std::string value) {
  return {variable + " \"" + value + "\"",
          [variable, value](Surroundings& s) {
            return Environment{{"STORE_URL", s.store_url()}, {"PORT", "0"}, {variable, value}};
          },
          [](const Surroundings& s) { return std::vector<std::string>{connected(s)}; }};
}

class StartupFailureTest : public ::testing::TestWithParam<StartupFailure> {};

// Runs the binary with one broken setting and compares its whole standard error. An additional
// record, a missing one or a stray line from a library all make it fail.
TEST_P(StartupFailureTest, EndsWithStatusOneAfterExactlyItsRecords) {
  Surroundings surroundings;
  ASSERT_TRUE(surroundings.store.start().ok());
  Environment env = GetParam().environment(surroundings);
  // Filter settings that would let library output through if anything listened to them.
  env["LOG_LEVEL"] = "trace";
  // These are set after the case has built its environment, so they reach every case and replace
  // any value it gave for the same names.
  env["GRPC_VERBOSITY"] = "DEBUG";
  env["GRPC_TRACE"] = "all";
  std::unique_ptr<Process> service = start_service(env, {"--systemd"});
  ASSERT_NE(service, nullptr);

  std::optional<ExitStatus> exit = service->wait_for_exit(kPatience);
  ASSERT_TRUE(exit.has_value()) << "still running; stderr:\n" << service->stderr_text();
  // A process killed by a signal must not pass for an orderly failure, so the signal is part of
  // the message.
  EXPECT_EQ(exit->code, 1) << "signal " << exit->signal.value_or(0) << "; stderr:\n"
                           << service->stderr_text();
  std::vector<std::string> lines = service->stderr_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), StartsWith("Error: "));
  // The last line is checked only for its prefix, as its wording depends on the cause. Once it is
  // removed, what remains must equal the expected records.
  lines.pop_back();
  EXPECT_EQ(lines, GetParam().records(surroundings)) << service->stderr_text();
  EXPECT_EQ(service->stdout_text(), "");
}

// The expected records trace the order of start-up: the Store's URL and the root certificates, the
// connection, the Store's Noop, the "Connected" record, PORT, the limits and switches, the
// "Listening" record, and last the bind. A case that fails at one step shows the records of the
// steps before it, so moving a step changes what several cases expect.
INSTANTIATE_TEST_SUITE_P(
    Causes, StartupFailureTest,
    ::testing::Values(
        StartupFailure{"empty STORE_URL",
                       [](Surroundings&) {
                         return Environment{{"STORE_URL", ""}};
                       },
                       no_records()},
        StartupFailure{"STORE_URL that is no URI",
                       [](Surroundings&) {
                         // A space is not allowed in a URI, so this fails while the value is
                         // parsed, before anything is connected.
                         return Environment{{"STORE_URL", "http://store example"}};
                       },
                       no_records()},
        StartupFailure{"STORE_URL without host",
                       [](Surroundings&) {
                         return Environment{{"STORE_URL", "/store"}};
                       },
                       no_records()},
        StartupFailure{"no root certificates",
                       [](Surroundings& s) {
                         // The URL is plain http, yet an empty certificate file still ends
                         // start-up: the roots are loaded whatever the scheme.
                         return Environment{{"STORE_URL", s.store_url()},
                                            {"SSL_CERT_FILE", s.temp.write("empty.pem", "")}};
                       },
                       no_records()},
        StartupFailure{
            "STORE_URL without scheme",
            [](Surroundings& s) {
              // Host and port alone get through the URL check, unlike a bare path. The missing
              // scheme shows only when the connection is tried, hence the ERROR record.
              return Environment{{"STORE_URL", "127.0.0.1:" + std::to_string(s.store.port())}};
            },
            [](const Surroundings&) { return std::vector<std::string>{kFailedConnecting}; }},
        StartupFailure{
            "Store refusing connections",
            [](Surroundings& s) {
              return Environment{
                  {"STORE_URL", "http://127.0.0.1:" + std::to_string(s.refusing.port())}};
            },
            [](const Surroundings&) { return std::vector<std::string>{kFailedConnecting}; }},
        StartupFailure{
            "TLS handshake with a cleartext Store",
            [](Surroundings& s) {
              // The port is open but speaks no TLS, so the TCP connection succeeds and the
              // handshake does not. This is reported just like a refused connection.
              return Environment{
                  {"STORE_URL", "https://127.0.0.1:" + std::to_string(s.store.port())}};
            },
            [](const Surroundings&) { return std::vector<std::string>{kFailedConnecting}; }},
        StartupFailure{"Store failing Noop",
                       [](Surroundings& s) {
                         // The answer is set before the service is started, so it is in place when
                         // the start-up Noop arrives. The connection itself works, so neither the
                         // failure record nor "Connected" is written.
                         s.store.set_answer(
                             FakeStore::kNoop,
                             FakeAnswer::error(grpc::StatusCode::UNAVAILABLE, "not ready"));
                         return Environment{{"STORE_URL", s.store_url()}};
                       },
                       no_records()},
        bad_port("65536"), bad_port("-1"), bad_port(" 3002"), bad_port(""), bad_port("3002x"),
        bad_limit("LAMBDA_MEMORY_LIMIT", "64MB"), bad_limit("LAMBDA_MEMORY_LIMIT", ""),
        bad_limit("LAMBDA_TIMEOUT", "30"), bad_limit("LAMBDA_TIMEOUT", "1h"),
        bad_limit("LAMBDA_PRINT", "yes"), bad_limit("LAMBDA_PRINT", ""),
        bad_limit("LAMBDA_STATE_SNAPSHOTS", "on"),
        StartupFailure{"port in use",
                       [](Surroundings& s) {
                         // The "Listening" record is written before the port is bound, so it is
                         // expected here although the bind then fails.
                         return Environment{{"STORE_URL", s.store_url()},
                                            {"PORT", std::to_string(s.busy.port())}};
                       },
                       [](const Surroundings& s) {
                         return std::vector<std::string>{
                             connected(s), "[INFO  varnok_lambda_server] Listening on 0.0.0.0:" +
                                               std::to_string(s.busy.port()) + " for http"};
                       }}),
    varnok::testing::CaseName());

// Runs without --systemd, and the error line still begins with "Error: ": it is no log record and
// carries no timestamp or level.
TEST(StartupTest, ErrorLineIsOneLineNamingTheCause) {
  std::unique_ptr<Process> service = start_service({{"STORE_URL", "http://store example"}});
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->wait_for_exit(kPatience).has_value());
  EXPECT_THAT(service->stderr_lines(),
              ElementsAre(AllOf(StartsWith("Error: "), HasSubstr("STORE_URL"))));
}

// The error must quote the setting as the user gave it, for example LAMBDA_TIMEOUT "5 s". One
// Store serves all three runs, as each run needs it only to get past the connection.
TEST(StartupTest, BadLimitErrorNamesTheVariableAndTheValue) {
  FakeStore store;
  ASSERT_TRUE(store.start().ok());
  const std::pair<std::string, std::string> cases[] = {
      {"LAMBDA_MEMORY_LIMIT", "12X"}, {"LAMBDA_TIMEOUT", "5 s"}, {"LAMBDA_PRINT", "true"}};
  // Port 0 is valid, so the bad variable is the only thing left that can end start-up.
  for (const auto& [variable, value] : cases) {
    SCOPED_TRACE(variable);
    std::unique_ptr<Process> service =
        start_service({{"STORE_URL", "http://127.0.0.1:" + std::to_string(store.port())},
                       {"PORT", "0"},
                       {variable, value}},
                      {"-s"});
    ASSERT_NE(service, nullptr);
    std::optional<ExitStatus> exit = service->wait_for_exit(kPatience);
    ASSERT_TRUE(exit.has_value()) << service->stderr_text();
    EXPECT_EQ(exit->code, 1);
    ASSERT_FALSE(service->stderr_lines().empty());
    EXPECT_THAT(service->stderr_lines().back(),
                AllOf(StartsWith("Error: "), HasSubstr(variable + " \"" + value + "\"")));
  }
}

class RunningStartupTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.start().ok()); }
  std::string store_url() const { return "http://127.0.0.1:" + std::to_string(store_.port()); }
  FakeStore store_;
};

// Checks the default format, with a UTC timestamp to the second in front of the level, and that
// exactly two records are written by the time the service listens.
TEST_F(RunningStartupTest, LogsTimestampedRecordsAndServesOnAnEphemeralPort) {
  std::optional<RunningService> service = start_listening_service(store_url());
  ASSERT_TRUE(service.has_value());
  std::vector<std::string> lines = service->process->stderr_lines();
  ASSERT_EQ(lines.size(), 2u) << service->process->stderr_text();
  // Includes the opening bracket, so each pattern built from it starts at the very beginning of
  // the line.
  const std::string stamp = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z )";
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(stamp + R"(INFO  varnok_lambda_server\] )" +
                           "Connected to store service store_url=" +
                           std::regex_replace(store_url(), std::regex(R"(\.)"), R"(\.)"))))
      << lines[0];
  // The record shows the configured port 0, not the one the system picked. The real port is in
  // service->port, which the call below uses.
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(stamp + R"(INFO  varnok_lambda_server\] Listening on 0\.0\.0\.0:0 for http)")))
      << lines[1];
  // Start-up asks the Store exactly once.
  EXPECT_EQ(store_.calls(FakeStore::kNoop).size(), 1u);

  RawReply reply = raw_unary(local_channel(service->port), kNoopPath, "");
  EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
}

// The short flag -s has the same effect as --systemd: the bracket is followed directly by the
// level.
TEST_F(RunningStartupTest, SystemdLinesHaveNoTimestamp) {
  std::optional<RunningService> service = start_listening_service(store_url(), {"-s"});
  ASSERT_TRUE(service.has_value());
  EXPECT_THAT(service->process->stderr_lines(),
              ElementsAre("[INFO  varnok_lambda_server] Connected to store service store_url=" +
                              store_url(),
                          "[INFO  varnok_lambda_server] Listening on 0.0.0.0:0 for http"));
}

TEST_F(RunningStartupTest, PortWithLeadingZerosListensOnThatPort) {
  // With a free port of 40123, for example, PORT is "00040123". The zeros must be dropped and the
  // rest read as decimal, not octal. The inner block ends before the service starts, since the
  // probe would otherwise still hold the port.
  int free_port;
  {
    BusyPort probe;  // a port the system just handed out, released again
    free_port = probe.port();
  }
  std::unique_ptr<Process> service = start_service(
      {{"STORE_URL", store_url()}, {"PORT", "000" + std::to_string(free_port)}}, {"-s"});
  ASSERT_NE(service, nullptr);
  std::optional<int> port = service->wait_for_listening_port(kPatience);
  ASSERT_TRUE(port.has_value()) << service->stderr_text();
  // Compares the port the process really listens on; the record further down shows that the zeros
  // are gone from the log too.
  EXPECT_EQ(*port, free_port);
  std::string listening =
      "[INFO  varnok_lambda_server] Listening on 0.0.0.0:" + std::to_string(free_port) +
      " for http";
  EXPECT_TRUE(service->wait_for_stderr_line(
      [&](std::string_view line) { return line == listening; }, kPatience))
      << service->stderr_text();
}

// Gives the process a terminal as standard error and expects colour codes. With those removed, the
// line must equal the plain record, so colour adds nothing else to it.
TEST_F(RunningStartupTest, ColoursOnlyOnATerminal) {
  std::unique_ptr<Process> service = start_service({{"STORE_URL", store_url()}, {"PORT", "0"}},
                                                   {"-s"}, /*stderr_is_terminal=*/true);
  ASSERT_NE(service, nullptr);
  // Searches for a part of the line because the colour codes may stand anywhere around the text,
  // so comparing the whole line would not work yet.
  std::optional<std::string> line = service->wait_for_stderr_line(
      [](std::string_view l) {
        return l.find("Connected to store service") != std::string_view::npos;
      },
      kPatience);
  ASSERT_TRUE(line.has_value()) << service->stderr_text();
  EXPECT_THAT(*line, HasSubstr("\x1b["));
  // A colour code is ESC, "[", any digits and semicolons, and "m". The pattern thus removes
  // ESC[32m, ESC[1;32m and the bare ESC[m alike.
  std::string plain = std::regex_replace(*line, std::regex("\x1b\\[[0-9;]*m"), "");
  EXPECT_EQ(plain,
            "[INFO  varnok_lambda_server] Connected to store service store_url=" + store_url());
}

// By default, writing to a connection that the peer has closed raises SIGPIPE and kills the
// process. The test reads the kernel's own view of the ignored signals, so no broken connection
// has to be staged.
TEST_F(RunningStartupTest, IgnoresBrokenPipeSignals) {
  std::optional<RunningService> service = start_listening_service(store_url());
  ASSERT_TRUE(service.has_value());
  std::ifstream status("/proc/" + std::to_string(service->process->pid()) + "/status");
  std::string line;
  unsigned long long ignored = 0;
  while (std::getline(status, line)) {
    // The value is a hexadecimal mask in which signal n is bit n - 1. SIGPIPE is 13 on Linux,
    // which is bit 12 or 0x1000. The 7 skips "SigIgn:", and stoull passes over the white space
    // after it. If the line is not found, the mask stays 0 and the test fails.
    if (line.starts_with("SigIgn:")) ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  EXPECT_TRUE(ignored & (1ULL << (SIGPIPE - 1)));
}

// `debug` and `trace` are checked separately, since the trace flag must also bring the DEBUG
// records. `env` has a default so that cases without additional variables can leave it out.
struct LevelCase {
  std::string name;
  std::vector<std::string> flags;
  bool debug;  // DEBUG records written
  bool trace;  // TRACE records written
  Environment env = {};
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

// Filter settings a C++ or gRPC user would try; the service must not listen to them.
const Environment kFilterVariables = {
    {"LOG_LEVEL", "trace"}, {"GRPC_VERBOSITY", "DEBUG"}, {"GRPC_TRACE", "all"}};

class LogLevelTest : public ::testing::TestWithParam<LevelCase> {};

// A RunLambda call with event data writes a TRACE record on entry and a DEBUG
// record for the data. A second call with broken event JSON then writes a
// WARN record, shown at every level, which marks the end of the first call's
// records.
TEST_P(LogLevelTest, FlagsAloneChooseTheLevel) {
  FakeStore store;
  ASSERT_TRUE(store.start().ok());
  // The call ends at the lookup, so no lambda has to run. Its records have been written by then.
  store.set_answer(FakeStore::kFindLambda,
                   FakeAnswer::error(grpc::StatusCode::NOT_FOUND, "no such lambda"));
  std::vector<std::string> args = GetParam().flags;
  // Without timestamps the level follows the bracket directly, which the prefix checks below rely
  // on.
  args.push_back("-s");
  std::optional<RunningService> service = start_listening_service(
      "http://127.0.0.1:" + std::to_string(store.port()), args, GetParam().env);
  ASSERT_TRUE(service.has_value());

  wire::lambda_v1::RunLambdaRequest request;
  request.lambda_id = "any";
  request.event_json = "{}";
  request.event_data = "bytes";
  RawReply reply = raw_unary(local_channel(service->port), kRunLambdaPath,
                             wire::lambda_v1::encode_run_lambda_request(request));
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::NOT_FOUND);
  wire::lambda_v1::RunLambdaRequest broken;
  broken.event_json = "{";
  RawReply refused = raw_unary(local_channel(service->port), kRunLambdaPath,
                               wire::lambda_v1::encode_run_lambda_request(broken));
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // Standard error reaches the test some time after the reply does. Reading it without this wait
  // could miss records of the first call and report a level as silent.
  ASSERT_TRUE(service->process->wait_for_stderr_line(
      [](std::string_view line) { return line.starts_with("[WARN  varnok_lambda_server"); },
      kPatience))
      << service->process->stderr_text();

  // Fits only five-letter levels such as DEBUG and TRACE. INFO and WARN are padded with a second
  // space and would never match.
  auto has_level = [&](std::string_view level) {
    for (const std::string& line : service->process->stderr_lines()) {
      if (line.starts_with("[" + std::string(level) + " varnok_lambda_server")) return true;
    }
    return false;
  };
  EXPECT_EQ(has_level("DEBUG"), GetParam().debug) << service->process->stderr_text();
  EXPECT_EQ(has_level("TRACE"), GetParam().trace) << service->process->stderr_text();
  // Every line must be one of the service's own records, so output that a library writes to
  // standard error by itself fails here.
  for (const std::string& line : service->process->stderr_lines()) {
    EXPECT_THAT(line, StartsWith("[")) << "not a log record";
  }
}

// Each row gives the flags, then whether DEBUG and TRACE records must appear. The trace flag
// includes DEBUG, alone or next to the debug flag, and the rows with variables expect the same as
// their flags do without them.
INSTANTIATE_TEST_SUITE_P(
    Flags, LogLevelTest,
    ::testing::Values(
        LevelCase{"none", {}, false, false}, LevelCase{"debug", {"--debug"}, true, false},
        LevelCase{"trace", {"--trace"}, true, true},
        LevelCase{"debug_and_trace", {"-d", "-t"}, true, true},
        // The environment cannot raise the level...
        LevelCase{"none_with_filter_variables", {}, false, false, kFilterVariables},
        LevelCase{"debug_with_filter_variables", {"-d"}, true, false, kFilterVariables},
        // ...nor lower it.
        LevelCase{"trace_with_quiet_filter_variables",
                  {"-t"},
                  true,
                  true,
                  {{"LOG_LEVEL", "error"}, {"GRPC_VERBOSITY", "NONE"}, {"GRPC_TRACE", "-all"}}}),
    varnok::testing::CaseName());

// The Store's certificate is self-signed, so it serves as its own root: with it in SSL_CERT_FILE,
// the connection must succeed.
TEST(TlsStartupTest, HttpsStoreIsTrustedThroughTheRootStore) {
  TempDir temp;
  SelfSignedCertificate certificate = make_self_signed_certificate();
  TlsNoopStore store(certificate);
  std::string url = "https://127.0.0.1:" + std::to_string(store.port());
  std::unique_ptr<Process> service =
      start_service({{"STORE_URL", url},
                     {"PORT", "0"},
                     {"SSL_CERT_FILE", temp.write("roots.pem", certificate.certificate_pem)}},
                    {"-s"});
  ASSERT_NE(service, nullptr);
  std::string connected =
      "[INFO  varnok_lambda_server] Connected to store service store_url=" + url;
  EXPECT_TRUE(service->wait_for_stderr_line(
      [&](std::string_view line) { return line == connected; }, kPatience))
      << service->stderr_text();
}

// The roots file holds a valid certificate with a different key, so loading the roots succeeds and
// the handshake is what fails. PORT can be left out, as start-up ends before it is read.
TEST(TlsStartupTest, HttpsStoreWithAnUntrustedCertificateIsNotConnected) {
  TempDir temp;
  TlsNoopStore store(make_self_signed_certificate());
  SelfSignedCertificate other = make_self_signed_certificate();
  std::unique_ptr<Process> service =
      start_service({{"STORE_URL", "https://localhost:" + std::to_string(store.port())},
                     {"SSL_CERT_FILE", temp.write("roots.pem", other.certificate_pem)}},
                    {"-s"});
  ASSERT_NE(service, nullptr);
  std::optional<ExitStatus> exit = service->wait_for_exit(kPatience);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 1);
  EXPECT_THAT(service->stderr_lines(), ElementsAre(kFailedConnecting, StartsWith("Error: ")));
}

// An empty `err` means that standard error must be empty, not that it goes unchecked. An empty
// `out`, by contrast, accepts any standard output.
struct CommandLineCase {
  std::vector<std::string> args;
  int code;
  std::string out;  // expected start of stdout
  std::string err;  // expected part of stderr
};

// The cases have no name of their own, so reports show the arguments.
void PrintTo(const CommandLineCase& c, std::ostream* os) {
  for (const std::string& arg : c.args) *os << arg << " ";
}

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

// Runs with a Store URL that would fail, so a command line that is wrongly let through shows up in
// the exit code or the output.
TEST_P(CommandLineTest, ExitsBeforeStartingUp) {
  // An unreachable Store: reaching start-up would show as an ERROR record.
  RefusingPort refusing;
  std::unique_ptr<Process> service = start_service(
      {{"STORE_URL", "http://127.0.0.1:" + std::to_string(refusing.port())}}, GetParam().args);
  ASSERT_NE(service, nullptr);
  std::optional<ExitStatus> exit = service->wait_for_exit(kPatience);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, GetParam().code);
  EXPECT_THAT(service->stdout_text(), StartsWith(GetParam().out));
  if (GetParam().err.empty()) {
    EXPECT_EQ(service->stderr_text(), "");
  } else {
    // A usage error must name the offending argument and also show the usage line, both on
    // standard error.
    EXPECT_THAT(service->stderr_text(), HasSubstr(GetParam().err));
    EXPECT_THAT(service->stderr_text(), HasSubstr("Usage: varnok-lambda-server"));
  }
}

// Help and version are normal answers on standard output with status 0; mistakes end with status
// 1. A repeated flag is refused too, and is reported by its long name even when given as -t. The
// version is written out here and has to follow the binary's.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    ::testing::Values(CommandLineCase{{"--version"}, 0, "varnok-lambda-server 2.2.7\n", ""},
                      CommandLineCase{{"-V"}, 0, "varnok-lambda-server 2.2.7\n", ""},
                      CommandLineCase{{"--help"}, 0, "Usage: varnok-lambda-server", ""},
                      CommandLineCase{{"-h"}, 0, "Usage: varnok-lambda-server", ""},
                      CommandLineCase{{"--bogus"}, 1, "", "--bogus"},
                      CommandLineCase{{"positional"}, 1, "", "positional"},
                      CommandLineCase{{"-t", "-t"}, 1, "", "'--trace'"}),
    varnok::testing::ShortCaseName());

}  // namespace
}  // namespace varnok::testing
