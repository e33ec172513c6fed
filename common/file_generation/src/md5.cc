// MD5 through OpenSSL's EVP interface (the low-level MD5 functions are deprecated).
#include "md5.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace varnok::file_generation::internal {

absl::StatusOr<std::string> md5_digest(std::string_view bytes,
                                       const std::function<bool()>& should_stop) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
  if (context == nullptr || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
    return absl::InternalError("MD5 digest is not available");
  }
  while (true) {
    const size_t piece = std::min(bytes.size(), kDigestPieceBytes);
    if (EVP_DigestUpdate(context.get(), bytes.data(), piece) != 1) {
      return absl::InternalError("MD5 digest is not available");
    }
    bytes.remove_prefix(piece);
    if (bytes.empty()) break;
    if (should_stop && should_stop()) return absl::CancelledError(kDigestStoppedMessage);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    return absl::InternalError("MD5 digest is not available");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace varnok::file_generation::internal
