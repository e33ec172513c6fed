// Raw calls on gRPC's generic stub, driven through a completion queue.
#include "raw_call.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include "varnok/grpc_buffers/grpc_buffers.h"

namespace varnok::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The keys and values point into memory of the call's context, so they are copied to outlive it. A
// multimap keeps repeated keys.
std::multimap<std::string, std::string> copy_metadata(
    const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  std::multimap<std::string, std::string> result;
  for (const auto& [key, value] : metadata) {
    result.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return result;
}

// Waits for the one operation in flight; false when it failed or took too long.
bool next(grpc::CompletionQueue& queue, std::chrono::system_clock::time_point give_up,
          bool* timed_out) {
  // With one operation in flight at a time, an event can only belong to that one, so calls pass
  // null tags and the tag is not looked at.
  void* tag = nullptr;
  bool ok = false;
  grpc::CompletionQueue::NextStatus status = queue.AsyncNext(&tag, &ok, give_up);
  if (status != grpc::CompletionQueue::GOT_EVENT) {
    *timed_out = true;
    return false;
  }
  // An event can also carry a failure: for a read, it means that no further message comes.
  return ok;
}

}  // namespace

// Runs the call strictly in sequence: start, each write, half-close, reads until one fails, then
// Finish for the status. A failed step skips the remaining sends and reads but still reaches
// Finish, which tells why the call ended.
RawReply raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                  const std::vector<std::string>& messages, const RawCallOptions& options) {
  RawReply reply;
  Clock::time_point started = Clock::now();
  // One fixed point in time shared by all steps, so the 60 seconds cover the whole call, not each
  // operation. It is separate from options.timeout, which sets the deadline of the RPC itself.
  auto give_up = std::chrono::system_clock::now() + std::chrono::seconds(60);
  bool timed_out = false;

  grpc::ClientContext context;
  if (options.timeout) context.set_deadline(std::chrono::system_clock::now() + *options.timeout);
  if (options.gzip) context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  for (const auto& [key, value] : options.metadata) context.AddMetadata(key, value);

  grpc::GenericStub stub(channel);
  grpc::CompletionQueue queue;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call =
      stub.PrepareCall(&context, method, &queue);
  call->StartCall(nullptr);
  bool alive = next(queue, give_up, &timed_out);
  if (alive && options.cancel_before_sending) {
    context.TryCancel();
    // Skips sending and reading, so the next operation is Finish, which collects the status of the
    // cancelled call.
    alive = false;
  }
  for (const std::string& message : messages) {
    if (!alive) break;
    call->Write(grpc_buffers::to_byte_buffer(message), nullptr);
    alive = next(queue, give_up, &timed_out);
  }
  if (alive) {
    call->WritesDone(nullptr);
    alive = next(queue, give_up, &timed_out);
  }
  if (options.cancel_after_sending) context.TryCancel();
  while (alive && !timed_out) {
    grpc::ByteBuffer buffer;
    call->Read(&buffer, nullptr);
    if (!next(queue, give_up, &timed_out)) break;
    // A buffer that cannot be read becomes an empty string, so the number of messages still
    // matches what arrived.
    reply.messages.push_back(grpc_buffers::read_bytes(buffer).value_or(std::string()));
  }
  // After a timeout the last operation is still pending, so no Finish is started on top of it.
  if (!timed_out) {
    call->Finish(&reply.status, nullptr);
    next(queue, give_up, &timed_out);
  }
  if (timed_out) {
    // Cancelling makes the pending operation complete, so the drain below can end.
    context.TryCancel();
    reply.status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "test client gave up");
  } else {
    reply.initial_metadata = copy_metadata(context.GetServerInitialMetadata());
    reply.trailing_metadata = copy_metadata(context.GetServerTrailingMetadata());
  }
  // A completion queue must be shut down and emptied before it is destroyed; Next returns false
  // once nothing is left.
  queue.Shutdown();
  void* tag;
  bool ok;
  while (queue.Next(&tag, &ok)) {
  }
  reply.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  return reply;
}

std::shared_ptr<grpc::Channel> local_channel(int port) {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                             grpc::InsecureChannelCredentials());
}

}  // namespace varnok::testing
