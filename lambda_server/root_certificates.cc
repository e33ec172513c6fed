// Reads and checks the PEM bundle of root certificates.
#include "lambda_server/root_certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "absl/strings/str_cat.h"
#include "varnok/settings/environment.h"

namespace varnok::lambda_server {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

// Looks for the first certificate in the text and discards it: one that parses is enough, and
// whatever follows it in the bundle is not examined.
bool holds_a_certificate(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so the string has to outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();  // a failed read leaves entries that later TLS code would see
  return cert != nullptr;
}

}  // namespace

std::string root_certificates_path() {
  std::optional<std::string> override_path =
      settings::env_value("SSL_CERT_FILE", settings::EnvText::kAnyBytes);
  // An empty SSL_CERT_FILE counts as unset and falls through to the system bundle.
  if (override_path && !override_path->empty()) return *std::move(override_path);
  return std::string(kSystemRootBundle);
}

absl::StatusOr<std::string> load_root_certificates(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  if (file) contents << file.rdbuf();
  std::string pem = contents.str();
  // Two failures share one message: a file that did not open, and one whose text has no readable
  // certificate. An empty file opens but leaves `pem` empty, so the second test rejects it.
  if (!file || !holds_a_certificate(pem)) {
    return absl::FailedPreconditionError(
        absl::StrCat("no native root CA certificates found in ", path));
  }
  return pem;
}

}  // namespace varnok::lambda_server
