// FileUpload: each Store step starts only when the owner polls, and dropping or cancelling
// it ends the step in flight and sends nothing more.
#include "varnok/file_generation/file_upload.h"

#include <gtest/gtest.h>

#include <memory>

#include "references.h"
#include "stored_files.h"
#include "varnok/store_client/channel.h"
#include "varnok/testing/fake_store.h"
#include "varnok/testing/status_is.h"
#include "varnok/testing/wake_signal.h"

namespace varnok::file_generation {
namespace {

using std::chrono::seconds;
using testing::owners_drop_to;
using testing::StoredFiles;
using varnok::testing::FakeAnswer;
using varnok::testing::FakeStore;
using varnok::testing::StatusIs;
using varnok::testing::waker_of;
using varnok::testing::WakeSignal;

class FileUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.start().ok());
    channel_ = store::make_insecure_store_channel(store_.target());
  }
  void TearDown() override { EXPECT_TRUE(owners_drop_to(channel_, 1)); }

  FakeStore store_;
  StoredFiles files_{store_};
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<WakeSignal> wakes = std::make_shared<WakeSignal>();
};

TEST_F(FileUploadTest, EachStepWaitsForAPoll) {
  FileUpload upload(channel_, "a.txt", "hello");
  EXPECT_TRUE(store_.calls(FakeStore::kFindFileInfos).empty());

  EXPECT_FALSE(upload.poll(waker_of(wakes)).has_value());  // sends the query
  ASSERT_TRUE(wakes->wait_for(1));
  EXPECT_EQ(store_.calls(FakeStore::kFindFileInfos).size(), 1u);
  // The query has been answered, but the upload waits for the next poll.
  EXPECT_TRUE(store_.calls(FakeStore::kStreamUploadedFile).empty());

  EXPECT_FALSE(upload.poll(waker_of(wakes)).has_value());  // sends the upload
  ASSERT_TRUE(wakes->wait_for(2));
  std::optional<FileUpload::Outcome> outcome = upload.poll(waker_of(wakes));
  ASSERT_TRUE(outcome.has_value() && outcome->ok());
  EXPECT_EQ((*outcome)->id, "file-1");
  EXPECT_EQ((*outcome)->size, 5u);
  // The outcome stays.
  EXPECT_EQ(*upload.poll(waker_of(wakes)), *outcome);
}

TEST_F(FileUploadTest, PollsBeforeAnAnswerChangeNothing) {
  store_.set_answer(FakeStore::kFindFileInfos, FakeAnswer::message("").held());
  FileUpload upload(channel_, "a.txt", "hello");
  EXPECT_FALSE(upload.poll(waker_of(wakes)).has_value());
  ASSERT_TRUE(store_.wait_for_calls(FakeStore::kFindFileInfos, 1, seconds(10)));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(upload.poll(waker_of(wakes)).has_value());
  store_.release_all();
  ASSERT_TRUE(wakes->wait_for(1));
  EXPECT_FALSE(upload.poll(waker_of(wakes)).has_value());
  EXPECT_EQ(store_.calls(FakeStore::kFindFileInfos).size(), 1u);
}

TEST_F(FileUploadTest, DroppedAfterTheQueryUploadsNothing) {
  {
    FileUpload upload(channel_, "left.txt", "x");
    EXPECT_FALSE(upload.poll(waker_of(wakes)).has_value());
    ASSERT_TRUE(wakes->wait_for(1));
  }
  // A later upload is the only one the Store sees.
  FileUpload next(channel_, "next.txt", "y");
  for (int wake = 1; !next.poll(waker_of(wakes)).has_value(); ++wake) {
    ASSERT_TRUE(wakes->wait_for(wake + 1));
  }
  ASSERT_EQ(files_.files().size(), 1u);
  EXPECT_EQ(files_.files()[0].info.filename, "next.txt");
}

TEST_F(FileUploadTest, CancelEndsTheStepInFlight) {
  store_.set_answer(FakeStore::kFindFileInfos, FakeAnswer::message("").held());
  FileUpload upload(channel_, "a.txt", "hello");
  EXPECT_FALSE(upload.poll(waker_of(wakes)).has_value());
  ASSERT_TRUE(store_.wait_for_calls(FakeStore::kFindFileInfos, 1, seconds(10)));
  upload.cancel();
  std::optional<FileUpload::Outcome> outcome = upload.poll(waker_of(wakes));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_THAT(*outcome, StatusIs(absl::StatusCode::kCancelled, "File generation cancelled"));
  // The call itself ends too, and with it its hold on the channel.
  EXPECT_TRUE(owners_drop_to(channel_, 1));
}

TEST_F(FileUploadTest, CancelledBeforeAnyPollSendsNothing) {
  FileUpload upload(channel_, "a.txt", "hello");
  upload.cancel();
  EXPECT_THAT(*upload.poll(waker_of(wakes)), StatusIs(absl::StatusCode::kCancelled));
  // Were a query sent, it would be recorded before a following generation's.
  FileUpload next(channel_, "b.txt", "y");
  EXPECT_FALSE(next.poll(waker_of(wakes)).has_value());
  ASSERT_TRUE(wakes->wait_for(1));
  ASSERT_EQ(store_.calls(FakeStore::kFindFileInfos).size(), 1u);
}

// Runs an upload to its outcome.
FileUpload::Outcome run_to_end(FileUpload& upload, const std::shared_ptr<WakeSignal>& wakes) {
  std::optional<FileUpload::Outcome> outcome;
  for (int wake = 1; !(outcome = upload.poll(waker_of(wakes))).has_value(); ++wake) {
    if (!wakes->wait_for(wake)) return absl::DeadlineExceededError("no wake-up");
  }
  return *outcome;
}

// The digest is hashed a MiB at a time. The Store's filter checks it against a digest of the
// whole (stored_files.cc): a second upload of the same file finds the first only when the
// digest in pieces is the whole's.
TEST_F(FileUploadTest, ADigestInPiecesIsTheWholeTextsDigest) {
  constexpr size_t kMiB = size_t{1} << 20;
  for (const size_t size : {size_t{0}, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 5}) {
    SCOPED_TRACE(size);
    std::string contents(size, 'x');
    for (size_t i = 0; i < size; i += 4093) contents[i] = static_cast<char>('a' + i % 23);
    const std::string name = "f" + std::to_string(size) + ".txt";
    absl::StatusOr<FileUpload> first =
        FileUpload::unless_stopped(channel_, name, contents, [] { return false; });
    ASSERT_TRUE(first.ok()) << first.status();
    auto wakes = std::make_shared<WakeSignal>();
    const FileUpload::Outcome stored = run_to_end(*first, wakes);
    ASSERT_TRUE(stored.ok()) << stored.status();

    FileUpload again(channel_, name, contents);
    auto more_wakes = std::make_shared<WakeSignal>();
    const FileUpload::Outcome found = run_to_end(again, more_wakes);
    ASSERT_TRUE(found.ok()) << found.status();
    EXPECT_EQ(found->id, stored->id) << "the Store did not recognise the digest";
  }
  EXPECT_EQ(store_.calls(FakeStore::kStreamUploadedFile).size(), 5u);
}

// The stop check is asked between pieces, never after the last; once it answers true there
// is no upload, and nothing reaches the Store.
TEST_F(FileUploadTest, AStopEndsTheDigest) {
  constexpr size_t kMiB = size_t{1} << 20;
  const std::string contents(3 * kMiB + 5, 'x');
  int asked = 0;
  absl::StatusOr<FileUpload> whole =
      FileUpload::unless_stopped(channel_, "a.txt", contents, [&] { return ++asked > 9; });
  EXPECT_TRUE(whole.ok()) << whole.status();
  EXPECT_EQ(asked, 3);
  asked = 0;
  absl::StatusOr<FileUpload> short_text =
      FileUpload::unless_stopped(channel_, "a.txt", std::string(kMiB, 'x'), [&] {
        ++asked;
        return true;
      });
  EXPECT_TRUE(short_text.ok()) << short_text.status();
  EXPECT_EQ(asked, 0);

  asked = 0;
  absl::StatusOr<FileUpload> stopped =
      FileUpload::unless_stopped(channel_, "a.txt", contents, [&] { return ++asked > 1; });
  EXPECT_THAT(stopped, StatusIs(absl::StatusCode::kCancelled, "File generation stopped"));
  EXPECT_EQ(asked, 2);
  whole = absl::CancelledError("dropped");
  short_text = absl::CancelledError("dropped");
  EXPECT_TRUE(store_.calls(FakeStore::kFindFileInfos).empty());
}

}  // namespace
}  // namespace varnok::file_generation
