// One raw-bytes call to the Store on gRPC's callback API.
#include "call.h"

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <atomic>
#include <cstdint>

#include "varnok/grpc_buffers/grpc_buffers.h"
#include "varnok/grpc_buffers/reaction_order.h"

namespace varnok::store::internal {
namespace {

using grpc_buffers::adopt_published;
using grpc_buffers::publish_to_reactions;
using grpc_buffers::Reaction;
using grpc_buffers::read_bytes;
using grpc_buffers::to_absl_status;
using grpc_buffers::to_byte_buffer;

// All four operations are driven as one bidirectional stream: on the wire a unary call is
// the same HTTP/2 exchange, and the stream API lets us see a missing message and a message's
// size ourselves instead of gRPC's unary layer deciding them.
class Call final : public CancellableCall,
                   public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  Call(std::shared_ptr<grpc::Channel> channel, std::vector<std::string> messages, RawDone done)
      : channel_(std::move(channel)), done_(std::move(done)) {
    requests_.reserve(messages.size());
    for (std::string& message : messages) requests_.push_back(to_byte_buffer(std::move(message)));
  }

  void start(std::shared_ptr<Call> self, const std::string& method) {
    self_ = std::move(self);
    grpc::GenericStub stub(channel_);
    stub.PrepareBidiStreamingCall(&context_, method, grpc::StubOptions(), this);
    if (requests_.empty()) {
      StartWritesDone();
    } else {
      write_next();
    }
    StartRead(&read_buffer_);
    publish_to_reactions(this);
    StartCall();
  }

  void cancel() override { context_.TryCancel(); }

  void OnReadInitialMetadataDone(bool ok) override {
    Reaction reaction(this);
    headers_received_ = ok;
  }

  void OnWriteDone(bool ok) override {
    Reaction reaction(this);
    // A failed write means the call is over; its status arrives in OnDone.
    if (ok && next_request_ < requests_.size()) write_next();
  }

  void OnReadDone(bool ok) override {
    Reaction reaction(this);
    if (!ok) return;
    size_t size = read_buffer_.Length();
    if (size > kMaxResponseMessageBytes) {
      local_error_ = message_too_large(size);
      context_.TryCancel();
      return;
    }
    // A unary answer has one message; anything after it is read and dropped so that the
    // trailers can arrive.
    if (!message_) message_ = read_bytes(read_buffer_).value_or(std::string());
    read_buffer_.Clear();
    publish_to_reactions(this);
    StartRead(&read_buffer_);
  }

  void OnDone(const grpc::Status& status) override {
    adopt_published(this);
    RawResult result;
    if (local_error_) {
      result.status = *local_error_;
    } else {
      result.status = classify(status);
      result.message = std::move(message_);
    }
    RawDone done = std::move(done_);
    // Free the call, and with it its references to the channel, before the caller hears of
    // the result: once the caller drops its own channel, ours must not be the last one, as
    // gRPC 1.51 cannot destroy a channel on one of its own callback threads.
    std::shared_ptr<Call> self = std::move(self_);
    self.reset();
    done(std::move(result));
  }

 private:
  void write_next() {
    const grpc::ByteBuffer* request = &requests_[next_request_++];
    publish_to_reactions(this);
    if (next_request_ == requests_.size()) {
      StartWriteLast(request, grpc::WriteOptions());
    } else {
      StartWrite(request);
    }
  }

  // gRPC C++ fails a call that finds no connection with UNAVAILABLE before any response
  // headers, and leaves the channel in TRANSIENT_FAILURE. A Store's own UNAVAILABLE comes
  // over a working connection (channel READY), and a connection lost mid-call leaves the
  // channel IDLE, so both pass unchanged. (Only when another call's reconnect fails in that
  // same instant can a call cut off before its response headers read as not ready.)
  absl::Status classify(const grpc::Status& status) {
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE && !headers_received_ && !message_ &&
        channel_->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      return absl::UnknownError("Service was not ready: " + status.error_message());
    }
    return to_absl_status(status);
  }

  const std::shared_ptr<grpc::Channel> channel_;
  RawDone done_;
  std::shared_ptr<Call> self_;
  grpc::ClientContext context_;
  std::vector<grpc::ByteBuffer> requests_;
  size_t next_request_ = 0;  // touched only by the write flow
  grpc::ByteBuffer read_buffer_;
  // Read flow only (OnDone runs after every other reaction).
  std::optional<std::string> message_;
  std::optional<absl::Status> local_error_;
  bool headers_received_ = false;
};

}  // namespace

absl::Status message_too_large(size_t size) {
  return grpc_buffers::message_too_large(size, kMaxResponseMessageBytes);
}

std::weak_ptr<CancellableCall> start_call(const std::shared_ptr<grpc::Channel>& channel,
                                          const std::string& method,
                                          std::vector<std::string> messages, RawDone done) {
  auto call = std::make_shared<Call>(channel, std::move(messages), std::move(done));
  call->start(call, method);
  return call;
}

}  // namespace varnok::store::internal
