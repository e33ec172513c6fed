// Fuzz target: the status text form of any code and message. It keeps its fixed frame, and
// the message inside it has no raw control character left.
#include "lambda_server/v1/context/status_text.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varnok::fuzz::FuzzInput input(data, size);
  const auto code = static_cast<absl::StatusCode>(input.bits<int32_t>());
  const absl::Status status(code, std::string(input.rest()));
  const std::string text = varnok::lambda_server::v1::status_text(status);
  if (status.ok()) return 0;
  if (!absl::StartsWith(text, "status: ") ||
      !absl::EndsWith(text, "\", details: \"\", metadata: {}")) {
    varnok::fuzz::fail_property();
  }
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) varnok::fuzz::fail_property();
  }
  return 0;
}
