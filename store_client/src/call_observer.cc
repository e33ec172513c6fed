// A client interceptor that times each Store call and reports its method and status.
#include "varnok/store_client/call_observer.h"

#include <utility>

namespace varnok::store {
namespace {

using grpc::experimental::InterceptionHookPoints;

// Times every call on a channel and reports how it ended. The channel's factory makes one
// interceptor per call, which notes the time when built and passes method, code and elapsed time
// to the observer once the status arrives. Calls in flight share that one observer, so its
// call_ended() can run on several threads at once.
class ObservingInterceptor final : public grpc::experimental::Interceptor {
 public:
  ObservingInterceptor(CallObserver& observer, std::string_view method)
      : observer_(observer), method_(method), started_(std::chrono::steady_clock::now()) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      observer_.call_ended(method_, methods->GetRecvStatus()->error_code(),
                           std::chrono::steady_clock::now() - started_);
    }
    // Needed at every hook point, observed or not: the call's batch stays suspended until the
    // interceptor lets it go on.
    methods->Proceed();
  }

 private:
  CallObserver& observer_;
  // Views one of store_method_name()'s literals, so it stays valid after the call's path string is
  // gone.
  const std::string_view method_;
  const std::chrono::steady_clock::time_point started_;
};

class ObservingFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit ObservingFactory(std::shared_ptr<CallObserver> observer)
      : observer_(std::move(observer)) {}

  // gRPC owns and deletes the interceptor with its call.
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    return new ObservingInterceptor(*observer_, store_method_name(info->method()));
  }

 private:
  const std::shared_ptr<CallObserver> observer_;
};

}  // namespace

std::string_view store_method_name(std::string_view path) {
  constexpr std::string_view kService = "/varnok.store.v1.Store/";
  if (path.starts_with(kService)) {
    std::string_view method = path.substr(kService.size());
    for (std::string_view known : {"Noop", "FindLambda", "FindFileInfos", "StreamUploadedFile"}) {
      // Returns the literal, not `method`, which points into the caller's path. The match is
      // exact: "/varnok.store.v1.Store/Noop" gives "Noop", but "/varnok.store.v1.Store/Noop2"
      // gives "other".
      if (method == known) return known;
    }
  }
  return "other";
}

InterceptorFactories observing_interceptors(std::shared_ptr<CallObserver> observer) {
  InterceptorFactories factories;
  if (observer) factories.push_back(std::make_unique<ObservingFactory>(std::move(observer)));
  return factories;
}

}  // namespace varnok::store
