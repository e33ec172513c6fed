// generate_file_from_contents against the fake Store: the exact query and upload bytes,
// deduplication, statuses passed on, cancellation and the release of the channel.
#include "varnok/file_generation/generate_file_from_contents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "hex.h"
#include "references.h"
#include "stored_files.h"
#include "varnok/store_client/channel.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/fake_store.h"
#include "varnok/testing/outcome.h"
#include "varnok/testing/status_is.h"

namespace varnok::file_generation {
namespace {

using std::chrono::seconds;
using varnok::testing::StatusIs;
using FileOutcome = varnok::testing::Outcome<wire::store_v1::FileInfo>;
using testing::from_hex;
using testing::owners_drop_to;
using testing::StoredFiles;
using testing::to_hex;
using varnok::testing::FakeAnswer;
using varnok::testing::FakeStore;

// Leaves created_at unset; a test that needs it sets it on the returned record.
wire::store_v1::FileInfo record(std::string id, uint32_t size, std::string filename) {
  wire::store_v1::FileInfo info;
  info.id = std::move(id);
  info.size = size;
  info.filename = std::move(filename);
  return info;
}

// The Store's answer to an upload wraps the record in a response message, so tests build it with
// the same encoder the wire code provides.
std::string upload_answer(const wire::store_v1::FileInfo& info) {
  return wire::store_v1::encode(wire::store_v1::StreamUploadedFileResponse{.file_info = info});
}

// Members are destroyed in reverse order, so channel_ goes before the store_ it points to. Tests
// choose the Store's answers first and then call generate(), or start a generation themselves when
// they need to drop the handle midway.
class GenerateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // Store that did not start.
    ASSERT_TRUE(store_.start().ok());
    channel_ = store::make_insecure_store_channel(store_.target());
  }

  // Runs one generation to its end. Every path must leave the test's reference to the
  // channel as the only one once the handle is gone, and run the callback exactly once.
  absl::StatusOr<wire::store_v1::FileInfo> generate(std::string_view filename,
                                                    std::string_view contents) {
    // Declared outside the inner block so that it outlives the handle.
    FileOutcome outcome;
    absl::StatusOr<wire::store_v1::FileInfo> result;
    {
      GenerationHandle handle =
          generate_file_from_contents(channel_, filename, contents, outcome.callback());
      // Waits while the handle is still alive. Leaving the block first would cancel the
      // generation, as the two DroppingTheHandle tests show.
      result = outcome.get();
    }
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(owners_drop_to(channel_, 1));
    // Counted last, so a second run during the release of the handle or the channel would be seen
    // too.
    EXPECT_EQ(outcome.calls(), 1);
    return result;
  }

  // Joins the messages of all calls to the method, in call order. A size of 1 thus rules out a
  // message split in pieces as well as a second call that sent one.
  std::vector<std::string> messages_of(std::string_view method) {
    std::vector<std::string> messages;
    for (const auto& call : store_.calls(method)) {
      messages.insert(messages.end(), call.messages.begin(), call.messages.end());
    }
    return messages;
  }

  FakeStore store_;
  std::shared_ptr<grpc::Channel> channel_;
};

// ---- Request bytes ---------------------------------------------------------------------

struct BytesCase {
  const char* name;
  std::string filename;
  std::string contents;
  // Both hex texts are compared whole with the output of to_hex, so a field that is added, missing
  // or written in another order fails the case.
  const char* query_hex;
  const char* upload_hex;
};

// Shows the case name when a test fails, in place of the raw bytes of the struct.
void PrintTo(const BytesCase& c, std::ostream* out) { *out << c.name; }

class RequestBytesTest : public GenerateFileTest,
                         public ::testing::WithParamInterface<BytesCase> {};

TEST_P(RequestBytesTest, QueriesThenUploadsOneMessage) {
  const BytesCase& c = GetParam();
  // The id "f-1" is known to the fake Store alone, so finding it in the result proves that the
  // record comes from the upload's answer and was not put together from the arguments.
  const wire::store_v1::FileInfo stored =
      record("f-1", static_cast<uint32_t>(c.contents.size()), c.filename);
  // This answer lists no match, which is what makes the generation go on to the upload.
  store_.set_answer(FakeStore::kFindFileInfos, FakeAnswer::message(""));
  store_.set_answer(FakeStore::kStreamUploadedFile, FakeAnswer::message(upload_answer(stored)));

  absl::StatusOr<wire::store_v1::FileInfo> result = generate(c.filename, c.contents);
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(*result, stored);

  // ASSERT, because the next line indexes the first call.
  ASSERT_EQ(store_.calls(FakeStore::kFindFileInfos).size(), 1u);
  EXPECT_EQ(to_hex(store_.calls(FakeStore::kFindFileInfos)[0].messages.at(0)), c.query_hex);
  ASSERT_EQ(store_.calls(FakeStore::kStreamUploadedFile).size(), 1u);
  const std::vector<std::string> upload = store_.calls(FakeStore::kStreamUploadedFile)[0].messages;
  // Name, size and contents share one message; a client that sent the file information ahead of
  // the contents would fail here.
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(to_hex(upload[0]), c.upload_hex);
}

// The pieces of each hex text are adjacent literals that the language joins into one string. The
// first piece holds the length of what it encloses, so it has to change together with any piece
// whose size changes.
INSTANTIATE_TEST_SUITE_P(Files, RequestBytesTest,
                         ::testing::Values(
                             // filter {filename "a.txt", hash md5("hello"), length 5};
                             // upload {file_info {size 5, filename "a.txt"}, chunk "hello"}.
                             BytesCase{"ascii", "a.txt", "hello",
                                       "0a1b"
                                       "0a05612e747874"
                                       "12105d41402abc4b2a76b9719d911017c592"
                                       "2005",
                                       "0a09"
                                       "1005"
                                       "1a05612e747874"
                                       "120568656c6c6f"},
                             // The empty name and the length 0 are written all the same; the
                             // upload's file_info is present but empty, and no chunk is written.
                             BytesCase{"empty_name_and_contents", "", "",
                                       "0a16"
                                       "0a00"
                                       "1210d41d8cd98f00b204e9800998ecf8427e"
                                       "2000",
                                       "0a00"},
                             BytesCase{"empty_contents", "e", "",
                                       "0a17"
                                       "0a0165"
                                       "1210d41d8cd98f00b204e9800998ecf8427e"
                                       "2000",
                                       "0a03"
                                       "1a0165"},
                             // Lengths count UTF-8 bytes: "é" is two.
                             BytesCase{"non_ascii", "x", "\xc3\xa9",
                                       "0a17"
                                       "0a0178"
                                       "121066ddcd97cfdeabb2f6fb8a999b4bc76f"
                                       "2002",
                                       "0a05"
                                       "1002"
                                       "1a0178"
                                       "1202c3a9"}),
                         varnok::testing::CaseName());

TEST_F(GenerateFileTest, LargeContentsTravelInOneMessage) {
  // 3 MiB + 7 is 3145735 bytes: several mebibytes and no whole number of them, so sending in
  // blocks of a mebibyte would show up as more than one message.
  const std::string contents(3 * 1024 * 1024 + 7, 'z');
  store_.set_answer(FakeStore::kFindFileInfos, FakeAnswer::message(""));
  // The record's size of 1 does not fit the contents. The generation must still succeed, because
  // the Store's record is taken as it is.
  store_.set_answer(FakeStore::kStreamUploadedFile,
                    FakeAnswer::message(upload_answer(record("big", 1, "big.txt"))));
  ASSERT_TRUE(generate("big.txt", contents).ok());

  const std::vector<std::string> upload = messages_of(FakeStore::kStreamUploadedFile);
  ASSERT_EQ(upload.size(), 1u);
  // Decoded and compared by field, since a hex text of this size would be of no use in the source.
  absl::StatusOr<wire::store_v1::StreamUploadedFileRequest> sent =
      wire::store_v1::decode_stream_uploaded_file_request(upload[0]);
  ASSERT_TRUE(sent.ok()) << sent.status();
  EXPECT_EQ(sent->file_info->size, contents.size());
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing two texts of 3 MiB each,
  // as EXPECT_EQ would.
  EXPECT_TRUE(sent->chunk == contents);
}

// ---- Matches ---------------------------------------------------------------------------

TEST_F(GenerateFileTest, FirstMatchIsReturnedUnchangedAndNothingIsUploaded) {
  // Deliberately inconsistent with the contents: a match is not checked again.
  wire::store_v1::FileInfo first = record("", 999, "other-name");
  // record() leaves this field unset. With it filled in, the comparison below also shows that the
  // timestamp gets through.
  first.created_at = wire::store_v1::Timestamp{.seconds = 12, .nanos = 34};
  // The second entry is the one that fits the request, with the name "a.txt" and the 5 bytes of
  // "hello". Returning the first shows that the order of the list decides and the client does not
  // choose again.
  wire::store_v1::FindFileInfosResponse listed{.file_infos = {first, record("second", 5, "a.txt")}};
  store_.set_answer(FakeStore::kFindFileInfos, FakeAnswer::message(wire::store_v1::encode(listed)));

  absl::StatusOr<wire::store_v1::FileInfo> result = generate("a.txt", "hello");
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(*result, first);
  EXPECT_TRUE(store_.calls(FakeStore::kStreamUploadedFile).empty());
}

TEST_F(GenerateFileTest, SecondIdenticalCallUploadsNothing) {
  // Makes the fake Store keep what is uploaded and answer queries from it, so this test needs no
  // fixed answers.
  StoredFiles files(store_);
  absl::StatusOr<wire::store_v1::FileInfo> first = generate("app.conf", "port = 80\n");
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(first->id, "file-1");
  // "port = 80\n" is 10 bytes, with the line break counted as one.
  EXPECT_EQ(first->size, 10u);
  EXPECT_EQ(first->filename, "app.conf");

  absl::StatusOr<wire::store_v1::FileInfo> second = generate("app.conf", "port = 80\n");
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(files.files().size(), 1u);
  // Two queries but one upload: the second generation asks the Store again and learns from its
  // answer that the file exists, not from anything remembered on the client.
  EXPECT_EQ(store_.calls(FakeStore::kFindFileInfos).size(), 2u);
  EXPECT_EQ(store_.calls(FakeStore::kStreamUploadedFile).size(), 1u);

  // Same contents under another name, and same name with other contents, are new files.
  absl::StatusOr<wire::store_v1::FileInfo> renamed = generate("other.conf", "port = 80\n");
  // "port = 81\n" has the same name and the same 10 bytes of length as the first file, so of the
  // query's fields only the hash differs.
  absl::StatusOr<wire::store_v1::FileInfo> changed = generate("app.conf", "port = 81\n");
  ASSERT_TRUE(renamed.ok() && changed.ok());
  // Ids count uploads. generate() waits for each result before returning, so the renamed file is
  // always the second and the changed one the third.
  EXPECT_EQ(renamed->id, "file-2");
  EXPECT_EQ(changed->id, "file-3");
}

// ---- Failures --------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  FakeAnswer query;
  // nullopt marks a case in which the query itself fails; the test then expects no upload call at
  // all.
  std::optional<FakeAnswer> upload;
  absl::StatusCode code;
  // A prefix, because some messages go on with a detail that is not fixed here, such as the text
  // after "failed to decode Protobuf message: ".
  std::string message_prefix;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailureTest : public GenerateFileTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, StatusIsTheResult) {
  const FailureCase& c = GetParam();
  store_.set_answer(FakeStore::kFindFileInfos, c.query);
  // The upload's answer must be in place before generate() starts, as the upload follows the query
  // without the test stepping in.
  if (c.upload) store_.set_answer(FakeStore::kStreamUploadedFile, *c.upload);

  absl::StatusOr<wire::store_v1::FileInfo> result = generate("a.txt", "hello");
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result, StatusIs(c.code, ::testing::StartsWith(c.message_prefix)));
  // A failed query is never followed by an upload.
  EXPECT_EQ(store_.calls(FakeStore::kStreamUploadedFile).size(), c.upload ? 1u : 0u);
}

// Three cases fail in the query and three in the upload after a query without a match. A status
// sent by the Store keeps its own code and text, quotes included. An answer that is missing,
// cannot be decoded or lacks the record becomes kInternal.
INSTANTIATE_TEST_SUITE_P(
    Statuses, FailureTest,
    ::testing::Values(
        FailureCase{"query_status", FakeAnswer::error(grpc::StatusCode::NOT_FOUND, "no index"),
                    std::nullopt, absl::StatusCode::kNotFound, "no index"},
        FailureCase{"query_without_message", FakeAnswer::no_message(), std::nullopt,
                    absl::StatusCode::kInternal, "Missing response message."},
        FailureCase{"query_undecodable", FakeAnswer::message(from_hex("0a05aa")), std::nullopt,
                    absl::StatusCode::kInternal, "failed to decode Protobuf message: "},
        FailureCase{"upload_status", FakeAnswer::message(""),
                    FakeAnswer::error(grpc::StatusCode::RESOURCE_EXHAUSTED, "disk \"full\""),
                    absl::StatusCode::kResourceExhausted, "disk \"full\""},
        FailureCase{"upload_without_record", FakeAnswer::message(""), FakeAnswer::message(""),
                    absl::StatusCode::kInternal, "Store answered the upload without a file record"},
        FailureCase{"upload_without_message", FakeAnswer::message(""), FakeAnswer::no_message(),
                    absl::StatusCode::kInternal, "Missing response message."}),
    varnok::testing::CaseName());

TEST_F(GenerateFileTest, StoreDownIsNotReady) {
  // Stopped before the channel's first call. A gRPC channel connects when it is first used, so
  // this call finds no connection, and classify() in call.cc turns the resulting UNAVAILABLE into
  // an unknown error with this prefix. gRPC's own text follows it and is left unchecked.
  store_.stop();
  absl::StatusOr<wire::store_v1::FileInfo> result = generate("a.txt", "hello");
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result, StatusIs(absl::StatusCode::kUnknown,
                               ::testing::StartsWith("Service was not ready: ")));
}

// ---- Cancellation and concurrency ------------------------------------------------------

TEST_F(GenerateFileTest, DroppingTheHandleCancelsTheQuery) {
  // A held answer keeps the query open until release_all(), so the generation cannot end by itself
  // before the handle is dropped.
  store_.set_answer(FakeStore::kFindFileInfos, FakeAnswer::message("").held());
  FileOutcome outcome;
  {
    GenerationHandle handle =
        generate_file_from_contents(channel_, "a.txt", "hello", outcome.callback());
    // Waits until the Store has the query, so that leaving the block cancels a call in flight and
    // not one that is still to be sent.
    ASSERT_TRUE(store_.wait_for_calls(FakeStore::kFindFileInfos, 1, seconds(10)));
  }
  // The handle is gone by now, yet the callback must still run and deliver the cancellation.
  absl::StatusOr<wire::store_v1::FileInfo> result = outcome.get();
  // The cancelled call held the channel until its end; nothing else does.
  EXPECT_TRUE(owners_drop_to(channel_, 1));
  EXPECT_THAT(result, StatusIs(absl::StatusCode::kCancelled));
  // Released only after the result is in, so the answer cannot be what ended the call. The checks
  // below then show that it brings neither a second callback nor an upload.
  store_.release_all();
  EXPECT_EQ(outcome.calls(), 1);
  EXPECT_TRUE(store_.calls(FakeStore::kStreamUploadedFile).empty());
}

TEST_F(GenerateFileTest, DroppingTheHandleCancelsTheUpload) {
  // The query is answered at once with no match; only the upload is held, which places the drop in
  // the second step.
  store_.set_answer(FakeStore::kFindFileInfos, FakeAnswer::message(""));
  store_.set_answer(FakeStore::kStreamUploadedFile,
                    FakeAnswer::message(upload_answer(record("f", 5, "a.txt"))).held());
  FileOutcome outcome;
  {
    GenerationHandle handle =
        generate_file_from_contents(channel_, "a.txt", "hello", outcome.callback());
    // An upload call exists only once the query has been answered, so from here on the handle's
    // drop can no longer hit the query.
    ASSERT_TRUE(store_.wait_for_calls(FakeStore::kStreamUploadedFile, 1, seconds(10)));
  }
  absl::StatusOr<wire::store_v1::FileInfo> result = outcome.get();
  // The cancelled call held the channel until its end; nothing else does.
  EXPECT_TRUE(owners_drop_to(channel_, 1));
  // The Store has already received the upload, but without its answer the caller is told of a
  // cancellation and gets no record.
  EXPECT_THAT(result, StatusIs(absl::StatusCode::kCancelled));
  EXPECT_EQ(outcome.calls(), 1);
}

TEST_F(GenerateFileTest, ManyConcurrentGenerationsEachUpload) {
  StoredFiles files(store_);
  constexpr int kCount = 64;
  // Each element is constructed on its own, so no two generations share an outcome, and the vector
  // never grows after callbacks have been taken from it.
  std::vector<FileOutcome> outcomes(kCount);
  // Keeps each handle alive while the loop goes on; a handle dropped at the end of its iteration
  // would cancel its generation.
  std::vector<GenerationHandle> handles;
  for (int i = 0; i < kCount; ++i) {
    // Name and contents are temporaries that end with this statement while the generation runs on,
    // so the test relies on the generation having its own copies.
    handles.push_back(generate_file_from_contents(channel_, "f" + std::to_string(i) + ".txt",
                                                  "contents " + std::to_string(i),
                                                  outcomes[i].callback()));
  }
  std::set<std::string> ids;
  for (int i = 0; i < kCount; ++i) {
    // Read in starting order, whatever order the generations finish in.
    absl::StatusOr<wire::store_v1::FileInfo> result = outcomes[i].get();
    ASSERT_TRUE(result.ok()) << i << ": " << result.status();
    // Ties each result to its own request: an answer delivered to another generation's callback
    // would carry the wrong name.
    EXPECT_EQ(result->filename, "f" + std::to_string(i) + ".txt");
    ids.insert(result->id);
  }
  // Cleared before the channel's owners are counted, so that no handle can still hold a reference.
  handles.clear();
  // A set drops duplicates, so 64 entries mean 64 different ids, and the next line shows that the
  // Store holds no further files.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(files.files().size(), static_cast<size_t>(kCount));
  EXPECT_TRUE(owners_drop_to(channel_, 1));
}

}  // namespace
}  // namespace varnok::file_generation
