// Fuzz target: every decoder of an answer the Store sends (Noop, FindLambda, FindFileInfos,
// StreamUploadedFile), chosen by the first byte. What decodes must encode and decode to the
// same message again.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "varnok/wire/store_v1.h"

namespace {

template <class Message>
void round_trip(std::string_view bytes) {
  const auto message = varnok::wire::store_v1::decode<Message>(bytes);
  if (!message.ok()) return;
  const auto again =
      varnok::wire::store_v1::decode<Message>(varnok::wire::store_v1::encode(*message));
  if (!again.ok() || !(*again == *message)) varnok::fuzz::fail_property();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnok::wire::store_v1;
  varnok::fuzz::FuzzInput input(data, size);
  const uint8_t choice = input.byte();
  const std::string_view bytes = input.rest();
  switch (choice % 4) {
    case 0:
      round_trip<NoopResponse>(bytes);
      break;
    case 1:
      round_trip<FindLambdaResponse>(bytes);
      break;
    case 2:
      round_trip<FindFileInfosResponse>(bytes);
      break;
    default:
      round_trip<StreamUploadedFileResponse>(bytes);
      break;
  }
  return 0;
}
