// FileUpload: a small state machine over two Store calls, shared with their callbacks.
#include "varnok/file_generation/file_upload.h"

#include <mutex>
#include <utility>
#include <vector>

#include "md5.h"
#include "varnok/store_client/store_client.h"

namespace varnok::file_generation {

struct FileUpload::State {
  enum class Step { kQuery, kQuerying, kUploading, kDone };

  std::mutex mutex;
  Step step = Step::kQuery;
  std::shared_ptr<grpc::Channel> channel;  // null once cancelled
  std::string filename;
  std::string contents;  // moved into the upload message
  std::string digest;
  uint32_t length = 0;
  std::optional<Outcome> outcome;
  std::function<void()> waker;
  std::optional<absl::StatusOr<wire::store_v1::FindFileInfosResponse>> found;
  std::optional<absl::StatusOr<wire::store_v1::StreamUploadedFileResponse>> uploaded;
  store::OperationHandle query;
  store::OperationHandle upload;
};

namespace {

using State = FileUpload::State;

// `filename` and `length` are set even when empty or 0: an unset field would not restrict
// the Store's search.
wire::store_v1::FindFileInfosRequest dedup_query(const State& state) {
  wire::store_v1::FindFileInfosRequest request;
  wire::store_v1::FileInfoFilter& filter = request.filter.emplace();
  filter.filename = state.filename;
  filter.hash = state.digest;
  filter.length = state.length;
  return request;
}

std::vector<wire::store_v1::StreamUploadedFileRequest> upload_messages(State& state) {
  std::vector<wire::store_v1::StreamUploadedFileRequest> messages(1);
  wire::store_v1::FileInfo& file_info = messages[0].file_info.emplace();
  file_info.size = state.length;
  file_info.filename = state.filename;
  messages[0].chunk = std::move(state.contents);
  return messages;
}

// Stores an answer and wakes the owner; runs on a gRPC thread.
template <class Answer>
store::Callback<Answer> deliver(std::shared_ptr<State> state,
                                std::optional<absl::StatusOr<Answer>> State::*slot) {
  return [state = std::move(state), slot](absl::StatusOr<Answer> answer) {
    std::function<void()> wake;
    {
      std::lock_guard lock(state->mutex);
      (*state).*slot = std::move(answer);
      wake = state->waker;
    }
    if (wake) wake();
  };
}

template <class T>
T release(std::unique_lock<std::mutex> lock, T value) {
  lock.unlock();
  return value;
}

}  // namespace

FileUpload::FileUpload(std::shared_ptr<grpc::Channel> channel, std::string filename,
                       std::string contents)
    : FileUpload(std::move(channel), std::move(filename), std::move(contents), {}) {}

absl::StatusOr<FileUpload> FileUpload::unless_stopped(std::shared_ptr<grpc::Channel> channel,
                                                      std::string filename, std::string contents,
                                                      const std::function<bool()>& should_stop) {
  FileUpload upload(std::move(channel), std::move(filename), std::move(contents), should_stop);
  const std::optional<Outcome>& outcome = upload.state_->outcome;
  if (outcome && absl::IsCancelled(outcome->status())) return outcome->status();
  return upload;
}

FileUpload::FileUpload(std::shared_ptr<grpc::Channel> channel, std::string filename,
                       std::string contents, const std::function<bool()>& should_stop)
    : state_(std::make_shared<State>()) {
  state_->channel = std::move(channel);
  state_->filename = std::move(filename);
  state_->contents = std::move(contents);
  absl::StatusOr<std::string> digest = internal::md5_digest(state_->contents, should_stop);
  if (!digest.ok()) {
    state_->outcome = digest.status();
    return;
  }
  state_->digest = *std::move(digest);
  // The protocol's length and size fields are 32 bits wide.
  state_->length = static_cast<uint32_t>(state_->contents.size());
}

FileUpload::FileUpload(FileUpload&&) noexcept = default;

size_t FileUpload::length() const { return state_->length; }

FileUpload& FileUpload::operator=(FileUpload&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

FileUpload::~FileUpload() { cancel(); }

void FileUpload::cancel() {
  if (state_ == nullptr) return;
  std::shared_ptr<grpc::Channel> channel;
  store::OperationHandle query;
  store::OperationHandle upload;
  {
    std::lock_guard lock(state_->mutex);
    channel = std::move(state_->channel);
    query = std::move(state_->query);
    upload = std::move(state_->upload);
    state_->waker = nullptr;
    if (!state_->outcome) state_->outcome = absl::CancelledError("File generation cancelled");
  }
  // The handles cancel their calls here, outside the lock that the callbacks take.
}

std::optional<FileUpload::Outcome> FileUpload::poll(std::function<void()> wake) {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  state.waker = std::move(wake);
  if (state.outcome) return state.outcome;
  switch (state.step) {
    case State::Step::kQuery: {
      state.step = State::Step::kQuerying;
      store::StoreClient client(state.channel);
      wire::store_v1::FindFileInfosRequest request = dedup_query(state);
      // Unlocked while starting: an answer may be delivered at once, and takes the lock.
      lock.unlock();
      store::OperationHandle query =
          client.find_file_infos(std::move(request), deliver(state_, &State::found));
      lock.lock();
      // Cancelled meanwhile: `query` cancels its call as it goes, after the unlock.
      if (state.outcome) return release(std::move(lock), state.outcome);
      state.query = std::move(query);
      return std::nullopt;
    }
    case State::Step::kQuerying: {
      if (!state.found) return std::nullopt;
      absl::StatusOr<wire::store_v1::FindFileInfosResponse> found = *std::move(state.found);
      if (!found.ok()) {
        state.outcome = found.status();
      } else if (!found->file_infos.empty()) {
        state.outcome = std::move(found->file_infos.front());
      }
      if (state.outcome) {
        state.step = State::Step::kDone;
        return state.outcome;
      }
      state.step = State::Step::kUploading;
      store::StoreClient client(state.channel);
      std::vector<wire::store_v1::StreamUploadedFileRequest> messages = upload_messages(state);
      lock.unlock();
      store::OperationHandle upload =
          client.stream_uploaded_file(std::move(messages), deliver(state_, &State::uploaded));
      lock.lock();
      if (state.outcome) return release(std::move(lock), state.outcome);
      state.upload = std::move(upload);
      return std::nullopt;
    }
    case State::Step::kUploading: {
      if (!state.uploaded) return std::nullopt;
      absl::StatusOr<wire::store_v1::StreamUploadedFileResponse> uploaded =
          *std::move(state.uploaded);
      if (!uploaded.ok()) {
        state.outcome = uploaded.status();
      } else if (!uploaded->file_info) {
        state.outcome = absl::InternalError("Store answered the upload without a file record");
      } else {
        state.outcome = *std::move(uploaded->file_info);
      }
      state.step = State::Step::kDone;
      return state.outcome;
    }
    case State::Step::kDone:
      break;
  }
  return state.outcome;
}

}  // namespace varnok::file_generation
