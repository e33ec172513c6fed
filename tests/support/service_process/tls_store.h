// A Store stand-in over TLS, with a self-signed certificate made for the test.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

#include <memory>
#include <string>

namespace varnok::testing {

struct SelfSignedCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

// A P-256 certificate for "localhost" and 127.0.0.1, valid for a day.
SelfSignedCertificate make_self_signed_certificate();

// Listens on 127.0.0.1 over TLS with `certificate` and answers every call OK
// with one empty message: enough for the service's start-up check.
class TlsNoopStore {
 public:
  explicit TlsNoopStore(const SelfSignedCertificate& certificate);
  ~TlsNoopStore();
  int port() const { return port_; }

 private:
  std::unique_ptr<grpc::CallbackGenericService> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace varnok::testing
