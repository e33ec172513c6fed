// Fuzz target: the RunLambda request decoder. What decodes must encode and decode to the same
// message again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "varnok/wire/lambda_v1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnok::wire::lambda_v1;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto request = decode_run_lambda_request(bytes);
  if (!request.ok()) return 0;
  const auto again = decode_run_lambda_request(encode(*request));
  if (!again.ok() || *again != *request) varnok::fuzz::fail_property();
  return 0;
}
