// The callback form of a file generation: a FileUpload polled from its own wake-ups.
#pragma once

#include <memory>
#include <mutex>

#include "varnok/file_generation/file_upload.h"
#include "varnok/file_generation/generation_handle.h"
#include "varnok/store_client/store_client.h"

namespace varnok::file_generation::internal {

// Shared by the caller's handle and the wake-ups of the upload's Store callbacks.
class Generation : public std::enable_shared_from_this<Generation> {
 public:
  Generation(FileUpload upload, store::Callback<wire::store_v1::FileInfo> done);

  // Advances the upload; called once to start and then on every wake-up.
  void step();
  // Cancels the upload and, unless it has finished, reports CANCELLED.
  void cancel();

 private:
  void finish(absl::StatusOr<wire::store_v1::FileInfo> outcome);

  FileUpload upload_;  // synchronised by itself
  std::mutex mutex_;
  store::Callback<wire::store_v1::FileInfo> done_;  // guarded; empty once called
};

// Makes and starts the generation of `upload`.
GenerationHandle start_generation(FileUpload upload,
                                  store::Callback<wire::store_v1::FileInfo> done);

}  // namespace varnok::file_generation::internal
