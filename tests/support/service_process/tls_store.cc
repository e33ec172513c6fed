// Certificate generation with OpenSSL and a generic TLS gRPC server.
#include "tls_store.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "varnok/grpc_buffers/reaction_order.h"

namespace varnok::testing {
namespace {

// The string copies the bytes out of the BIO's own buffer, so the text stays valid after the BIO
// is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

// Reads the whole request stream, then answers OK with one empty message.
class NoopCall final : public grpc::ServerGenericBidiReactor {
 public:
  NoopCall() {
    // Publishing comes before StartRead because the reaction may run on another thread before
    // StartRead has returned.
    grpc_buffers::publish_to_reactions(this);
    StartRead(&request_);
  }

 private:
  // Each message overwrites the last one unread. `ok` turns false when there is nothing more to
  // read, so a client that sends three messages and half-closes causes four calls, and the fourth
  // one answers.
  void OnReadDone(bool ok) override {
    grpc_buffers::Reaction reaction(this);
    if (ok) {
      grpc_buffers::publish_to_reactions(this);
      StartRead(&request_);
      return;
    }
    // One slice of length zero makes a present but empty message.
    grpc::Slice empty;
    response_ = grpc::ByteBuffer(&empty, 1);
    grpc_buffers::publish_to_reactions(this);
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }
  // gRPC calls this last, so the object, made with `new` in CreateReactor, can delete itself here;
  // nothing may touch it afterwards.
  void OnDone() override {
    grpc_buffers::adopt_published(this);
    delete this;
  }

  // Both buffers are members because gRPC uses them after the Start call has returned.
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

class NoopService final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new NoopCall();
  }
};

}  // namespace

SelfSignedCertificate make_self_signed_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate requires.
  X509_set_issuer_name(cert, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // The signature covers all the fields set above, so it has to come last.
  X509_sign(cert, key, EVP_sha256());

  SelfSignedCertificate result;
  BIO* cert_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  result.certificate_pem = bio_text(cert_bio);
  BIO* key_bio = BIO_new(BIO_s_mem());
  // With no cipher given, the key is written unencrypted and needs no passphrase to load.
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  result.private_key_pem = bio_text(key_bio);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return result;
}

TlsNoopStore::TlsNoopStore(const SelfSignedCertificate& certificate)
    : service_(std::make_unique<NoopService>()) {
  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({certificate.private_key_pem, certificate.certificate_pem});
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose; BuildAndStart stores the chosen port in port_.
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options), &port_);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) ADD_FAILURE() << "the TLS Store stand-in cannot listen";
}

TlsNoopStore::~TlsNoopStore() {
  // A deadline of now cancels calls still open instead of waiting for them. server_ is declared
  // after service_, so it is destroyed first and never outlives the service it uses.
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
}

}  // namespace varnok::testing
