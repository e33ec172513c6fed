// MD5 through OpenSSL's EVP interface (the low-level MD5 functions are deprecated).
#include "md5.h"

#include <openssl/evp.h>

namespace varnok::file_generation::internal {

absl::StatusOr<std::string> md5_digest(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    return absl::InternalError("MD5 digest is not available");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace varnok::file_generation::internal
