// The four Store operations: encode the request, run the call, decode the answer.
#include "varnok/store_client/store_client.h"

#include "call.h"

namespace varnok::store {
namespace {

// Each operation encodes its request messages and passes them with its path to start(), which
// begins the call and returns a handle holding only a weak reference to it. When the call ends,
// finish() turns the raw message and status into one typed result for the caller's callback. The
// call owns itself and its channel reference, so the StoreClient may be gone by then.
constexpr char kNoopPath[] = "/varnok.store.v1.Store/Noop";
constexpr char kFindLambdaPath[] = "/varnok.store.v1.Store/FindLambda";
constexpr char kFindFileInfosPath[] = "/varnok.store.v1.Store/FindFileInfos";
constexpr char kStreamUploadedFilePath[] = "/varnok.store.v1.Store/StreamUploadedFile";

// The answer is decoded before the trailers are looked at, as it is read before them.
template <class Response>
absl::StatusOr<Response> finish(internal::RawResult raw) {
  std::optional<absl::StatusOr<Response>> decoded;
  if (raw.message) {
    decoded = wire::store_v1::decode<Response>(*raw.message);
    if (!decoded->ok()) return decoded->status();
  }
  // A message that fails to decode has already won over the status; one that decodes is dropped
  // here if the call then ended with an error.
  if (!raw.status.ok()) return raw.status;
  if (!decoded) return absl::InternalError("Missing response message.");
  return *std::move(decoded);
}

template <class Response>
OperationHandle start(const std::shared_ptr<grpc::Channel>& channel, const char* method,
                      std::vector<std::string> messages, Callback<Response> done) {
  return OperationHandle(internal::start_call(channel, method, std::move(messages),
                                              [done = std::move(done)](internal::RawResult raw) {
                                                done(finish<Response>(std::move(raw)));
                                              }));
}

}  // namespace

OperationHandle& OperationHandle::operator=(OperationHandle&& other) noexcept {
  if (this != &other) {
    // The old call must be cancelled before its pointer is overwritten, as nothing else here could
    // reach it afterwards. Without the self-check, assigning a handle to itself would cancel its
    // own call.
    cancel();
    call_ = std::move(other.call_);
  }
  return *this;
}

OperationHandle::~OperationHandle() { cancel(); }

void OperationHandle::cancel() {
  // lock() yields null for an empty or moved-from handle and once the call has been freed, so
  // cancelling then does nothing. Otherwise the local pointer keeps the call alive during
  // cancel().
  if (std::shared_ptr<internal::CancellableCall> call = call_.lock()) call->cancel();
}

OperationHandle StoreClient::noop(Callback<wire::store_v1::NoopResponse> done) {
  return start(channel_, kNoopPath, {wire::store_v1::encode(wire::store_v1::NoopRequest{})},
               std::move(done));
}

OperationHandle StoreClient::find_lambda(wire::store_v1::FindLambdaRequest request,
                                         Callback<wire::store_v1::FindLambdaResponse> done) {
  return start(channel_, kFindLambdaPath, {wire::store_v1::encode(request)}, std::move(done));
}

OperationHandle StoreClient::find_file_infos(wire::store_v1::FindFileInfosRequest request,
                                             Callback<wire::store_v1::FindFileInfosResponse> done) {
  return start(channel_, kFindFileInfosPath, {wire::store_v1::encode(request)}, std::move(done));
}

OperationHandle StoreClient::stream_uploaded_file(
    std::vector<wire::store_v1::StreamUploadedFileRequest> requests,
    Callback<wire::store_v1::StreamUploadedFileResponse> done) {
  // All messages are encoded before the call starts, so the whole upload is in memory at once.
  // With no requests the call just ends its request stream.
  std::vector<std::string> messages;
  messages.reserve(requests.size());
  for (const wire::store_v1::StreamUploadedFileRequest& request : requests) {
    messages.push_back(wire::store_v1::encode(request));
  }
  return start(channel_, kStreamUploadedFilePath, std::move(messages), std::move(done));
}

}  // namespace varnok::store
