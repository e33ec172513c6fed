// A small RFC 3986 reader for the forms a Store address can take.
#include "lambda_server/store_url.h"

#include <charconv>

#include "absl/strings/ascii.h"

namespace varnok::lambda_server {
namespace {

// The empty check comes first because text[0] needs a character. A digit may follow but not lead:
// "h2" passes, "2h" fails.
bool is_scheme(std::string_view text) {
  if (text.empty() || !absl::ascii_isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

bool is_unreserved_or_sub_delim(char c) {
  return absl::ascii_isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Every byte of a URI is visible ASCII.
bool has_only_uri_characters(std::string_view text) {
  for (char c : text) {
    // Bytes from 0x80 up are caught whether char is signed or not: as negative values they fall
    // under the first comparison, otherwise under the second.
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      return false;
    }
  }
  return true;
}

// Takes the whole input as `text`, so the message quotes the complete URL even when only one piece
// of it failed.
absl::Status not_a_uri(std::string_view text, std::string_view reason) {
  return absl::InvalidArgumentError("STORE_URL \"" + std::string(text) +
                                    "\" is not a valid URI: " + std::string(reason));
}

// [userinfo "@"] host [":" port]
absl::Status parse_authority(std::string_view text, std::string_view authority, StoreUri& uri) {
  // User information is dropped before the search for a port, since its own colon would be taken
  // for the port's: "user:pw@host:80" goes on as "host:80".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return not_a_uri(text, "unclosed IPv6 address");
    // The brackets stay in the host; store_target relies on them to keep the address apart from
    // the port.
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return not_a_uri(text, "invalid authority");
      port = rest.substr(1);
    }
    // Only the characters between the brackets are checked, not the address's structure. "[]" gets
    // through here and is turned down by require_store_host.
    for (char c : host.substr(1, host.size() - 2)) {
      if (!absl::ascii_isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return not_a_uri(text, "invalid IPv6 address");
      }
    }
  } else {
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      // A second colon means an IPv6 address without brackets, where address and port can't be
      // told apart: "::1" splits into an empty host and port ":1", and fails.
      if (port.find(':') != std::string_view::npos) {
        return not_a_uri(text, "invalid authority");
      }
    }
    for (char c : host) {
      if (!is_unreserved_or_sub_delim(c)) return not_a_uri(text, "invalid host");
    }
  }

  // An empty port, as in "host:", leaves uri.port unset, so store_target picks the default.
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so "80a" is caught by comparing `end`. The range
    // test must precede the narrowing cast, which would turn 65536 into 0.
    if (error != std::errc() || end != port.data() + port.size() || value > 65535) {
      return not_a_uri(text, "invalid port");
    }
    uri.port = static_cast<uint16_t>(value);
  }
  uri.host = std::string(host);
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<StoreUri> parse_store_uri(std::string_view text) {
  if (text.empty()) return not_a_uri(text, "empty string");
  if (!has_only_uri_characters(text)) return not_a_uri(text, "invalid character");

  StoreUri uri;
  // Path forms name no authority.
  if (text.starts_with('/') || text == "*") return uri;

  std::string_view rest = text;
  size_t separator = text.find("://");
  if (separator != std::string_view::npos) {
    std::string_view scheme = text.substr(0, separator);
    if (!is_scheme(scheme)) return not_a_uri(text, "invalid scheme");
    uri.scheme = absl::AsciiStrToLower(std::string(scheme));
    rest = text.substr(separator + 3);
    // Path, query and fragment end the authority and are not kept. With none of them present, npos
    // makes substr take all of `rest`.
    size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    if (authority.empty()) return not_a_uri(text, "missing authority");
    if (absl::Status status = parse_authority(text, authority, uri); !status.ok()) return status;
    return uri;
  }

  // Without "://" only a bare authority ("host:port") is a URI.
  if (rest.find_first_of("/?#") != std::string_view::npos) {
    return not_a_uri(text, "invalid format");
  }
  if (absl::Status status = parse_authority(text, rest, uri); !status.ok()) return status;
  return uri;
}

absl::Status require_store_host(const StoreUri& uri) {
  // An empty host comes from path forms and from texts such as ":3001", which parse without error.
  if (uri.host.empty() || uri.host == "[]") {
    return absl::InvalidArgumentError("STORE_URL names no host");
  }
  return absl::OkStatus();
}

absl::StatusOr<StoreTarget> store_target(const StoreUri& uri) {
  if (!uri.scheme) return absl::InvalidArgumentError("STORE_URL has no scheme");
  StoreTarget target;
  // An exact comparison is enough because parse_store_uri lowers the scheme's case.
  target.tls = *uri.scheme == "https";
  target.port = uri.port.value_or(target.tls ? 443 : 80);
  target.host = uri.host;
  if (target.host.starts_with('[')) target.host = target.host.substr(1, target.host.size() - 2);
  target.grpc_target = "dns:///" + uri.host + ":" + std::to_string(target.port);
  return target;
}

}  // namespace varnok::lambda_server
