// The context methods through the running service: the example lambdas, exact Store
// requests, failures as call statuses, and many concurrent calls that each upload.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "raw_call.h"
#include "service_process.h"
#include "stored_file_requests.h"
#include "stored_files.h"
#include "varnok/testing/build_kind.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/fake_store.h"
#include "varnok/wire/lambda_v1.h"
#include "varnok/wire/store_v1.h"

namespace varnok::testing {
namespace {

// VARNOK_EXAMPLES_DIR is the source tree's examples/lambdas, set by the build.
std::string example_script(const std::string& name) {
  // A file that cannot be opened raises no error here: nothing is read and the result is an empty
  // string, which SetUpTestSuite then rejects by naming the script.
  std::ifstream file(std::string(VARNOK_EXAMPLES_DIR) + "/" + name + ".lua");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A handler that stores its event's text directly and then again (the second call finds
// the first file), and returns both ids.
constexpr char kStoreTwice[] = R"lua(
return {
  handler = function(event, context)
    local first = context:generateFileFromContents(event.name, event.text)
    local again = context:generateFileFromContents(event.name, event.text)
    return { first = first.id, again = again.id, size = first.size }
  end,
}
)lua";

// Catches a Store failure and reports its text.
constexpr char kCatches[] = R"lua(
return {
  handler = function(event, context)
    local ok, e = pcall(context.generateFileFromContents, context, "refused.txt", "x")
    return { ok = ok, error = tostring(e):match("^[^\n]*") }
  end,
}
)lua";

// There is no pcall here, so the Store's error leaves the handler and the final return is never
// reached. The call's own status is then the place to look for the failure.
constexpr char kFailsUncaught[] = R"lua(
return {
  handler = function(event, context)
    local file = context:generateFileFromContents("refused.txt", "x")
    return { id = file.id }
  end,
}
)lua";

// Stores from inside a C function that cannot yield: the call parks all the same.
constexpr char kWaitInsideCFunction[] = R"lua(
return {
  handler = function(event, context)
    local sizes = {}
    local sorted = {2, 1}
    table.sort(sorted, function(a, b)
      sizes[#sizes + 1] = context:generateFileFromContents("sort.txt", "x").size
      return a < b
    end)
    return {sorted = sorted, stored = #sizes > 0 and sizes[1]}
  end,
}
)lua";

// Renders the event's template against hostile values (100,000 levels deep, containing
// itself, or 8 MiB of text) and reports the stored size or the error's first line.
constexpr char kHostileRender[] = R"lua(
return {
  handler = function(event, context)
    local values = {}
    if event.values == "deep" then
      for i = 1, 100000 do values = {k = values} end
    elseif event.values == "cyclic" then
      values.inner = {}
      values.inner.outer = values
    elseif event.values == "big" then
      values.s = string.rep("0123456789abcdef", 524288)
    end
    local ok, file = pcall(context.generateFileFromHelmTemplate, context, event.template,
                           values, event.name)
    if ok then return { size = file.size } end
    return { error = tostring(file):match("^[^\n]*") }
  end,
}
)lua";

// One service for the suite, against a Store that keeps files and serves these lambdas.
class ContextServiceTest : public ::testing::Test {
 protected:
  // The order matters. The FindLambda handler is installed before the store starts, the store
  // starts before the service that is given its address, and the channel needs the port of the
  // running service. A failed ASSERT returns from this function at once, so the later steps do not
  // run.
  static void SetUpTestSuite() {
    store_ = new FakeStore();
    files_ = new StoredFiles(*store_);
    const std::map<std::string, std::string> scripts = {
        {"render_config", example_script("render_config")},
        {"store_text", example_script("store_text")},
        {"store_twice", kStoreTwice},
        {"catches", kCatches},
        {"fails_uncaught", kFailsUncaught},
        {"wait_inside_c_function", kWaitInsideCFunction},
        {"hostile_render", kHostileRender}};
    // Catches an example file that is missing or empty here, with its name, instead of later as a
    // puzzling answer from a lambda.
    for (const auto& [id, script] : scripts) ASSERT_FALSE(script.empty()) << "no script " << id;
    // The map is captured by value because the handler stays with the store after this function
    // has returned and its local map is gone.
    store_->set_handler(FakeStore::kFindLambda, [scripts](const ReceivedCall& call) {
      auto request = wire::store_v1::decode_find_lambda_request(call.messages.at(0));
      // A request that does not decode is looked up under an id that is not in the map, so it gets
      // the same NOT_FOUND as an unknown lambda.
      auto script = scripts.find(request.ok() ? request->id : "");
      if (script == scripts.end()) return FakeAnswer::error(grpc::StatusCode::NOT_FOUND, "none");
      wire::store_v1::FindLambdaResponse response;
      response.lambda.emplace().id = script->first;
      response.lambda->script = script->second;
      return FakeAnswer::message(wire::store_v1::encode(response));
    });
    ASSERT_TRUE(store_->start().ok());
    std::optional<RunningService> service = start_listening_service("http://" + store_->target());
    ASSERT_TRUE(service.has_value());
    // Moved to the heap because the optional is local to this function, while the service has to
    // last until TearDownTestSuite deletes it.
    service_ = new RunningService(std::move(*service));
    channel_ = new std::shared_ptr<grpc::Channel>(local_channel(service_->port));
  }
  // Deletes in the reverse order of creation, so the objects that were built on the store, or talk
  // to it, go before the store itself.
  static void TearDownTestSuite() {
    delete channel_;
    delete service_;
    delete files_;
    delete store_;
  }
  void SetUp() override { ASSERT_NE(channel_, nullptr); }

  // Runs the lambda; the returned event JSON, or the status as "CODE: message".
  static std::string run(const std::string& lambda_id, const std::string& event_json) {
    wire::lambda_v1::RunLambdaRequest request;
    request.lambda_id = lambda_id;
    request.event_json = event_json;
    RawReply reply =
        raw_unary(*channel_, kRunLambdaPath, wire::lambda_v1::encode_run_lambda_request(request));
    if (!reply.status.ok()) {
      // The code is written as its number: an INTERNAL failure reads "13: " followed by the
      // message.
      return std::to_string(reply.status.error_code()) + ": " + reply.status.error_message();
    }
    // A successful unary call should carry exactly one message. Another count is returned in a
    // form no expected answer has, for example "<0>" or "<2>".
    if (reply.messages.size() != 1) return "<" + std::to_string(reply.messages.size()) + ">";
    auto response = wire::lambda_v1::decode_run_lambda_response(reply.messages[0]);
    if (!response.ok()) return std::string(response.status().message());
    return response->event_json.value_or("<no event_json>");
  }

  // Returns the messages of the calls from index first_call on, flattened into one list. The
  // store's call log grows over the whole suite, so a test notes its length first and passes that:
  // with 3 earlier calls, first_call is 3 and only index 3 and later count. If nothing was added,
  // the list is empty.
  static std::vector<std::string> messages_since(std::string_view method, size_t first_call) {
    std::vector<std::string> messages;
    std::vector<ReceivedCall> calls = store_->calls(method);
    for (size_t i = first_call; i < calls.size(); ++i) {
      messages.insert(messages.end(), calls[i].messages.begin(), calls[i].messages.end());
    }
    return messages;
  }

  // These four belong to the base class, so HostileRenderTest uses the same variables. They are
  // raw pointers so that the objects are destroyed in TearDownTestSuite, in a chosen order, and
  // not at program exit.
  static inline FakeStore* store_ = nullptr;
  static inline StoredFiles* files_ = nullptr;
  static inline RunningService* service_ = nullptr;
  static inline std::shared_ptr<grpc::Channel>* channel_ = nullptr;
};

// One render case. The name is used twice: for the test case, and as the filename that the lambda
// passes when it stores the result.
struct HostileRender {
  std::string name;
  std::string values;  // "deep", "cyclic", "big" or none
  // Pasted unescaped into a JSON string by the test, so a quote inside it must already be written
  // as \" and a line break as \n.
  std::string template_text;
  std::string expected;  // part of the answer
  // Under AddressSanitizer, whose frames are several times larger, where the executor's stack
  // guard can end a deep recursion before the depth limit does.
  std::optional<std::string> expected_under_asan = std::nullopt;
};

// gtest runs the inherited SetUpTestSuite and TearDownTestSuite once more for this suite, so its
// cases get a store and a service of their own, apart from those of ContextServiceTest.
class HostileRenderTest : public ContextServiceTest,
                          public ::testing::WithParamInterface<HostileRender> {};

TEST_P(HostileRenderTest, EndsInAFileOrAnErrorTheScriptCanCatch) {
  const HostileRender& c = GetParam();
  std::string event = R"({"name":")" + c.name + R"(","values":")" + c.values + R"(","template":")" +
                      c.template_text + R"("})";
  const std::string answer = run("hostile_render", event);
  // Matches a part of the answer, because error texts may have a position in front. The second
  // text is accepted only in AddressSanitizer builds, and only for cases that have one; other
  // builds must reach the first.
  const bool as_expected = absl::StrContains(answer, c.expected) ||
                           (varnok::testing::kAddressSanitizer && c.expected_under_asan &&
                            absl::StrContains(answer, *c.expected_under_asan));
  EXPECT_TRUE(as_expected) << answer;
}

// The raw string keeps the backslashes, which the JSON event needs. The template calls itself with
// no condition, so nothing but a limit can end it.
const std::string kRecursion = R"({{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}})";
// The two templates call each other through an if and a with, so the recursion also passes through
// nested blocks. The starting value is 1 because with skips its body for an empty value: the empty
// values table would end the recursion at the first step.
const std::string kMutualRecursion =
    R"({{define \"a\"}}{{if 1}}{{template \"b\" .}}{{end}}{{end}})"
    R"({{define \"b\"}}{{with .}}{{template \"a\" .}}{{end}}{{end}}{{template \"a\" 1}})";

// The sizes are those of the rendered text. Two comparisons give "true true", which is 4 + 1 + 4 =
// 9 bytes. For the length case, 8 MiB is 8,388,608 bytes, and Base64 writes 4 characters for every
// 3 bytes or part of them: 2,796,203 * 4 = 11,184,812, a number of 8 digits.
INSTANTIATE_TEST_SUITE_P(
    Values, HostileRenderTest,
    ::testing::Values(
        HostileRender{"deep_values", "deep", "{{.}}", "Service instance tables nested too deeply"},
        HostileRender{"cyclic_values", "cyclic", "{{.}}", "Service instance table contains itself"},
        HostileRender{"recursive_template", "", kRecursion,
                      "exceeded maximum template depth (1000)", "exceeded maximum nesting depth"},
        HostileRender{"mutually_recursive_templates", "", kMutualRecursion,
                      "exceeded maximum template depth (1000)", "exceeded maximum nesting depth"},
        // 8 MiB through the Base64 and Base32 functions and back: "true" twice.
        HostileRender{"base64_and_base32_of_8_mib", "big",
                      R"({{eq (base64decode (base64encode .s)) .s}} )"
                      R"({{eq (base32decode (base32encode .s)) .s}})",
                      R"({"size":9})"},
        HostileRender{"length_of_8_mib_as_base64", "big", "{{len (base64encode .s)}}",
                      R"({"size":8})"}),
    varnok::testing::CaseName());

TEST_F(ContextServiceTest, StoreTextExampleSendsExactRequests) {
  // Counts taken before the run, so requests left by earlier tests in the suite are not mistaken
  // for this one's.
  const size_t queries = store_->calls(FakeStore::kFindFileInfos).size();
  const size_t uploads = store_->calls(FakeStore::kStreamUploadedFile).size();
  const std::string answer = run("store_text", R"({"filename":"notes.txt","text":"hello\n"})");
  // The id is not known beforehand, so the answer is checked on both sides of it. The size is 6
  // because the \n in the event is a JSON escape for one byte.
  EXPECT_TRUE(absl::StartsWith(answer, R"({"filename":"notes.txt","id":"file-)")) << answer;
  EXPECT_TRUE(absl::EndsWith(answer, R"(","size":6})")) << answer;

  const std::vector<std::string> query = messages_since(FakeStore::kFindFileInfos, queries);
  ASSERT_EQ(query.size(), 1u);
  const ExpectedFile file{"notes.txt", "hello\n", "b1946ac92492d2347c6235b4d2611184"};
  expect_lookup_of(query[0], file);
  // The list is flattened over calls, so a size of one rules out both a second upload and an
  // upload split into several messages.
  const std::vector<std::string> upload = messages_since(FakeStore::kStreamUploadedFile, uploads);
  ASSERT_EQ(upload.size(), 1u);
  expect_upload_of(upload[0], file);
}

TEST_F(ContextServiceTest, RenderConfigExampleStoresTheRenderedFile) {
  // quote puts the name in double quotes, and the range writes a space before each port, which
  // gives "ports: 80 443". The rendered text is 12 + 12 + 14 = 38 bytes, and the answer must
  // report that size.
  const std::string answer = run(
      "render_config",
      R"({"filename":"web.yaml","template":"name: {{ .name | quote }}\nreplicas: {{ .replicas }}\nports:{{ range .ports }} {{ . }}{{ end }}\n","values":{"name":"web","replicas":3,"ports":[80,443]}})");
  const std::string expected = "name: \"web\"\nreplicas: 3\nports: 80 443\n";
  bool found = false;
  // The store also holds files from other tests, so the loop picks by name. The found flag is
  // needed because the checks inside would not run at all if no file matched.
  for (const auto& file : files_->files()) {
    if (file.info.filename != "web.yaml") continue;
    found = true;
    EXPECT_EQ(file.contents, expected);
    EXPECT_EQ(answer, R"({"filename":"web.yaml","id":")" + file.info.id + R"(","size":)" +
                          std::to_string(expected.size()) + "}");
  }
  EXPECT_TRUE(found) << answer;

  // Its default template, with defaults for missing values.
  const std::string defaults = run("render_config", R"({"filename":"default.yaml"})");
  EXPECT_TRUE(absl::StrContains(defaults, R"("filename":"default.yaml")")) << defaults;
  bool stored_default = false;
  for (const auto& file : files_->files()) {
    if (file.info.filename != "default.yaml") continue;
    stored_default = true;
    EXPECT_EQ(file.contents, "name: \"app\"\nreplicas: 1\n");
  }
  EXPECT_TRUE(stored_default);
}

TEST_F(ContextServiceTest, SecondIdenticalCallInAHandlerFindsTheFirstFile) {
  const size_t uploads = store_->calls(FakeStore::kStreamUploadedFile).size();
  const std::string answer = run("store_twice", R"({"name":"twice.txt","text":"same"})");
  EXPECT_TRUE(absl::StrContains(answer, R"("size":4)")) << answer;
  // Exactly one more upload: the second call in the handler was answered from the file that the
  // first one stored.
  EXPECT_EQ(store_->calls(FakeStore::kStreamUploadedFile).size(), uploads + 1);
  // Both ids are the one file's.
  const size_t first = answer.find(R"("again":")");
  const size_t second = answer.find(R"("first":")");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(answer.substr(first + 9, answer.find('"', first + 9) - first - 9),
            answer.substr(second + 9, answer.find('"', second + 9) - second - 9))
      << answer;
}

TEST_F(ContextServiceTest, StoreFailuresReachTheScriptAsErrors) {
  files_->refuse("refused.txt",
                 FakeAnswer::error(grpc::StatusCode::PERMISSION_DENIED, "not \"yours\""));
  // The message is quoted twice. The status text writes its inner quotes as \", and the JSON
  // answer then escapes both the backslash and the quote, giving \\\". No traceback appears
  // because the script keeps only the first line.
  EXPECT_EQ(run("catches", "{}"),
            R"({"error":"runtime error: status: PermissionDenied, message: \"not \\\"yours\\\"\", )"
            R"(details: \"\", metadata: {}","ok":false})");

  // Uncaught, it ends the call with INTERNAL and the error's text with its traceback.
  const std::string failed = run("fails_uncaught", "{}");
  // Here the text is a call status and not JSON, so it has one level of quoting. Only the start is
  // compared, which leaves the frames of the traceback open.
  EXPECT_TRUE(absl::StartsWith(
      failed,
      "13: runtime error: status: PermissionDenied, message: \"not \\\"yours\\\"\", "
      "details: \"\", metadata: {}\nstack traceback:\n"))
      << failed;
}

TEST_F(ContextServiceTest, CallsFromCFunctionsThatCannotYieldWaitAllTheSame) {
  // The comparator runs inside table.sort, and each run stores one byte. Only the first size is
  // returned, so the test does not depend on how many comparisons the sort makes; without any,
  // stored would be false.
  EXPECT_EQ(run("wait_inside_c_function", "{}"), R"({"sorted":[1,2],"stored":1})");
}

TEST_F(ContextServiceTest, ManyConcurrentCallsEachUpload) {
  constexpr int kCalls = 24;
  const size_t uploads = store_->calls(FakeStore::kStreamUploadedFile).size();
  // Sized up front, so each thread writes its own element without a lock and the vector never
  // reallocates under them.
  std::vector<std::string> answers(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // The answers can be captured by reference since all threads are joined before they are read.
    callers.emplace_back([&answers, i] {
      // Name and text both differ per call, for example many-3.txt with "call 3". Identical files
      // would be found by the lookup and not uploaded again, which would spoil the counts below.
      answers[i] = run("store_text", R"({"filename":"many-)" + std::to_string(i) +
                                         R"(.txt","text":"call )" + std::to_string(i) + "\"}");
    });
  }
  for (std::thread& caller : callers) caller.join();

  std::set<std::string> ids;
  for (int i = 0; i < kCalls; ++i) {
    const std::string prefix = R"({"filename":"many-)" + std::to_string(i) + R"(.txt","id":")";
    // Fatal on purpose: the substr below throws if the answer is shorter than the prefix.
    ASSERT_TRUE(absl::StartsWith(answers[i], prefix)) << answers[i];
    ids.insert(
        answers[i].substr(prefix.size(), answers[i].find('"', prefix.size()) - prefix.size()));
  }
  // A set drops duplicates, so 24 entries mean that no two calls were given the same id.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCalls));
  const std::vector<ReceivedCall> calls = store_->calls(FakeStore::kStreamUploadedFile);
  ASSERT_EQ(calls.size(), uploads + kCalls);
  for (size_t i = uploads; i < calls.size(); ++i) EXPECT_EQ(calls[i].messages.size(), 1u);
}

}  // namespace
}  // namespace varnok::testing
