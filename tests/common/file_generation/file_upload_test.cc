// FileUpload: each Store step starts only when the owner polls, and dropping or cancelling
// it ends the step in flight and sends nothing more.
#include "varnok/file_generation/file_upload.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "references.h"
#include "stored_files.h"
#include "varnok/store_client/channel.h"
#include "varnok/testing/fake_store.h"

namespace varnok::file_generation {
namespace {

using std::chrono::seconds;
using testing::owners_drop_to;
using testing::StoredFiles;
using varnok::testing::FakeAnswer;
using varnok::testing::FakeStore;

// Counts wake-ups; waits for the next one with a deadline.
class Wakes : public std::enable_shared_from_this<Wakes> {
 public:
  // Holds the counter alive: a callback may still be waking it after its upload is gone.
  std::function<void()> waker() {
    return [self = shared_from_this()] {
      std::lock_guard lock(self->mutex_);
      ++self->count_;
      self->woken_.notify_all();
    };
  }
  bool wait_for(int count) {
    std::unique_lock lock(mutex_);
    return woken_.wait_for(lock, seconds(10), [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  int count_ = 0;
};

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
  std::shared_ptr<Wakes> wakes = std::make_shared<Wakes>();
};

TEST_F(FileUploadTest, EachStepWaitsForAPoll) {
  FileUpload upload(channel_, "a.txt", "hello");
  EXPECT_TRUE(store_.calls(FakeStore::kFindFileInfos).empty());

  EXPECT_FALSE(upload.poll(wakes->waker()).has_value());  // sends the query
  ASSERT_TRUE(wakes->wait_for(1));
  EXPECT_EQ(store_.calls(FakeStore::kFindFileInfos).size(), 1u);
  // The query has been answered, but the upload waits for the next poll.
  EXPECT_TRUE(store_.calls(FakeStore::kStreamUploadedFile).empty());

  EXPECT_FALSE(upload.poll(wakes->waker()).has_value());  // sends the upload
  ASSERT_TRUE(wakes->wait_for(2));
  std::optional<FileUpload::Outcome> outcome = upload.poll(wakes->waker());
  ASSERT_TRUE(outcome.has_value() && outcome->ok());
  EXPECT_EQ((*outcome)->id, "file-1");
  EXPECT_EQ((*outcome)->size, 5u);
  // The outcome stays.
  EXPECT_EQ(*upload.poll(wakes->waker()), *outcome);
}

TEST_F(FileUploadTest, PollsBeforeAnAnswerChangeNothing) {
  store_.set_answer(FakeStore::kFindFileInfos, FakeAnswer::message("").held());
  FileUpload upload(channel_, "a.txt", "hello");
  EXPECT_FALSE(upload.poll(wakes->waker()).has_value());
  ASSERT_TRUE(store_.wait_for_calls(FakeStore::kFindFileInfos, 1, seconds(10)));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(upload.poll(wakes->waker()).has_value());
  store_.release_all();
  ASSERT_TRUE(wakes->wait_for(1));
  EXPECT_FALSE(upload.poll(wakes->waker()).has_value());
  EXPECT_EQ(store_.calls(FakeStore::kFindFileInfos).size(), 1u);
}

TEST_F(FileUploadTest, DroppedAfterTheQueryUploadsNothing) {
  {
    FileUpload upload(channel_, "left.txt", "x");
    EXPECT_FALSE(upload.poll(wakes->waker()).has_value());
    ASSERT_TRUE(wakes->wait_for(1));
  }
  // A later upload is the only one the Store sees.
  FileUpload next(channel_, "next.txt", "y");
  for (int wake = 1; !next.poll(wakes->waker()).has_value(); ++wake) {
    ASSERT_TRUE(wakes->wait_for(wake + 1));
  }
  ASSERT_EQ(files_.files().size(), 1u);
  EXPECT_EQ(files_.files()[0].info.filename, "next.txt");
}

TEST_F(FileUploadTest, CancelEndsTheStepInFlight) {
  store_.set_answer(FakeStore::kFindFileInfos, FakeAnswer::message("").held());
  FileUpload upload(channel_, "a.txt", "hello");
  EXPECT_FALSE(upload.poll(wakes->waker()).has_value());
  ASSERT_TRUE(store_.wait_for_calls(FakeStore::kFindFileInfos, 1, seconds(10)));
  upload.cancel();
  std::optional<FileUpload::Outcome> outcome = upload.poll(wakes->waker());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status().code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(outcome->status().message(), "File generation cancelled");
  // The call itself ends too, and with it its hold on the channel.
  EXPECT_TRUE(owners_drop_to(channel_, 1));
}

TEST_F(FileUploadTest, CancelledBeforeAnyPollSendsNothing) {
  FileUpload upload(channel_, "a.txt", "hello");
  upload.cancel();
  EXPECT_EQ(upload.poll(wakes->waker())->status().code(), absl::StatusCode::kCancelled);
  // Were a query sent, it would be recorded before a following generation's.
  FileUpload next(channel_, "b.txt", "y");
  EXPECT_FALSE(next.poll(wakes->waker()).has_value());
  ASSERT_TRUE(wakes->wait_for(1));
  ASSERT_EQ(store_.calls(FakeStore::kFindFileInfos).size(), 1u);
}

}  // namespace
}  // namespace varnok::file_generation
