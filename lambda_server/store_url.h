// STORE_URL: the Store's address as a URI, and the channel target made of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace varnok::lambda_server {

// A URI as written: absolute ("http://host:3001/"), authority only
// ("host:3001"), or a path ("/x", "*").
struct StoreUri {
  std::optional<std::string> scheme;  // lower case
  std::string host;                   // empty when the URI names none; IPv6 keeps its brackets
  std::optional<uint16_t> port;

  friend bool operator==(const StoreUri&, const StoreUri&) = default;
};

// Fails (INVALID_ARGUMENT) when `text` is not a URI at all, the empty text included.
absl::StatusOr<StoreUri> parse_store_uri(std::string_view text);

// Fails (INVALID_ARGUMENT) when the URI names no host.
absl::Status require_store_host(const StoreUri& uri);

struct StoreTarget {
  bool tls = false;         // only for the scheme https
  std::string host;         // without IPv6 brackets: the name the TLS peer must prove
  uint16_t port = 0;        // 443 for https and 80 otherwise when the URI has none
  std::string grpc_target;  // what grpc::CreateCustomChannel takes

  friend bool operator==(const StoreTarget&, const StoreTarget&) = default;
};

// Fails (INVALID_ARGUMENT) for a URI without scheme: there is no way to tell
// how to speak to it.
absl::StatusOr<StoreTarget> store_target(const StoreUri& uri);

}  // namespace varnok::lambda_server
