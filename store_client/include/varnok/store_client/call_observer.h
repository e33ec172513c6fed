// Watching the calls a Store channel makes (for metrics), without the client knowing who watches.
#pragma once

#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

namespace varnok::store {

// Told of every call on a channel made with observing_interceptors(). The observer sees the
// gRPC status with which the call ended on the wire, before StoreClient reads meaning into it:
// a Store that cannot be reached is UNAVAILABLE here (the client's "Service was not ready" is
// UNKNOWN), and an answer the client refuses as too large is CANCELLED.
class CallObserver {
 public:
  virtual ~CallObserver() = default;

  // Runs once per call, on a gRPC thread, when its status arrives: keep it short and never
  // block. `method` is one of store_method_name()'s names; `took` runs from the call's creation.
  virtual void call_ended(std::string_view method, grpc::StatusCode code,
                          std::chrono::steady_clock::duration took) = 0;
};

// "Noop", "FindLambda", "FindFileInfos" or "StreamUploadedFile" for the Store's four method
// paths, "other" for any other path: a name from a fixed set, whatever the path.
std::string_view store_method_name(std::string_view path);

using InterceptorFactories =
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>;

// Interceptors that report each call on the channel to `observer` (which they keep alive).
// Pass them when creating the channel; every clone of it, and every StoreClient on it, is
// then observed. No observer, no interceptor: an empty list.
InterceptorFactories observing_interceptors(std::shared_ptr<CallObserver> observer);

}  // namespace varnok::store
