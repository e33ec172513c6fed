// One file generation as Store steps that its owner advances by polling: the dedup query,
// then, when nothing matches, the upload.
#pragma once

#include <grpcpp/channel.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "varnok/wire/store_v1.h"

namespace varnok::file_generation {

// Stores `contents` as the file `filename`, unless the Store already holds a file with the
// same name, MD5 digest and byte length. The digest and length are computed when the
// upload is made. Each Store step starts only inside poll(): the first poll sends the
// FindFileInfos query; a poll after its answer gives the first listed file unchanged, or
// sends the whole contents in one StreamUploadedFile message; a poll after that answer
// gives the record the Store answered with. So nothing new reaches the Store unless the
// owner polls again.
//
// Statuses of the Store client pass unchanged; an upload answered without a file record
// gives INTERNAL "Store answered the upload without a file record". The channel is held
// until cancel() or destruction, which run on the owner's thread, so that the last
// reference to a channel is never dropped on one of gRPC's threads.
class FileUpload {
 public:
  using Outcome = absl::StatusOr<wire::store_v1::FileInfo>;

  FileUpload(std::shared_ptr<grpc::Channel> channel, std::string filename, std::string contents);
  // The same for an owner that may give up while the digest is computed (a large text takes
  // a while): `should_stop` is asked after each MiB hashed, and once it answers true there is
  // no upload but CANCELLED "File generation stopped".
  static absl::StatusOr<FileUpload> unless_stopped(std::shared_ptr<grpc::Channel> channel,
                                                   std::string filename, std::string contents,
                                                   const std::function<bool()>& should_stop);
  FileUpload(FileUpload&&) noexcept;
  FileUpload& operator=(FileUpload&&) noexcept;
  FileUpload(const FileUpload&) = delete;
  FileUpload& operator=(const FileUpload&) = delete;
  // Cancels the step in flight.
  ~FileUpload();

  // Never blocks. The outcome once known (and again on every later call); nullopt while a
  // step is in flight: the `wake` given to the latest poll is then called, on a gRPC
  // thread, when its answer has arrived. A step started by a poll is always in flight when
  // that poll returns.
  std::optional<Outcome> poll(std::function<void()> wake);

  // The byte length of the contents.
  size_t length() const;

  // Cancels the step in flight and releases the channel; a later poll gives CANCELLED
  // "File generation cancelled". Nothing is woken any more.
  void cancel();

  struct State;

 private:
  FileUpload(std::shared_ptr<grpc::Channel> channel, std::string filename, std::string contents,
             const std::function<bool()>& should_stop);

  std::shared_ptr<State> state_;
};

}  // namespace varnok::file_generation
