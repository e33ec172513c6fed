// Asynchronous client of varnok.store.v1.Store: the four operations the service uses, each a
// gRPC call whose messages are encoded and decoded by varnok_wire.
#pragma once

#include <grpcpp/channel.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "absl/status/statusor.h"
#include "varnok/wire/store_v1.h"

namespace varnok::store {

template <class T>
using Callback = std::function<void(absl::StatusOr<T>)>;

// Largest response message accepted; a larger one ends the operation with OUT_OF_RANGE.
inline constexpr size_t kMaxResponseMessageBytes = 4 * 1024 * 1024;

namespace internal {
// The part of a call in flight that its handle may reach.
class CancellableCall {
 public:
  virtual ~CancellableCall() = default;
  virtual void cancel() = 0;
};
}  // namespace internal

// Owns the right to cancel one operation. cancel(), or destroying the handle before the
// operation completes, cancels the call (ClientContext::TryCancel); the callback still runs
// exactly once, then typically with CANCELLED. After completion both are harmless.
class OperationHandle {
 public:
  OperationHandle() = default;
  explicit OperationHandle(std::weak_ptr<internal::CancellableCall> call)
      : call_(std::move(call)) {}
  OperationHandle(OperationHandle&&) noexcept = default;
  // Cancels the operation held so far before taking the other one.
  OperationHandle& operator=(OperationHandle&& other) noexcept;
  OperationHandle(const OperationHandle&) = delete;
  OperationHandle& operator=(const OperationHandle&) = delete;
  ~OperationHandle();

  void cancel();

 private:
  std::weak_ptr<internal::CancellableCall> call_;
};

// Failures, as absl::Status with gRPC codes:
// - UNKNOWN "Service was not ready: <channel error>" when the channel could not get a
//   connection to the Store for the call (the Store is down, refuses connections, or its
//   name does not resolve); nothing reached the Store.
// - INTERNAL "Missing response message." when the Store ends the call OK without a message.
// - INTERNAL "failed to decode Protobuf message: ..." when the answer cannot be decoded.
// - OUT_OF_RANGE "Error, decoded message length too large: found N bytes, the limit is:
//   4194304 bytes" for a response message above kMaxResponseMessageBytes. This needs a
//   channel made with store_channel_arguments() (see channel.h): on a channel with gRPC's
//   default receive limit, gRPC itself refuses such a message with RESOURCE_EXHAUSTED.
// - Any status the Store sends, and any status gRPC makes of a transport failure, unchanged.
// Nothing is retried, no deadline is set and no metadata is added.
//
// Cheap to make and to copy: it holds only the channel. Calls share the channel's connection
// and may run concurrently; the channel reconnects by itself after the Store restarts, and a
// failed call leaves the client usable.
class StoreClient {
 public:
  explicit StoreClient(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}

  // Every callback runs exactly once, on a gRPC thread: do nothing blocking and no Lua work
  // inside it; post the result to your own worker. Never drop the last reference to the
  // channel there either: gRPC 1.51 cannot destroy a channel on its own callback threads.
  // The returned handle must be kept until the callback has run, or the call is cancelled.
  [[nodiscard]] OperationHandle noop(Callback<wire::store_v1::NoopResponse> done);
  [[nodiscard]] OperationHandle find_lambda(wire::store_v1::FindLambdaRequest request,
                                            Callback<wire::store_v1::FindLambdaResponse> done);
  [[nodiscard]] OperationHandle find_file_infos(
      wire::store_v1::FindFileInfosRequest request,
      Callback<wire::store_v1::FindFileInfosResponse> done);
  // Sends the messages in order, then ends the request stream.
  [[nodiscard]] OperationHandle stream_uploaded_file(
      std::vector<wire::store_v1::StreamUploadedFileRequest> requests,
      Callback<wire::store_v1::StreamUploadedFileResponse> done);

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace varnok::store
