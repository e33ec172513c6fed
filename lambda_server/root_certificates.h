// The operating system's root certificates: the only trust anchors of the Store channel.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace varnok::lambda_server {

// Debian's bundle of the system's trusted roots.
inline constexpr std::string_view kSystemRootBundle = "/etc/ssl/certs/ca-certificates.crt";

// The PEM bundle at `path`. Fails (FAILED_PRECONDITION) when it cannot be
// read or holds no certificate.
absl::StatusOr<std::string> load_root_certificates(const std::string& path);

// SSL_CERT_FILE when set (the usual OpenSSL override), else the system bundle.
std::string root_certificates_path();

}  // namespace varnok::lambda_server
