// Fuzz target: what the service reads from its environment and command line: STORE_URL (the
// URI, its host check and the channel target), PORT, and the flags, chosen by the first byte.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "absl/strings/ascii.h"
#include "fuzz_input.h"
#include "lambda_server/app_opts.h"
#include "lambda_server/listen_port.h"
#include "lambda_server/store_url.h"

namespace {

using namespace varnok::lambda_server;

void store_url(std::string_view text) {
  const auto uri = parse_store_uri(text);
  if (!uri.ok() || !require_store_host(*uri).ok()) return;
  const auto target = store_target(*uri);
  if (target.ok() && (target->host.empty() || target->grpc_target.empty())) {
    varnok::fuzz::fail_property();
  }
}

// Decimal digits only, 0 to 65535: the port is accepted exactly then.
void listen_port(std::string_view text) {
  bool digits = !text.empty();
  uint32_t value = 0;
  for (const char c : text) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) {
      digits = false;
      break;
    }
    value = std::min<uint32_t>(value * 10 + (c - '0'), 65536);
  }
  const auto port = parse_listen_port(text);
  const bool expected = digits && value <= 65535;
  if (port.ok() != expected || (port.ok() && *port != value)) varnok::fuzz::fail_property();
}

// Arguments separated by NUL bytes. Exactly one of: options to run with, or an exit code.
void command_line(std::string_view text) {
  std::vector<std::string_view> args;
  for (size_t start = 0;;) {
    const size_t end = text.find('\0', start);
    args.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const ParsedCommandLine parsed = parse_app_opts(args);
  if (parsed.opts.has_value() && parsed.exit_code != 0) varnok::fuzz::fail_property();
  if (!parsed.opts.has_value() && parsed.out.empty() && parsed.err.empty()) {
    varnok::fuzz::fail_property();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varnok::fuzz::FuzzInput input(data, size);
  const uint8_t choice = input.byte();
  const std::string_view text = input.rest();
  switch (choice % 3) {
    case 0:
      store_url(text);
      break;
    case 1:
      listen_port(text);
      break;
    default:
      command_line(text);
      break;
  }
  return 0;
}
