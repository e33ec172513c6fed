// The reflection stream: one answer per request; the first failing request
// ends the stream with its status.
#include "lambda_server/reflection/reflection_service.h"

#include <utility>

#include "absl/status/statusor.h"
#include "varnok/grpc_buffers/grpc_buffers.h"
#include "varnok/grpc_buffers/reaction_order.h"

namespace varnok::lambda_server::reflection {
namespace {

using ::grpc::reflection::v1::ServerReflectionRequest;
using ::grpc::reflection::v1::ServerReflectionResponse;

using grpc_buffers::adopt_published;
using grpc_buffers::publish_to_reactions;
using grpc_buffers::Reaction;
using grpc_buffers::to_grpc_status;

// Runs each reflection stream as a loop of one read, one answer and one write, so at most one of
// these operations is pending at a time. The stream is a reactor that holds its own request and
// response, borrows the index and the service names from the service, and deletes itself when gRPC
// is done with it. publish_to_reactions comes before each started read or write, and the reactions
// that follow open with a Reaction or adopt_published.
absl::Status answer(const DescriptorIndex& index, const std::vector<std::string>& services,
                    const ServerReflectionRequest& request, ServerReflectionResponse& response) {
  // The same response object serves every request of a stream, so the previous answer has to be
  // removed first.
  response.Clear();
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;

  // A default StatusOr holds an error, so a path that assigned no files would end in a failure and
  // not in an empty answer.
  absl::StatusOr<std::vector<std::string>> files;
  switch (request.message_request_case()) {
    case ServerReflectionRequest::kListServices:
      for (const std::string& name : services) {
        response.mutable_list_services_response()->add_service()->set_name(name);
      }
      return absl::OkStatus();
    case ServerReflectionRequest::kFileByFilename:
      files = index.file_by_name(request.file_by_filename());
      break;
    case ServerReflectionRequest::kFileContainingSymbol:
      files = index.file_containing_symbol(request.file_containing_symbol());
      break;
    case ServerReflectionRequest::kFileContainingExtension:
    case ServerReflectionRequest::kAllExtensionNumbersOfType:
      return absl::NotFoundError("extensions are not supported");
    case ServerReflectionRequest::MESSAGE_REQUEST_NOT_SET:
      return absl::InvalidArgumentError("invalid MessageRequest");
  }
  if (!files.ok()) return files.status();
  // The index puts the requested file first and its imports after it; that order is kept.
  for (std::string& file : *files) {
    response.mutable_file_descriptor_response()->add_file_descriptor_proto(std::move(file));
  }
  return absl::OkStatus();
}

// Made with new and handed to gRPC, which drives it from then on. Nothing else keeps a pointer to
// it, so OnDone is the place where it is freed.
class ReflectionStream final
    : public grpc::ServerBidiReactor<ServerReflectionRequest, ServerReflectionResponse> {
 public:
  ReflectionStream(const DescriptorIndex& index, const std::vector<std::string>& services)
      : index_(index), services_(services) {
    publish_to_reactions(this);
    // gRPC holds back an operation started before the handler has returned the reactor, so the
    // first read can be started from the constructor.
    StartRead(&request_);
  }

 private:
  void OnReadDone(bool ok) override {
    Reaction reaction(this);
    if (!ok) {  // the client closed its side (or the call is gone)
      Finish(grpc::Status::OK);
      return;
    }
    if (absl::Status status = answer(index_, services_, request_, response_); !status.ok()) {
      Finish(to_grpc_status(status));
      return;
    }
    // Has to precede StartWrite, because OnWriteDone may run on another thread before StartWrite
    // returns.
    publish_to_reactions(this);
    StartWrite(&response_);
  }

  void OnWriteDone(bool ok) override {
    Reaction reaction(this);
    if (!ok) {
      // The answer could not be sent, so no further request is read.
      Finish(grpc::Status::CANCELLED);
      return;
    }
    publish_to_reactions(this);
    StartRead(&request_);
  }

  void OnDone() override {
    adopt_published(this);
    // OnDone is the last reaction gRPC delivers, so no other one can still use the object.
    delete this;
  }

  // Both references point into the ReflectionService, which must therefore outlive its streams.
  const DescriptorIndex& index_;
  const std::vector<std::string>& services_;
  // Members and not locals, because gRPC uses them after StartRead and StartWrite have returned,
  // until the matching reaction.
  ServerReflectionRequest request_;
  ServerReflectionResponse response_;
};

}  // namespace

ReflectionService::ReflectionService(std::unique_ptr<DescriptorIndex> index,
                                     std::vector<std::string> services)
    : index_(std::move(index)), services_(std::move(services)) {
  // Built before the server starts and read by every stream on gRPC's threads.
  publish_to_reactions(this);
}

grpc::ServerBidiReactor<ServerReflectionRequest, ServerReflectionResponse>*
ReflectionService::ServerReflectionInfo(grpc::CallbackServerContext* /*context*/) {
  // Comes before the first use of index_ and services_ on this thread.
  adopt_published(this);
  return new ReflectionStream(*index_, services_);
}

}  // namespace varnok::lambda_server::reflection
