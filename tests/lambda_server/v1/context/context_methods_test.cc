// The Context methods in a Lua state against the fake Store: results, exact requests,
// deduplication, every failure, both ways of waiting, the places where no wait is possible,
// abandoned calls and many calls at once.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "lambda_server/v1/context/context.h"
#include "lua_driver.h"
#include "references.h"
#include "stored_file_requests.h"
#include "stored_files.h"
#include "varnok/lua/coroutine.h"
#include "varnok/lua/stop.h"
#include "varnok/lua_preload/lua_preload.h"
#include "varnok/store_client/channel.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/fake_store.h"
#include "varnok/testing/lua_state.h"
#include "varnok/testing/wake_signal.h"

namespace varnok::lambda_server::v1 {
namespace {

using testing::Driven;
using varnok::testing::CaseName;
using varnok::testing::FakeAnswer;
using varnok::testing::FakeStore;
using varnok::testing::owners_drop_to;
using varnok::testing::StoredFiles;
using varnok::testing::up_to_traceback;
using varnok::testing::WakeSignal;

constexpr auto kPatience = std::chrono::seconds(10);

// A state as the service makes it, with `context` and the pending marker as globals.
void prepare_state(lua_State* L, const std::shared_ptr<grpc::Channel>& channel,
                   const std::shared_ptr<WakeSignal>& signal) {
  ASSERT_TRUE(lua_preload::preload(L).ok());
  ASSERT_TRUE(push_context(L, channel, std::make_shared<helmish::TemplateCache>()).ok());
  lua_setglobal(L, "context");
  lua::push_pending_marker(L);
  lua_setglobal(L, "PENDING");
  testing::set_test_waker(L, signal);
}

class ContextTest : public varnok::testing::LuaStateTest {
 protected:
  void SetUp() override {
    LuaStateTest::SetUp();
    ASSERT_TRUE(store_.start().ok());
    channel_ = store::make_insecure_store_channel(store_.target());
    prepare_state(L, channel_, signal_);
  }
  // The state goes first: its operations cancel their calls while the Store still runs.
  // Every call must then end and let go of the channel, before the test drops the last
  // reference (which must not happen on one of gRPC's threads).
  void TearDown() override {
    state_.reset();
    EXPECT_TRUE(owners_drop_to(channel_, 1));
  }

  Driven drive(std::string_view code) { return testing::drive(L, *signal_, code); }

  std::vector<std::string> messages_of(std::string_view method) const {
    std::vector<std::string> messages;
    for (const auto& call : store_.calls(method)) {
      messages.insert(messages.end(), call.messages.begin(), call.messages.end());
    }
    return messages;
  }

  FakeStore store_;
  StoredFiles files_{store_};
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<WakeSignal> signal_ = std::make_shared<WakeSignal>();
};

// ---- The object ------------------------------------------------------------------------

TEST_F(ContextTest, OffersExactlyTheTwoMethods) {
  EXPECT_EQ(eval("return type(context.generateFileFromContents) .. ' ' .. "
                 "type(context.generateFileFromHelmTemplate)"),
            "function function");
  EXPECT_EQ(eval("return tostring(context.store_channel) .. tostring(context.new) .. "
                 "tostring(context.__index) .. tostring(context.generateFile)"),
            "nilnilnilnil");
  EXPECT_EQ(eval("return getmetatable(context)"), "false");
  EXPECT_EQ(error_of("context.x = 1"),
            "[string \"test\"]:1: attempt to set field 'x' of read-only Context");
}

// ---- Results and requests --------------------------------------------------------------

TEST_F(ContextTest, ContentsCalledDirectlyFromTheHandlerWaitAndReturnAFileInfo) {
  Driven driven = drive(
      "return function()\n"
      "  local f = context:generateFileFromContents('a.txt', 'hello')\n"
      "  return f.id .. '|' .. f.filename .. '|' .. f.size\n"
      "end");
  ASSERT_FALSE(driven.failed) << driven.text;
  EXPECT_EQ(driven.text, "file-1|a.txt|5");
  // A Store exchange always waits, however fast the Store answers.
  EXPECT_GE(driven.waits, 1);

  const std::vector<std::string> query = messages_of(FakeStore::kFindFileInfos);
  ASSERT_EQ(query.size(), 1u);
  const testing::ExpectedFile file{"a.txt", "hello", "5d41402abc4b2a76b9719d911017c592"};
  testing::expect_lookup_of(query[0], file);
  const std::vector<std::string> upload = messages_of(FakeStore::kStreamUploadedFile);
  ASSERT_EQ(upload.size(), 1u);
  testing::expect_upload_of(upload[0], file);
}

TEST_F(ContextTest, HelmTemplateRendersTheValuesAndStoresTheText) {
  Driven driven = drive(
      "return function()\n"
      "  local f = context:generateFileFromHelmTemplate(\n"
      "    'name: {{ .name | quote }}\\nreplicas: {{ .replicas }}\\nratio: {{ .ratio }}\\n'\n"
      "    .. '{{ range $k, $v := .ports }}{{ $k }}={{ $v }};{{ end }}',\n"
      "    {name = 'web', replicas = 3, ratio = 0.5, ports = {80, 443}}, 'deploy.yaml')\n"
      "  return f.id .. '|' .. f.filename .. '|' .. f.size\n"
      "end");
  ASSERT_FALSE(driven.failed) << driven.text;
  const std::string expected = "name: \"web\"\nreplicas: 3\nratio: 0.5\n1=80;2=443;";
  EXPECT_EQ(driven.text, "file-1|deploy.yaml|" + std::to_string(expected.size()));
  ASSERT_EQ(files_.files().size(), 1u);
  EXPECT_EQ(files_.files()[0].contents, expected);
  EXPECT_EQ(files_.files()[0].info.filename, "deploy.yaml");
}

TEST_F(ContextTest, NumbersAreStoredAsTheirLuaText) {
  Driven driven = drive(
      "return function()\n"
      "  local a = context:generateFileFromContents(7, 42)\n"
      "  local b = context:generateFileFromHelmTemplate(2.5, {}, 1e15)\n"
      "  return a.filename .. ' ' .. b.filename\n"
      "end");
  ASSERT_FALSE(driven.failed) << driven.text;
  EXPECT_EQ(driven.text, "7 1e+15");
  ASSERT_EQ(files_.files().size(), 2u);
  EXPECT_EQ(files_.files()[0].contents, "42");
  EXPECT_EQ(files_.files()[1].contents, "2.5");
}

TEST_F(ContextTest, SecondIdenticalCallUploadsNothingButGivesANewObject) {
  Driven driven = drive(
      "return function()\n"
      "  local a = context:generateFileFromContents('same.txt', 'same')\n"
      "  local b = context:generateFileFromContents('same.txt', 'same')\n"
      "  return tostring(rawequal(a, b)) .. ' ' .. a.id .. ' ' .. b.id\n"
      "end");
  ASSERT_FALSE(driven.failed) << driven.text;
  EXPECT_EQ(driven.text, "false file-1 file-1");
  EXPECT_EQ(store_.calls(FakeStore::kFindFileInfos).size(), 2u);
  EXPECT_EQ(store_.calls(FakeStore::kStreamUploadedFile).size(), 1u);
}

// ---- The script's own coroutines -------------------------------------------------------

// The pending marker reaches the script, which passes it on to the driver.
TEST_F(ContextTest, ScriptCoroutineSeesThePendingMarker) {
  Driven driven = drive(
      "return function()\n"
      "  local co = coroutine.create(function()\n"
      "    return context:generateFileFromContents('inner.txt', 'x')\n"
      "  end)\n"
      "  local pending = 0\n"
      "  while true do\n"
      "    local ok, v = coroutine.resume(co)\n"
      "    assert(ok, v)\n"
      "    if v ~= PENDING then return v.filename .. ' after ' .. pending end\n"
      "    pending = pending + 1\n"
      "    coroutine.yield(v)\n"
      "  end\n"
      "end");
  ASSERT_FALSE(driven.failed) << driven.text;
  EXPECT_TRUE(absl::StartsWith(driven.text, "inner.txt after ")) << driven.text;
  EXPECT_NE(driven.text, "inner.txt after 0");
}

// Without any driver: each resumption before the Store answers gives the marker again,
// the first one after it gives the result.
TEST_F(ContextTest, ScriptCoroutineOnTheMainThreadIsResumedByTheScript) {
  store_.set_answer(FakeStore::kFindFileInfos, FakeAnswer::message("").held());
  ASSERT_TRUE(run("co = coroutine.create(function()\n"
                  "  return context:generateFileFromContents('main.txt', 'x')\n"
                  "end)")
                  .ok());
  const std::string resume =
      "local ok, v = coroutine.resume(co) assert(ok, v) "
      "if v == PENDING then return 'pending' end return v.filename";
  EXPECT_EQ(eval(resume), "pending");
  ASSERT_TRUE(store_.wait_for_calls(FakeStore::kFindFileInfos, 1, kPatience));
  EXPECT_EQ(eval(resume), "pending");

  int seen = signal_->count();
  store_.release_all();
  std::string result = "pending";
  for (int round = 0; round < 10 && result == "pending"; ++round) {
    ASSERT_TRUE(signal_->wait_for(seen + 1));
    seen = signal_->count();
    result = eval(resume);
  }
  EXPECT_EQ(result, "main.txt");
  EXPECT_EQ(eval("return coroutine.status(co)"), "dead");
}

// ---- Failures before any Store traffic -------------------------------------------------

struct EarlyFailure {
  const char* name;
  const char* call;
  const char* error;  // up to the traceback
};

void PrintTo(const EarlyFailure& c, std::ostream* out) { *out << c.name; }

class EarlyFailureTest : public ContextTest, public ::testing::WithParamInterface<EarlyFailure> {};

// These fail before the first wait, so they fail alike in a driven coroutine and in a
// plain call on the main thread, and send nothing.
TEST_P(EarlyFailureTest, RaisesWithoutStoreTraffic) {
  const std::string call = GetParam().call;
  // Not a tail call, so that the traceback keeps the calling frame.
  Driven driven = drive("return function() local r = " + call + " return r end");
  ASSERT_TRUE(driven.failed) << driven.text;
  EXPECT_EQ(up_to_traceback(driven.text), GetParam().error);
  EXPECT_EQ(driven.waits, 0);

  EXPECT_EQ(up_to_traceback(eval("local ok, e = pcall(function() local r = " + call +
                                 " return r end) return tostring(e)")),
            GetParam().error);
  EXPECT_TRUE(store_.calls(FakeStore::kFindFileInfos).empty());
}

constexpr char kContents[] = "generateFileFromContents";
constexpr char kHelm[] = "generateFileFromHelmTemplate";

INSTANTIATE_TEST_SUITE_P(
    Arguments, EarlyFailureTest,
    ::testing::Values(
        EarlyFailure{"dot_instead_of_colon", "context.generateFileFromContents('a.txt', 'x')",
                     "bad self argument to `Context.generateFileFromContents`: error converting "
                     "Lua string to Context"},
        EarlyFailure{"no_arguments", "context.generateFileFromContents()",
                     "bad self argument to `Context.generateFileFromContents`: error converting "
                     "Lua nil to Context"},
        EarlyFailure{"missing_contents", "context:generateFileFromContents('a.txt')",
                     "bad argument #3 to `Context.generateFileFromContents`: error converting "
                     "Lua nil to string (expected string or number)"},
        EarlyFailure{"contents_not_utf8", "context:generateFileFromContents('a.txt', '\\255\\254')",
                     "bad argument #3 to `Context.generateFileFromContents`: error converting "
                     "Lua string to string (invalid UTF-8)"},
        EarlyFailure{"name_is_a_table", "context:generateFileFromContents({}, 'x')",
                     "bad argument #2 to `Context.generateFileFromContents`: error converting "
                     "Lua table to string (expected string or number)"},
        EarlyFailure{"contents_boolean", "context:generateFileFromContents('a', true)",
                     "bad argument #3 to `Context.generateFileFromContents`: error converting "
                     "Lua boolean to string (expected string or number)"},
        EarlyFailure{"helm_dot_instead_of_colon",
                     "context.generateFileFromHelmTemplate('t', {}, 'n')",
                     "bad self argument to `Context.generateFileFromHelmTemplate`: error "
                     "converting Lua string to Context"},
        EarlyFailure{"helm_only_template", "context:generateFileFromHelmTemplate('t')",
                     "bad argument #4 to `Context.generateFileFromHelmTemplate`: error "
                     "converting Lua nil to string (expected string or number)"},
        EarlyFailure{"helm_template_not_utf8",
                     "context:generateFileFromHelmTemplate('\\192', {}, 'n')",
                     "bad argument #2 to `Context.generateFileFromHelmTemplate`: error "
                     "converting Lua string to string (invalid UTF-8)"},
        EarlyFailure{"helm_nil_values", "context:generateFileFromHelmTemplate('t', nil, 'n')",
                     "runtime error: Expected a service instance table"},
        EarlyFailure{"helm_string_values", "context:generateFileFromHelmTemplate('t', 's', 'n')",
                     "runtime error: Expected a service instance table"},
        EarlyFailure{"helm_function_value",
                     "context:generateFileFromHelmTemplate('t', {a = {b = {c = print}}}, 'n')",
                     "runtime error: Unsupported datatype in service instance"},
        EarlyFailure{"helm_boolean_key",
                     "context:generateFileFromHelmTemplate('t', {[true] = 1}, 'n')",
                     "error converting Lua boolean to string (expected string or number)"},
        EarlyFailure{"helm_value_not_utf8",
                     "context:generateFileFromHelmTemplate('t', {v = '\\255'}, 'n')",
                     "error converting Lua string to string (invalid UTF-8)"},
        EarlyFailure{"helm_self_containing",
                     "context:generateFileFromHelmTemplate('t', (function() local t = {} "
                     "t.t = t return t end)(), 'n')",
                     "runtime error: Service instance table contains itself"},
        EarlyFailure{"helm_parse_error", "context:generateFileFromHelmTemplate('{{ .a ', {}, 'n')",
                     "runtime error: status: InvalidArgument, message: \"template: :1: unclosed "
                     "action\", details: \"\", metadata: {}"},
        EarlyFailure{"helm_undefined_function",
                     "context:generateFileFromHelmTemplate('{{ toYaml . }}', {}, 'n')",
                     "runtime error: status: InvalidArgument, message: \"template: :1: function "
                     "\\\"toYaml\\\" not defined\", details: \"\", metadata: {}"},
        EarlyFailure{"helm_execution_error",
                     "context:generateFileFromHelmTemplate('{{ quote .m }}', {m = {}}, 'n')",
                     "runtime error: status: Internal, message: \"A literal arg is required "
                     "requires exactly 1 argument(s)\", details: \"\", metadata: {}"}),
    CaseName());

TEST_F(ContextTest, ErrorCarriesTheTracebackOfTheCall) {
  Driven driven = drive(
      "return function()\n"
      "  local f = context:generateFileFromHelmTemplate('{{', {}, 'n')\n"
      "  return f\n"
      "end");
  ASSERT_TRUE(driven.failed);
  EXPECT_EQ(driven.text,
            "runtime error: status: InvalidArgument, message: \"template: :1: unclosed action\", "
            "details: \"\", metadata: {}\n"
            "stack traceback:\n"
            "\t[C]: in function 'generateFileFromHelmTemplate'\n"
            "\t[string \"test\"]:2: in function <[string \"test\"]:1>");
}

// ---- Failures of the Store -------------------------------------------------------------

struct StoreFailure {
  const char* name;
  std::optional<FakeAnswer> query;
  std::optional<FakeAnswer> upload;
  const char* error_prefix;
};

void PrintTo(const StoreFailure& c, std::ostream* out) { *out << c.name; }

class StoreFailureTest : public ContextTest, public ::testing::WithParamInterface<StoreFailure> {};

TEST_P(StoreFailureTest, RaisesTheStatusTextForm) {
  if (GetParam().query) store_.set_answer(FakeStore::kFindFileInfos, *GetParam().query);
  if (GetParam().upload) store_.set_answer(FakeStore::kStreamUploadedFile, *GetParam().upload);
  Driven driven =
      drive("return function() local f = context:generateFileFromContents('a', 'b') return f end");
  ASSERT_TRUE(driven.failed) << driven.text;
  EXPECT_TRUE(absl::StartsWith(driven.text, GetParam().error_prefix)) << driven.text;
  EXPECT_TRUE(absl::StrContains(driven.text,
                                "\nstack traceback:\n\t[C]: in function "
                                "'generateFileFromContents'"))
      << driven.text;
  EXPECT_GE(driven.waits, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, StoreFailureTest,
    ::testing::Values(
        StoreFailure{"query_status",
                     FakeAnswer::error(grpc::StatusCode::NOT_FOUND, "no \"index\"\nhere"),
                     std::nullopt,
                     "runtime error: status: NotFound, message: \"no \\\"index\\\"\\nhere\", "
                     "details: \"\", metadata: {}\n"},
        StoreFailure{"query_without_message", FakeAnswer::no_message(), std::nullopt,
                     "runtime error: status: Internal, message: \"Missing response message.\", "
                     "details: \"\", metadata: {}\n"},
        StoreFailure{"upload_status", FakeAnswer::message(""),
                     FakeAnswer::error(grpc::StatusCode::UNAVAILABLE, "busy"),
                     "runtime error: status: Unavailable, message: \"busy\", details: \"\", "
                     "metadata: {}\n"},
        StoreFailure{"upload_without_record", FakeAnswer::message(""), FakeAnswer::message(""),
                     "runtime error: status: Internal, message: \"Store answered the upload "
                     "without a file record\", details: \"\", metadata: {}\n"}),
    CaseName());

TEST_F(ContextTest, StoreDownIsUnknownNotReady) {
  store_.stop();
  Driven driven =
      drive("return function() local f = context:generateFileFromContents('a', 'b') return f end");
  ASSERT_TRUE(driven.failed);
  EXPECT_TRUE(absl::StartsWith(
      driven.text, "runtime error: status: Unknown, message: \"Service was not ready: "))
      << driven.text;
}

TEST_F(ContextTest, PcallCatchesStoreFailuresAndTheStateStaysUsable) {
  store_.set_handler(FakeStore::kFindFileInfos, [](const varnok::testing::ReceivedCall& call) {
    auto request = wire::store_v1::decode_find_file_infos_request(call.messages.at(0));
    if (request.ok() && request->filter && request->filter->filename == "refused") {
      return FakeAnswer::error(grpc::StatusCode::PERMISSION_DENIED, "not yours");
    }
    return FakeAnswer::message("");
  });
  Driven driven = drive(
      "return function()\n"
      "  local ok, e = pcall(context.generateFileFromContents, context, 'refused', 'x')\n"
      "  local f = context:generateFileFromContents('accepted', 'x')\n"
      "  return tostring(ok) .. '|' .. tostring(e):match('^[^\\n]*') .. '|' .. f.filename\n"
      "end");
  ASSERT_FALSE(driven.failed) << driven.text;
  EXPECT_EQ(driven.text,
            "false|runtime error: status: PermissionDenied, message: \"not yours\", details: "
            "\"\", metadata: {}|accepted");
}

// ---- Where no wait is possible ---------------------------------------------------------

struct BoundaryCase {
  const char* name;
  const char* body;
};

void PrintTo(const BoundaryCase& c, std::ostream* out) { *out << c.name; }

class YieldBoundaryTest : public ContextTest, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(YieldBoundaryTest, FailsWithALuaErrorInsteadOfWaiting) {
  Driven driven = drive(std::string("return function() ") + GetParam().body + " end");
  ASSERT_TRUE(driven.failed) << driven.text;
  EXPECT_TRUE(absl::StrContains(driven.text, "attempt to yield across C-call boundary"))
      << driven.text;
  EXPECT_EQ(driven.waits, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Callers, YieldBoundaryTest,
    ::testing::Values(BoundaryCase{"sort_comparator",
                                   "table.sort({2, 1}, function(a, b) "
                                   "context:generateFileFromContents('s', 'x') return a < b end)"},
                      BoundaryCase{
                          "lt_metamethod_run_by_sort",
                          "local mt = {__lt = function(a, b) "
                          "context:generateFileFromContents('s', 'x') return a.v < b.v end} "
                          "table.sort({setmetatable({v = 2}, mt), setmetatable({v = 1}, mt)})"},
                      BoundaryCase{"gsub_callback",
                                   "return (string.gsub('abc', 'b', function() "
                                   "return context:generateFileFromContents('s', 'x').id end))"},
                      BoundaryCase{"socket_protect",
                                   "local socket = require('socket') "
                                   "return socket.protect(function() "
                                   "return context:generateFileFromContents('s', 'x') end)()"}),
    CaseName());

TEST_F(ContextTest, PlainCallOnTheMainThreadCannotWait) {
  absl::StatusOr<int> results = run("return context:generateFileFromContents('main', 'x')");
  ASSERT_FALSE(results.ok());
  EXPECT_TRUE(
      absl::StrContains(results.status().message(), "attempt to yield across C-call boundary"))
      << results.status();
  // The state is still usable.
  Driven driven = drive(
      "return function() return context:generateFileFromContents('b', 'y').id "
      "end");
  EXPECT_FALSE(driven.failed) << driven.text;
}

// ---- Abandoned calls -------------------------------------------------------------------

TEST_F(ContextTest, AbandonedCallIsCancelledWhenCollected) {
  store_.set_answer(FakeStore::kFindFileInfos, FakeAnswer::message("").held());
  ASSERT_TRUE(run("local co = coroutine.create(function()\n"
                  "  return context:generateFileFromContents('left.txt', 'x')\n"
                  "end)\n"
                  "assert(select(2, coroutine.resume(co)) == PENDING)")
                  .ok());
  ASSERT_TRUE(store_.wait_for_calls(FakeStore::kFindFileInfos, 1, kPatience));
  lua_gc(L, LUA_GCCOLLECT, 0);
  // Only the test and the context hold the channel once the cancelled call has ended.
  EXPECT_TRUE(owners_drop_to(channel_, 2));

  // The late answer finds nobody: no upload follows it.
  store_.release_all();
  store_.set_answer(FakeStore::kFindFileInfos, FakeAnswer::message(""));
  Driven driven =
      drive("return function() return context:generateFileFromContents('next', 'y').id end");
  ASSERT_FALSE(driven.failed) << driven.text;
  ASSERT_EQ(store_.calls(FakeStore::kStreamUploadedFile).size(), 1u);
  EXPECT_EQ(files_.files().at(0).info.filename, "next");
}

// The query has been answered, but the coroutine is never resumed: the upload, which only
// a resumption would start, never happens.
TEST_F(ContextTest, AbandonedAfterTheAnswerUploadsNothing) {
  const int seen = signal_->count();
  ASSERT_TRUE(run("local co = coroutine.create(function()\n"
                  "  return context:generateFileFromContents('left.txt', 'x')\n"
                  "end)\n"
                  "assert(select(2, coroutine.resume(co)) == PENDING)")
                  .ok());
  ASSERT_TRUE(signal_->wait_for(seen + 1));
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_TRUE(owners_drop_to(channel_, 2));
  EXPECT_EQ(store_.calls(FakeStore::kFindFileInfos).size(), 1u);
  EXPECT_TRUE(store_.calls(FakeStore::kStreamUploadedFile).empty());
}

TEST_F(ContextTest, ClosingTheStateWhileWaitingCancelsTheCall) {
  store_.set_answer(FakeStore::kFindFileInfos, FakeAnswer::message("").held());
  ASSERT_TRUE(run("return function() return context:generateFileFromContents('c', 'x') end").ok());
  {
    lua::Coroutine handler(L);
    lua::ResumeResult outcome = handler.resume(0);
    ASSERT_TRUE(std::holds_alternative<lua::Yielded>(outcome));
    lua_pop(L, std::get<lua::Yielded>(outcome).count);
    ASSERT_TRUE(store_.wait_for_calls(FakeStore::kFindFileInfos, 1, kPatience));
  }
  state_.reset();
  EXPECT_TRUE(owners_drop_to(channel_, 1));
  store_.release_all();
}

// ---- Many calls ------------------------------------------------------------------------

// One handler runs 40 file calls at once in coroutines of its own and hands the pending
// marker to the driver while any of them waits.
TEST_F(ContextTest, ManyConcurrentCallsInOneState) {
  Driven driven = drive(
      "return function()\n"
      "  local cos, ids, left = {}, {}, 40\n"
      "  for i = 1, 40 do\n"
      "    cos[i] = coroutine.create(function()\n"
      "      return context:generateFileFromContents('f' .. i, 'contents ' .. i)\n"
      "    end)\n"
      "  end\n"
      "  while left > 0 do\n"
      "    for i = 1, 40 do\n"
      "      if not ids[i] then\n"
      "        local ok, v = coroutine.resume(cos[i])\n"
      "        assert(ok, v)\n"
      "        if v ~= PENDING then\n"
      "          assert(v.filename == 'f' .. i)\n"
      "          ids[i] = v.id\n"
      "          left = left - 1\n"
      "        end\n"
      "      end\n"
      "    end\n"
      "    if left > 0 then coroutine.yield(PENDING) end\n"
      "  end\n"
      "  local distinct = {}\n"
      "  for _, id in ipairs(ids) do distinct[id] = true end\n"
      "  local n = 0 for _ in pairs(distinct) do n = n + 1 end\n"
      "  return n\n"
      "end");
  ASSERT_FALSE(driven.failed) << driven.text;
  EXPECT_EQ(driven.text, "40");
  EXPECT_EQ(files_.files().size(), 40u);
  for (const auto& call : store_.calls(FakeStore::kStreamUploadedFile)) {
    EXPECT_EQ(call.messages.size(), 1u);
  }
}

// Several states on several threads, each driven like a call of its own.
TEST_F(ContextTest, ManyStatesAtOnce) {
  constexpr int kStates = 6;
  constexpr int kFilesEach = 5;
  std::vector<std::string> results(kStates);
  std::vector<std::thread> threads;
  for (int s = 0; s < kStates; ++s) {
    threads.emplace_back([&, s] {
      absl::StatusOr<lua::State> state = lua::make_call_state();
      if (!state.ok()) return;
      auto signal = std::make_shared<WakeSignal>();
      prepare_state(state->get(), channel_, signal);
      Driven driven = testing::drive(state->get(), *signal,
                                     "return function()\n"
                                     "  local sizes = 0\n"
                                     "  for i = 1, " +
                                         std::to_string(kFilesEach) +
                                         " do\n"
                                         "    sizes = sizes + context:generateFileFromContents('s" +
                                         std::to_string(s) +
                                         "-' .. i, string.rep('x', i)).size\n"
                                         "  end\n"
                                         "  return sizes\n"
                                         "end");
      results[s] = driven.failed ? driven.text : "sizes " + driven.text;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& result : results) EXPECT_EQ(result, "sizes 15");
  EXPECT_EQ(files_.files().size(), static_cast<size_t>(kStates * kFilesEach));
}

// A caller may go at any moment, and its stop request then reaches the state from another
// thread, also while the service is still making the context, which runs a little Lua code.
// That must come back as an error; raised there, nothing would catch it.
class PushContextTest : public varnok::testing::LuaStateTest {};

TEST_F(PushContextTest, AStopRequestedWhileTheContextIsMadeComesBackAsAnError) {
  auto channel = store::make_insecure_store_channel("127.0.0.1:1");
  auto templates = std::make_shared<helmish::TemplateCache>();
  const int top = lua_gettop(L);
  lua::request_stop(L);
  absl::Status made = push_context(L, channel, templates);
  EXPECT_FALSE(made.ok());
  EXPECT_NE(std::string(made.message()).find(lua::kStopMessage), std::string::npos) << made;
  EXPECT_EQ(lua_gettop(L), top);

  lua::clear_stop(L);
  ASSERT_TRUE(push_context(L, channel, templates).ok());
  EXPECT_EQ(lua_type(L, -1), LUA_TUSERDATA);
  EXPECT_EQ(lua_gettop(L), top + 1);
}

}  // namespace
}  // namespace varnok::lambda_server::v1
