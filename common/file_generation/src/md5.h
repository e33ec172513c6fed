// The MD5 digest by which the Store recognises a file's contents.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace varnok::file_generation::internal {

// The 16 raw bytes of the MD5 digest (RFC 1321) of `bytes`; INTERNAL only when the
// crypto library offers no MD5 (a restricted OpenSSL configuration).
absl::StatusOr<std::string> md5_digest(std::string_view bytes);

}  // namespace varnok::file_generation::internal
