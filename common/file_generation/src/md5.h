// The MD5 digest by which the Store recognises a file's contents.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace varnok::file_generation::internal {

// How much is hashed between two looks at the stop: about a millisecond's work.
inline constexpr size_t kDigestPieceBytes = size_t{1} << 20;

// The 16 raw bytes of the MD5 digest (RFC 1321) of `bytes`; INTERNAL only when the
// crypto library offers no MD5 (a restricted OpenSSL configuration). Hashed a piece of
// kDigestPieceBytes at a time; `should_stop`, when given, is asked after each piece but the
// last, and once it answers true the digest ends with CANCELLED kDigestStoppedMessage.
absl::StatusOr<std::string> md5_digest(std::string_view bytes,
                                       const std::function<bool()>& should_stop = {});

inline constexpr char kDigestStoppedMessage[] = "File generation stopped";

}  // namespace varnok::file_generation::internal
