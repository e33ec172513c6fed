// varnok-lambda-call as people use it: event sources, data out, deadline, and one exit
// status per failure class, against the real service and a fake Store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "service_process.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/fake_store.h"
#include "varnok/testing/process.h"
#include "varnok/wire/store_v1.h"

namespace varnok::testing {
namespace {

using ::testing::HasSubstr;

// Scripts the fake Store hands out, by lambda identifier. In "bytes" the backslash is doubled so
// that Lua, not C++, turns \0 into a NUL byte. "fails" raises its error in a nested function, so
// the traceback has frames to print. The identifiers "slow" and "missing" are left out on purpose.
const std::map<std::string, std::string> kScripts = {
    {"echo", "return { handler = function(event) return event end }"},
    {"bytes", "return { handler = function(event) return { data = 'raw\\0bytes', n = 1 } end }"},
    {"fails",
     "local function inner() error('broken on purpose') end\n"
     "return { handler = function() inner() end }"},
};

// Everything a case can refer to: the service's address, a refusing port, a temp dir.
struct Setting {
  std::string server;
  std::string refusing;
  std::string dir;
};

struct CallCase {
  std::string name;
  // Shell command line; $CALL is the tool, $SERVER the service, $REFUSED a dead port,
  // $DIR a temporary directory holding event.json ({"from":"file"}).
  std::string command;
  // The cases expect 0 for success, 2 for a bad command line, 3 for a local file that cannot be
  // read or written, 4 for an unreachable service, 5 for a passed deadline, 6 for an unknown
  // lambda or malformed event, and 7 for a lambda that fails.
  int exit_status;
  // Output holding a NUL needs its length spelled out. In data_out_file, {"n":1} and its newline
  // take 8 bytes and raw\0bytes takes 9, hence 17.
  std::string out;  // exact standard output
  // Starts of lines standard error must hold, in order; "A|B" accepts either start.
  std::vector<std::string> err_lines;
  friend void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }
};

// The fake Store and the service are started once and shared by all cases, while the tool runs as
// a new process for each. The lambda identifier alone selects the Store's answer, so cases do not
// depend on their order.
class LambdaCallTest : public ::testing::TestWithParam<CallCase> {
 protected:
  static void SetUpTestSuite() {
    store_ = new FakeStore();
    store_->set_handler(FakeStore::kFindLambda, [](const ReceivedCall& call) {
      auto request = wire::store_v1::decode_find_lambda_request(call.messages.at(0));
      // A request that does not decode gets an identifier no script has, and so ends in NOT_FOUND
      // below.
      std::string id = request.ok() ? request->id : "";
      // The deadline case depends on this answer being held back. If it arrived at once, the tool
      // would report NOT_FOUND with status 6 instead of a deadline with status 5.
      if (id == "slow") return FakeAnswer::error(grpc::StatusCode::NOT_FOUND, "late").held();
      auto script = kScripts.find(id);
      if (script == kScripts.end()) return FakeAnswer::error(grpc::StatusCode::NOT_FOUND, "none");
      wire::store_v1::FindLambdaResponse response;
      // emplace creates the optional lambda, so it must come before the script is assigned through
      // it.
      response.lambda.emplace().id = id;
      response.lambda->script = script->second;
      return FakeAnswer::message(wire::store_v1::encode(response));
    });
    // The Store has to be running first, because its address is handed to the service on the next
    // line.
    ASSERT_TRUE(store_->start().ok());
    std::optional<RunningService> service = start_listening_service("http://" + store_->target());
    ASSERT_TRUE(service.has_value());
    service_ = new RunningService(std::move(*service));
  }
  static void TearDownTestSuite() {
    // The service goes first because it is the Store's client. After a failed set-up either
    // pointer may still be null, and deleting null does nothing.
    delete service_;
    delete store_;
  }

  static inline FakeStore* store_ = nullptr;
  static inline RunningService* service_ = nullptr;
};

TEST_P(LambdaCallTest, PrintsAndExitsAsDocumented) {
  // service_ stays null if SetUpTestSuite stopped early, and its port is read below.
  ASSERT_NE(service_, nullptr);
  TempDir dir;
  dir.write("event.json", R"({"from":"file"})");
  // Kept as a local so that it lives until the process has ended; the unreachable case relies on
  // the port refusing connections for that long.
  RefusingPort refusing;
  varnok::testing::ProcessOptions options;
  options.path = "/bin/sh";
  // The command goes through a shell so that cases can use pipes, redirections and &&. The status
  // checked below is therefore the shell's: for a pipeline, that of its last command, which in
  // data_out_stdout is tr and not the tool.
  options.args = {"-c", GetParam().command};
  // Paths and addresses arrive as variables, so the command text stays constant and each case
  // quotes them itself.
  options.env = {{"CALL", varnok::testing::built_program("varnok-lambda-call")},
                 {"SERVER", "127.0.0.1:" + std::to_string(service_->port)},
                 {"REFUSED", "127.0.0.1:" + std::to_string(refusing.port())},
                 {"DIR", dir.path()}};
  auto process = varnok::testing::Process::spawn(std::move(options));
  ASSERT_TRUE(process.ok()) << process.status();
  std::optional<varnok::testing::ExitStatus> exit = (*process)->wait_for_exit(kPatience);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, GetParam().exit_status) << (*process)->stderr_text();
  EXPECT_EQ((*process)->stdout_text(), GetParam().out);
  const std::vector<std::string>& lines = (*process)->stderr_lines();
  // Each search starts after the previous match. Other lines may lie in between, but the expected
  // ones must appear in the given order, and one line cannot satisfy two expectations.
  auto next = lines.begin();
  for (const std::string& expected : GetParam().err_lines) {
    // "DEADLINE_EXCEEDED: |CANCELLED: Timeout expired" splits into two accepted starts; a text
    // without a bar stays a single one.
    std::vector<std::string> starts = absl::StrSplit(expected, '|');
    next = std::find_if(next, lines.end(), [&](const std::string& line) {
      return std::any_of(starts.begin(), starts.end(),
                         [&](const std::string& start) { return line.starts_with(start); });
    });
    // Fatal, because advancing next past the end would be undefined.
    ASSERT_NE(next, lines.end()) << "no line starting \"" << expected << "\" in order in:\n"
                                 << (*process)->stderr_text();
    ++next;
  }
  // A case that lists no error lines demands a silent standard error; one that lists some
  // tolerates extra lines around them.
  if (GetParam().err_lines.empty()) {
    EXPECT_EQ((*process)->stderr_text(), "");
  }
}

// Commands are raw strings, so their shell quotes need no escaping. Two cases point at the dead
// port and differ in what must be noticed first: with --data-out set to a directory the tool must
// stop with 3, which shows that the output is checked before connecting, while a plain call must
// get as far as the refusal and exit with 4. The --timeout 5s in both bounds the wait should the
// tool keep trying to connect.
INSTANTIATE_TEST_SUITE_P(
    Calls, LambdaCallTest,
    ::testing::Values(
        CallCase{
            "event_argument", R"("$CALL" --server "$SERVER" echo '{"a":1}')", 0, "{\"a\":1}\n", {}},
        CallCase{"event_from_file",
                 R"("$CALL" --server "$SERVER" echo "@$DIR/event.json")",
                 0,
                 "{\"from\":\"file\"}\n",
                 {}},
        CallCase{"event_from_stdin",
                 R"(printf '{"from":"stdin"}' | "$CALL" --server "$SERVER" echo -)",
                 0,
                 "{\"from\":\"stdin\"}\n",
                 {}},
        CallCase{"data_file_from_stdin",
                 R"(printf 'abc' | "$CALL" --server "$SERVER" echo '{}' --data-file -)",
                 0,
                 "{}\n",
                 {}},  // "abc" comes back as event data, not printed without --data-out
        CallCase{"data_out_stdout",
                 R"("$CALL" --server "$SERVER" bytes --data-out - | od -An -c | tr -s ' ')",
                 0,
                 " r a w \\0 b y t e s\n",
                 {}},
        CallCase{"data_out_file",
                 R"("$CALL" --server "$SERVER" bytes --data-out "$DIR/out" && cat "$DIR/out")",
                 0,
                 std::string("{\"n\":1}\nraw\0bytes", 17),
                 {}},
        // --data-out is a redirection: always written, empty when the answer has no data.
        CallCase{"data_out_emptied_without_data",
                 R"(printf old > "$DIR/out" && "$CALL" --server "$SERVER" echo '{"a":1}' )"
                 R"(--data-out "$DIR/out" && wc -c < "$DIR/out")",
                 0,
                 "{\"a\":1}\n0\n",
                 {}},
        CallCase{"data_out_created_without_data",
                 R"("$CALL" --server "$SERVER" echo '{}' --data-out "$DIR/new" && )"
                 R"(test -f "$DIR/new" && echo created)",
                 0,
                 "{}\ncreated\n",
                 {}},
        CallCase{"data_out_stdout_without_data",
                 R"("$CALL" --server "$SERVER" echo '{"a":1}' --data-out -)",
                 0,
                 "",
                 {}},
        // Checked before the call: nothing printed, and no attempt to reach the (dead) server.
        CallCase{"data_out_unwritable",
                 R"("$CALL" --server "$SERVER" echo '{}' --data-out "$DIR/none/out")",
                 3,
                 "",
                 {"Cannot write "}},
        CallCase{"data_out_unwritable_before_the_call",
                 R"("$CALL" --server "$REFUSED" --timeout 5s echo '{}' --data-out "$DIR")",
                 3,
                 "",
                 {"Cannot write "}},
        CallCase{"noop", R"("$CALL" --server "$SERVER" --noop --timeout 5s)", 0, "ok\n", {}},
        CallCase{"lambda_error_with_traceback_lines",
                 R"("$CALL" --server "$SERVER" fails)",
                 7,
                 "",
                 {"INTERNAL: ", "stack traceback:", "\t[C]: in function 'error'", "\t[string"}},
        CallCase{
            "unknown_lambda", R"("$CALL" --server "$SERVER" missing)", 6, "", {"NOT_FOUND: none"}},
        CallCase{"bad_event_json",
                 R"("$CALL" --server "$SERVER" echo '{')",
                 6,
                 "",
                 {"INVALID_ARGUMENT: "}},
        CallCase{"deadline",
                 R"("$CALL" --server "$SERVER" --timeout 300ms slow)",
                 5,
                 "",
                 // Whichever side notices first: the tool's deadline or the service's.
                 {"DEADLINE_EXCEEDED: |CANCELLED: Timeout expired"}},
        CallCase{"unreachable",
                 R"("$CALL" --server "$REFUSED" --timeout 5s echo)",
                 4,
                 "",
                 {"UNAVAILABLE: "}},
        CallCase{"missing_event_file",
                 R"("$CALL" --server "$SERVER" echo "@$DIR/none.json")",
                 3,
                 "",
                 {"Cannot read "}},
        CallCase{"bad_timeout",
                 R"("$CALL" --server "$SERVER" --timeout 5 echo)",
                 2,
                 "",
                 {"--timeout: not a duration"}},
        CallCase{"no_lambda_id",
                 R"("$CALL" --server "$SERVER")",
                 2,
                 "",
                 {"A lambda identifier is required"}},
        CallCase{"unknown_flag", R"("$CALL" --bogus)", 2, "", {"The following argument"}}),
    varnok::testing::ShortCaseName());

}  // namespace
}  // namespace varnok::testing
