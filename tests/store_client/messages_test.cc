// StoreClient against a fake Store, byte for byte: what each operation sends, and how each
// kind of answer (message, status, nothing, too large) ends the operation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations.h"
#include "varnok/store_client/channel.h"
#include "varnok/store_client/store_client.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/fake_store.h"
#include "varnok/testing/status_is.h"

namespace varnok::store {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using varnok::testing::every_operation;
using varnok::testing::FakeAnswer;
using varnok::testing::FakeStore;
using varnok::testing::run_find_file_infos;
using varnok::testing::run_find_lambda;
using varnok::testing::run_noop;
using varnok::testing::run_stream_uploaded_file;
using varnok::testing::StatusIs;

// MD5 of the empty input.
const std::string kEmptyMd5("\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e", 16);

// Gives each test a fresh fake and a client connected to it, with every operation succeeding by
// default. The three methods set here would otherwise answer UNIMPLEMENTED; Noop needs no entry
// because the fake already answers it with an empty message. Tests override single methods with
// set_answer after SetUp.
class FakeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.start().ok());
    client_ = StoreClient(make_insecure_store_channel(store_.target()));
    for (std::string_view method :
         {FakeStore::kFindLambda, FakeStore::kFindFileInfos, FakeStore::kStreamUploadedFile}) {
      store_.set_answer(method, FakeAnswer::message(""));  // every response decodes from ""
    }
  }

  FakeStore store_;
  StoreClient client_{nullptr};  // made once the fake listens
};

// --- What goes out ---------------------------------------------------------------------------

struct RequestCase {
  std::string name;
  // Only a view: it has to refer to text that outlives the case, as the FakeStore constants do.
  std::string_view method;
  std::function<absl::Status(StoreClient&)> run;
  // One entry per message on the request stream. An entry of "" is a message of zero bytes, while
  // an empty vector means the stream ended without any message; the two are different
  // expectations.
  std::vector<std::string> expected_messages;
};

// Lets gtest print the case by its name instead of dumping the bytes of the struct.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

// The fixture is not parameterized itself, so the parameter interface is mixed in here. That way
// the plain TEST_F tests and the tables share one SetUp.
class RequestBytesTest : public FakeStoreTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestBytesTest, SendsExactlyTheEncodedMessagesToTheMethodPath) {
  const RequestCase& c = GetParam();
  // The call must have succeeded before the records are read: the fake records a call once its
  // request stream has ended, and run() returns only after the answer.
  ASSERT_TRUE(c.run(client_).ok());
  std::vector<varnok::testing::ReceivedCall> calls = store_.calls(c.method);
  // Guards the indexing below, and also shows that the operation used one call for all its
  // messages.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].messages, ElementsAreArray(c.expected_messages));
}

// Builds a request whose filter has name, hash and length all set, even when the name is empty or
// the length is zero. A field set to such a value is still written, unlike one that was never set.
wire::store_v1::FindFileInfosRequest dedup_query(std::string filename, std::string md5,
                                                 uint32_t length) {
  wire::store_v1::FindFileInfosRequest request;
  // emplace() makes the filter present and returns a reference into the request, so the
  // assignments below fill the request directly.
  wire::store_v1::FileInfoFilter& filter = request.filter.emplace();
  filter.filename = std::move(filename);
  filter.hash = std::move(md5);
  filter.length = length;
  return request;
}

// Builds one message of an upload stream. With a filename the message carries file_info and the
// size; with nullopt it carries the chunk alone and `size` is ignored, which is how the later
// messages of an upload are made.
wire::store_v1::StreamUploadedFileRequest upload(std::optional<std::string> filename, uint32_t size,
                                                 std::string chunk) {
  wire::store_v1::StreamUploadedFileRequest request;
  if (filename) {
    request.file_info.emplace().filename = *filename;
    request.file_info->size = size;
  }
  request.chunk = std::move(chunk);
  return request;
}

// Several expected strings are split into adjacent literals because a hex escape in C++ takes in
// every hex digit that follows: "\x05" directly before "a.txt" would read the a as part of the
// escape. The h of "hello" is no hex digit, so that string needs no split.
INSTANTIATE_TEST_SUITE_P(
    Operations, RequestBytesTest,
    ::testing::Values(
        RequestCase{"noop_sends_one_empty_message",
                    FakeStore::kNoop,
                    [](StoreClient& c) { return run_noop(c).status(); },
                    {""}},
        RequestCase{"find_lambda_id",
                    FakeStore::kFindLambda,
                    [](StoreClient& c) { return run_find_lambda(c, "hello").status(); },
                    {"\x0a\x05hello"}},
        RequestCase{"find_lambda_empty_id_writes_nothing",
                    FakeStore::kFindLambda,
                    [](StoreClient& c) { return run_find_lambda(c, "").status(); },
                    {""}},
        RequestCase{
            "find_file_infos_empty_name_and_zero_length_still_written",
            FakeStore::kFindFileInfos,
            [](StoreClient& c) {
              // The expected literals contain zero bytes, so their lengths 6 and 2 are passed
              // explicitly; otherwise each would end at its first zero. The whole message is 6 +
              // 16 + 2 = 24 bytes, and its second byte, 0x16 = 22, is the length of all that
              // follows it.
              return run_find_file_infos(c, dedup_query("", kEmptyMd5, 0)).status();
            },
            {std::string("\x0a\x16\x0a\x00\x12\x10", 6) + kEmptyMd5 + std::string("\x20\x00", 2)}},
        RequestCase{"find_file_infos_without_filter_is_empty",
                    FakeStore::kFindFileInfos,
                    [](StoreClient& c) { return run_find_file_infos(c, {}).status(); },
                    {""}},
        RequestCase{"upload_chunks_in_order",
                    FakeStore::kStreamUploadedFile,
                    [](StoreClient& c) {
                      // Only the first message names the file. The size of 6 is sent as given,
                      // although the three chunks add up to 9 bytes; the case is about the bytes
                      // passed through and their order.
                      return run_stream_uploaded_file(
                                 c, {upload("a.txt", 6, "abc"), upload(std::nullopt, 0, "def"),
                                     upload(std::nullopt, 0, "ghi")})
                          .status();
                    },
                    {"\x0a\x09\x10\x06\x1a\x05"
                     "a.txt\x12\x03"
                     "abc",
                     "\x12\x03"
                     "def",
                     "\x12\x03"
                     "ghi"}},
        RequestCase{"upload_of_empty_contents_has_only_the_file_name",
                    FakeStore::kStreamUploadedFile,
                    [](StoreClient& c) {
                      // Here the zero size and the empty chunk are not written at all, in contrast
                      // to the zero length in the file info filter. The length 3 covers just the
                      // name: two bytes of framing and "e".
                      return run_stream_uploaded_file(c, {upload("e", 0, "")}).status();
                    },
                    {"\x0a\x03\x1a\x01"
                     "e"}},
        RequestCase{"upload_of_an_empty_stream_sends_no_message",
                    FakeStore::kStreamUploadedFile,
                    [](StoreClient& c) { return run_stream_uploaded_file(c, {}).status(); },
                    {}}),
    varnok::testing::CaseName());

TEST_F(FakeStoreTest, AddsNoMetadataAndNoDeadline) {
  ASSERT_TRUE(run_find_lambda(client_, "hello").ok());
  std::vector<varnok::testing::ReceivedCall> calls = store_.calls(FakeStore::kFindLambda);
  ASSERT_EQ(calls.size(), 1u);
  // The client adds no time limit of its own, so a call that is never answered stays open until
  // somebody cancels it or the connection fails.
  EXPECT_FALSE(calls[0].has_deadline);
  // Only what the gRPC layer itself sends on every call.
  for (const auto& [key, value] : calls[0].metadata) {
    // An allow-list and not an exact set: each of these entries may be absent, but any other key
    // fails the test.
    EXPECT_TRUE(key == "user-agent" || key == "grpc-accept-encoding" || key == "accept-encoding")
        << key << ": " << value;
  }
}

// --- How answers end an operation -------------------------------------------------------------

struct AnswerCase {
  std::string name;
  std::string_view method;
  // Replaces the default answer from SetUp for this one method.
  FakeAnswer answer;
  absl::StatusCode code;
  std::string message;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswerTest : public FakeStoreTest, public ::testing::WithParamInterface<AnswerCase> {};

// Takes the operation that matches the case's method from the common table, so a case needs only
// an answer and the status expected from it.
TEST_P(AnswerTest, EndsWithTheExpectedStatusAfterOneCall) {
  const AnswerCase& c = GetParam();
  store_.set_answer(c.method, c.answer);
  for (const auto& operation : every_operation()) {
    // The table has one entry for each method, so a single operation runs. If none matched, the
    // count of one call below would fail and the case could not pass unnoticed.
    if (operation.method != c.method) continue;
    absl::Status status = operation.run(client_);
    EXPECT_THAT(status, StatusIs(c.code, c.message));
  }
  // Nothing is retried, whatever the answer.
  EXPECT_EQ(store_.calls(c.method).size(), 1u);
}

// An answer that sends a message and still ends with a chosen status, which neither message() nor
// error() can express alone.
FakeAnswer message_then_status(std::string bytes, grpc::StatusCode code, std::string text) {
  FakeAnswer answer = FakeAnswer::message(std::move(bytes));
  answer.status = grpc::Status(code, std::move(text));
  return answer;
}

// Together the cases fix an order of precedence. A message that decodes gives way to a failing
// status in the trailers, so ABORTED is reported; a message that cannot be decoded is reported as
// kInternal even when ABORTED follows it. An OK status without a message is an error as well. A
// status sent by the Store keeps its code and text, so its UNAVAILABLE stays distinct from the
// kUnknown of a missing connection.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(
        AnswerCase{"noop_with_unknown_fields_is_accepted", FakeStore::kNoop,
                   FakeAnswer::message("\x08\x01\x12\x01x"), absl::StatusCode::kOk, ""},
        AnswerCase{"store_status_passes_unchanged", FakeStore::kFindLambda,
                   FakeAnswer::error(grpc::StatusCode::NOT_FOUND, "no lambda hello"),
                   absl::StatusCode::kNotFound, "no lambda hello"},
        AnswerCase{"store_unavailable_is_not_mistaken_for_a_missing_connection",
                   FakeStore::kFindLambda,
                   FakeAnswer::error(grpc::StatusCode::UNAVAILABLE, "store is busy"),
                   absl::StatusCode::kUnavailable, "store is busy"},
        AnswerCase{"status_in_trailers_after_a_message_wins", FakeStore::kStreamUploadedFile,
                   message_then_status("", grpc::StatusCode::ABORTED, "late failure"),
                   absl::StatusCode::kAborted, "late failure"},
        AnswerCase{"ok_without_message_noop", FakeStore::kNoop, FakeAnswer::no_message(),
                   absl::StatusCode::kInternal, "Missing response message."},
        AnswerCase{"ok_without_message_find_lambda", FakeStore::kFindLambda,
                   FakeAnswer::no_message(), absl::StatusCode::kInternal,
                   "Missing response message."},
        AnswerCase{"ok_without_message_find_file_infos", FakeStore::kFindFileInfos,
                   FakeAnswer::no_message(), absl::StatusCode::kInternal,
                   "Missing response message."},
        AnswerCase{"ok_without_message_upload", FakeStore::kStreamUploadedFile,
                   FakeAnswer::no_message(), absl::StatusCode::kInternal,
                   "Missing response message."},
        AnswerCase{"script_not_utf8_names_fields_innermost_first", FakeStore::kFindLambda,
                   FakeAnswer::message("\x0a\x03\x22\x01\xff"), absl::StatusCode::kInternal,
                   "failed to decode Protobuf message: Lambda.script: "
                   "FindLambdaResponse.lambda: invalid string value: data is not UTF-8 encoded"},
        AnswerCase{"file_infos_with_wrong_wire_type", FakeStore::kFindFileInfos,
                   FakeAnswer::message("\x08\x01"), absl::StatusCode::kInternal,
                   "failed to decode Protobuf message: FindFileInfosResponse.file_infos: "
                   "invalid wire type: Varint (expected LengthDelimited)"},
        AnswerCase{"undecodable_answer_wins_over_the_trailers", FakeStore::kFindLambda,
                   message_then_status("\x0a\x03\x22\x01\xff", grpc::StatusCode::ABORTED, "x"),
                   absl::StatusCode::kInternal,
                   "failed to decode Protobuf message: Lambda.script: "
                   "FindLambdaResponse.lambda: invalid string value: data is not UTF-8 encoded"}),
    varnok::testing::CaseName());

TEST_F(FakeStoreTest, TruncatedUploadAnswerFailsWithTheDecoderText) {
  // Each length byte promises one byte more than is there: 5 where four bytes follow, and 3 where
  // only "ab" follows.
  const std::string truncated =
      "\x0a\x05\x0a\x03"
      "ab";
  store_.set_answer(FakeStore::kStreamUploadedFile, FakeAnswer::message(truncated));
  absl::Status status = run_stream_uploaded_file(client_, {upload("a", 1, "a")}).status();
  // The expected status comes from the decoder itself, so the test checks that the client hands it
  // on unchanged and does not depend on its wording.
  absl::Status decoder = wire::store_v1::decode_stream_uploaded_file_response(truncated).status();
  // Without a failing decoder, the comparison below could hold between two OK statuses and prove
  // nothing.
  ASSERT_FALSE(decoder.ok());
  EXPECT_EQ(status, decoder);
}

// Encodes a known value as the answer for each operation and expects an equal value back, so
// encoder, transport and decoder are checked together. All answers are set first; they do not
// disturb each other because the fake keeps one per method.
TEST_F(FakeStoreTest, DecodesTheAnswerOfEachOperation) {
  wire::store_v1::FindLambdaResponse lambda_answer;
  lambda_answer.lambda.emplace().id = "hello";
  lambda_answer.lambda->script = "return {}";
  lambda_answer.lambda->owner = wire::store_v1::OwnerAccountId{"acct"};
  store_.set_answer(FakeStore::kFindLambda,
                    FakeAnswer::message(wire::store_v1::encode(lambda_answer)));

  wire::store_v1::FileInfo stored{"id-1", 3, "a.txt", wire::store_v1::Timestamp{1700000000, 5}};
  // The second entry has a zero, an empty name and no timestamp, so the comparison also covers
  // values left empty next to a fully filled entry in the same list.
  wire::store_v1::FindFileInfosResponse infos_answer{
      {stored, wire::store_v1::FileInfo{"id-2", 0, "", {}}}};
  store_.set_answer(FakeStore::kFindFileInfos,
                    FakeAnswer::message(wire::store_v1::encode(infos_answer)));
  store_.set_answer(FakeStore::kStreamUploadedFile,
                    FakeAnswer::message(wire::store_v1::encode(
                        wire::store_v1::StreamUploadedFileResponse{stored})));

  absl::StatusOr<wire::store_v1::FindLambdaResponse> lambda = run_find_lambda(client_, "hello");
  ASSERT_TRUE(lambda.ok()) << lambda.status();
  EXPECT_EQ(*lambda, lambda_answer);

  absl::StatusOr<wire::store_v1::FindFileInfosResponse> infos =
      run_find_file_infos(client_, dedup_query("a.txt", kEmptyMd5, 3));
  ASSERT_TRUE(infos.ok()) << infos.status();
  EXPECT_EQ(*infos, infos_answer);

  absl::StatusOr<wire::store_v1::StreamUploadedFileResponse> uploaded =
      run_stream_uploaded_file(client_, {upload("a.txt", 3, "abc")});
  ASSERT_TRUE(uploaded.ok()) << uploaded.status();
  // The optional is checked first because the next line dereferences it.
  ASSERT_TRUE(uploaded->file_info.has_value());
  EXPECT_EQ(*uploaded->file_info, stored);
}

// Surplus messages do not make the operation fail; their content is dropped. They are still
// subject to the size limit, as the last test below shows.
TEST_F(FakeStoreTest, UsesTheFirstOfSeveralAnswerMessages) {
  wire::store_v1::FindLambdaResponse first, second;
  first.lambda.emplace().script = "first";
  second.lambda.emplace().script = "second";
  FakeAnswer answer;
  // The answer is built by hand because message() takes just one. Its status stays at the default
  // OK.
  answer.messages = {wire::store_v1::encode(first), wire::store_v1::encode(second)};
  store_.set_answer(FakeStore::kFindLambda, answer);
  absl::StatusOr<wire::store_v1::FindLambdaResponse> lambda = run_find_lambda(client_, "x");
  ASSERT_TRUE(lambda.ok()) << lambda.status();
  EXPECT_EQ(lambda->lambda->script, "first");
}

// --- The 4 MiB limit on answers ----------------------------------------------------------------

// A FindLambdaResponse whose encoding is exactly `size` bytes (sizes in the MiB range take
// four-byte length prefixes: 10 bytes of framing around the script).
std::string lambda_answer_of_size(size_t size) {
  wire::store_v1::FindLambdaResponse answer;
  // The 10 bytes are two levels of one tag byte and a four-byte length. Four-byte lengths start at
  // 2,097,152, so `size` must exceed that by at least the framing; a size under 10 would wrap
  // around. For 4,194,304 the script is 4,194,294 bytes long.
  answer.lambda.emplace().script = std::string(size - 10, 'x');
  std::string bytes = wire::store_v1::encode(answer);
  // Catches a size for which the framing is not 10 bytes. It is EXPECT because gtest's ASSERT
  // macros cannot be used in a function that returns a value.
  EXPECT_EQ(bytes.size(), size);
  return bytes;
}

// The limit is inclusive: an encoded message of 4,194,304 bytes still passes. It counts the whole
// message, so the script itself is 10 bytes shorter.
TEST_F(FakeStoreTest, AcceptsAnAnswerOfExactlyTheLimit) {
  store_.set_answer(FakeStore::kFindLambda,
                    FakeAnswer::message(lambda_answer_of_size(kMaxResponseMessageBytes)));
  absl::StatusOr<wire::store_v1::FindLambdaResponse> lambda = run_find_lambda(client_, "big");
  ASSERT_TRUE(lambda.ok()) << lambda.status();
  EXPECT_EQ(lambda->lambda->script.size(), kMaxResponseMessageBytes - 10);
}

TEST_F(FakeStoreTest, RefusesAnAnswerOneByteOverTheLimitAndStaysUsable) {
  store_.set_answer(FakeStore::kFindLambda,
                    FakeAnswer::message(lambda_answer_of_size(kMaxResponseMessageBytes + 1)));
  absl::Status status = run_find_lambda(client_, "big").status();
  EXPECT_THAT(
      status,
      StatusIs(absl::StatusCode::kOutOfRange,
               "Error, decoded message length too large: found 4194305 bytes, the limit is: "
               "4194304 bytes"));
  // The refusal ends only the one call; the same client and channel serve the next.
  EXPECT_TRUE(run_noop(client_).ok());
}

TEST_F(FakeStoreTest, RefusesAnOversizeMessageEvenWhenItIsNotTheFirst) {
  FakeAnswer answer = FakeAnswer::message("");
  // The first message is valid, so only this second one can cause the failure. Its 4,194,304 + 7
  // bytes give the 4194311 in the expected text, and the error names the length, not the contents,
  // which are zeros.
  answer.messages.push_back(std::string(kMaxResponseMessageBytes + 7, '\0'));
  store_.set_answer(FakeStore::kFindFileInfos, answer);
  absl::Status status = run_find_file_infos(client_, {}).status();
  EXPECT_THAT(
      status,
      StatusIs(absl::StatusCode::kOutOfRange,
               "Error, decoded message length too large: found 4194311 bytes, the limit is: "
               "4194304 bytes"));
}

}  // namespace
}  // namespace varnok::store
