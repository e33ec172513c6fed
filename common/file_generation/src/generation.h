// One file generation in flight: the dedup query, then (when nothing matches) the upload.
#pragma once

#include <grpcpp/channel.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "absl/status/statusor.h"
#include "varnok/file_generation/generation_handle.h"
#include "varnok/store_client/store_client.h"
#include "varnok/wire/store_v1.h"

namespace varnok::file_generation::internal {

// Shared by the caller's handle and the Store callbacks. The callbacks keep it alive until
// they have run; the handle alone releases the channel and cancels the calls, so that the
// channel clone is dropped on the caller's thread.
class Generation : public std::enable_shared_from_this<Generation> {
 public:
  Generation(std::shared_ptr<grpc::Channel> channel, std::string filename, std::string contents,
             store::Callback<store_v1::FileInfo> done);

  // Called once, right after construction: digest, length, query.
  void start();
  // Cancels the call in flight, stops the upload from starting and releases the channel.
  void cancel();

 private:
  void on_found(absl::StatusOr<store_v1::FindFileInfosResponse> found);
  void upload();
  void on_uploaded(absl::StatusOr<store_v1::StreamUploadedFileResponse> uploaded);
  void finish(absl::StatusOr<store_v1::FileInfo> result);

  // Touched by one step at a time (start, then each callback in turn).
  const std::string filename_;
  std::string contents_;  // moved into the upload message
  uint32_t length_ = 0;
  store::Callback<store_v1::FileInfo> done_;

  std::mutex mutex_;
  // Guarded by mutex_. The channel is null once cancelled.
  std::shared_ptr<grpc::Channel> channel_;
  store::OperationHandle query_;
  store::OperationHandle upload_;
};

// Makes and starts a generation of `contents` as the file `filename`.
GenerationHandle start_generation(std::shared_ptr<grpc::Channel> channel, std::string filename,
                                  std::string contents, store::Callback<store_v1::FileInfo> done);

}  // namespace varnok::file_generation::internal
