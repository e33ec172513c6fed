// gRPC Server Reflection v1 over the compiled schemas.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "lambda_server/reflection/descriptor_index.h"

namespace varnok::lambda_server::reflection {

class ReflectionService final : public ::grpc::reflection::v1::ServerReflection::CallbackService {
 public:
  // `services` is what "list services" answers, in this order.
  ReflectionService(std::unique_ptr<DescriptorIndex> index, std::vector<std::string> services);

  grpc::ServerBidiReactor<::grpc::reflection::v1::ServerReflectionRequest,
                          ::grpc::reflection::v1::ServerReflectionResponse>*
  ServerReflectionInfo(grpc::CallbackServerContext* context) override;

 private:
  const std::unique_ptr<DescriptorIndex> index_;
  const std::vector<std::string> services_;
};

}  // namespace varnok::lambda_server::reflection
