// The development Store's gRPC service and the server that hosts it.
#pragma once

#include <grpcpp/server.h>

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "varnok/dev_store/file_store.h"
#include "varnok/dev_store/lambda_directory.h"
#include "varnok/store/v1/store_service.grpc.pb.h"

namespace varnok::dev_store {

// Answers Noop, FindLambda, FindFileInfos and StreamUploadedFile; gRPC answers every other
// path with UNIMPLEMENTED.
class StoreService final : public varnok::store::v1::Store::CallbackService {
 public:
  StoreService(LambdaDirectory lambdas, FileStore& files);

  grpc::ServerUnaryReactor* Noop(grpc::CallbackServerContext* context,
                                 const varnok::store::v1::NoopRequest* request,
                                 varnok::store::v1::NoopResponse* response) override;
  grpc::ServerUnaryReactor* FindLambda(grpc::CallbackServerContext* context,
                                       const varnok::store::v1::FindLambdaRequest* request,
                                       varnok::store::v1::FindLambdaResponse* response) override;
  grpc::ServerUnaryReactor* FindFileInfos(
      grpc::CallbackServerContext* context, const varnok::store::v1::FindFileInfosRequest* request,
      varnok::store::v1::FindFileInfosResponse* response) override;
  grpc::ServerReadReactor<varnok::store::v1::StreamUploadedFileRequest>* StreamUploadedFile(
      grpc::CallbackServerContext* context,
      varnok::store::v1::StreamUploadedFileResponse* response) override;

 private:
  const LambdaDirectory lambdas_;
  FileStore& files_;
};

// Uploads carry a whole file in one message, so the Store takes messages far above gRPC's
// default 4 MiB.
inline constexpr int kMaxReceiveMessageBytes = 256 * 1024 * 1024;

// A running server; stops (cancelling calls in flight) when destroyed.
class StoreServer {
 public:
  // Binds host:port (port 0: an ephemeral one) with plaintext HTTP/2.
  static absl::StatusOr<std::unique_ptr<StoreServer>> start(StoreService& service,
                                                            const std::string& host, int port);
  ~StoreServer();
  int port() const { return port_; }
  void wait() { server_->Wait(); }

 private:
  StoreServer(std::unique_ptr<grpc::Server> server, int port)
      : server_(std::move(server)), port_(port) {}
  std::unique_ptr<grpc::Server> server_;
  int port_;
};

}  // namespace varnok::dev_store
