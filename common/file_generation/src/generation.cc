// The steps of one file generation and its cancellation.
#include "generation.h"

#include <utility>
#include <vector>

#include "md5.h"

namespace varnok::file_generation {
namespace internal {
namespace {

// `filename` and `length` are set even when empty or 0: an unset field would not restrict
// the Store's search.
store_v1::FindFileInfosRequest dedup_query(const std::string& filename, std::string digest,
                                           uint32_t length) {
  store_v1::FileInfoFilter filter;
  filter.filename = filename;
  filter.hash = std::move(digest);
  filter.length = length;
  store_v1::FindFileInfosRequest request;
  request.filter = std::move(filter);
  return request;
}

}  // namespace

Generation::Generation(std::shared_ptr<grpc::Channel> channel, std::string filename,
                       std::string contents, store::Callback<store_v1::FileInfo> done)
    : filename_(std::move(filename)),
      contents_(std::move(contents)),
      done_(std::move(done)),
      channel_(std::move(channel)) {}

void Generation::start() {
  absl::StatusOr<std::string> digest = md5_digest(contents_);
  if (!digest.ok()) return finish(digest.status());
  // The protocol's length and size fields are 32 bits wide.
  length_ = static_cast<uint32_t>(contents_.size());
  store::OperationHandle query = store::StoreClient(channel_).find_file_infos(
      dedup_query(filename_, *std::move(digest), length_),
      [self = shared_from_this()](absl::StatusOr<store_v1::FindFileInfosResponse> found) {
        self->on_found(std::move(found));
      });
  std::lock_guard lock(mutex_);
  query_ = std::move(query);
}

void Generation::cancel() {
  std::shared_ptr<grpc::Channel> channel;
  store::OperationHandle query;
  store::OperationHandle upload;
  {
    std::lock_guard lock(mutex_);
    channel = std::move(channel_);
    query = std::move(query_);
    upload = std::move(upload_);
  }
  // The handles cancel their calls as they go out of scope here, outside the lock, since a
  // callback may take the lock.
}

void Generation::on_found(absl::StatusOr<store_v1::FindFileInfosResponse> found) {
  if (!found.ok()) return finish(found.status());
  if (!found->file_infos.empty()) return finish(std::move(found->file_infos.front()));
  upload();
}

void Generation::upload() {
  std::shared_ptr<grpc::Channel> channel;
  {
    std::lock_guard lock(mutex_);
    channel = channel_;
  }
  if (channel == nullptr) return finish(absl::CancelledError("File generation cancelled"));

  std::vector<store_v1::StreamUploadedFileRequest> requests(1);
  store_v1::FileInfo& file_info = requests[0].file_info.emplace();
  file_info.size = length_;
  file_info.filename = filename_;
  requests[0].chunk = std::move(contents_);
  store::OperationHandle upload =
      store::StoreClient(std::move(channel))
          .stream_uploaded_file(std::move(requests),
                                [self = shared_from_this()](
                                    absl::StatusOr<store_v1::StreamUploadedFileResponse> uploaded) {
                                  self->on_uploaded(std::move(uploaded));
                                });
  std::lock_guard lock(mutex_);
  // Cancelled while the upload was being started: `upload` cancels it when it goes out of
  // scope, and its callback finishes the generation.
  if (channel_ != nullptr) upload_ = std::move(upload);
}

void Generation::on_uploaded(absl::StatusOr<store_v1::StreamUploadedFileResponse> uploaded) {
  if (!uploaded.ok()) return finish(uploaded.status());
  if (!uploaded->file_info) {
    return finish(absl::InternalError("Store answered the upload without a file record"));
  }
  finish(*std::move(uploaded->file_info));
}

void Generation::finish(absl::StatusOr<store_v1::FileInfo> result) {
  store::Callback<store_v1::FileInfo> done = std::move(done_);
  done(std::move(result));
}

GenerationHandle start_generation(std::shared_ptr<grpc::Channel> channel, std::string filename,
                                  std::string contents, store::Callback<store_v1::FileInfo> done) {
  auto generation = std::make_shared<Generation>(std::move(channel), std::move(filename),
                                                 std::move(contents), std::move(done));
  generation->start();
  return GenerationHandle(std::move(generation));
}

}  // namespace internal

GenerationHandle::GenerationHandle(std::shared_ptr<internal::Generation> generation)
    : generation_(std::move(generation)) {}

GenerationHandle::GenerationHandle(GenerationHandle&&) noexcept = default;

GenerationHandle& GenerationHandle::operator=(GenerationHandle&& other) noexcept {
  if (this != &other) {
    cancel();
    generation_ = std::move(other.generation_);
  }
  return *this;
}

GenerationHandle::~GenerationHandle() { cancel(); }

void GenerationHandle::cancel() {
  if (generation_ != nullptr) generation_->cancel();
}

}  // namespace varnok::file_generation
