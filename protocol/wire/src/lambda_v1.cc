// Binary codec of the varnok.lambda.v1 messages.
#include "varnok/wire/lambda_v1.h"

#include "field_encoder.h"
#include "schema_decoder.h"
#include "varnok/wire/reader.h"
#include "varnok/wire/writer.h"

namespace varnok::wire {

// Decodes and encodes the Lambda service's four messages. These schemas map field numbers to names
// for the decoding loop, which hands each named field to the merge_field overload of its message
// and skips the rest. A failed decode yields a status and no partly filled message. Encoding runs
// in two passes, first summing the exact size and then writing the same fields in ascending order,
// so the two lists must stay in step. The no-op messages have no fields and encode to zero bytes.
VARNOK_WIRE_SCHEMA(lambda_v1::NoopRequest, "NoopRequest", "");
VARNOK_WIRE_SCHEMA(lambda_v1::NoopResponse, "NoopResponse", "");
VARNOK_WIRE_SCHEMA(lambda_v1::RunLambdaRequest, "RunLambdaRequest", "", "lambda_id", "event_json",
                   "event_data");
VARNOK_WIRE_SCHEMA(lambda_v1::RunLambdaResponse, "RunLambdaResponse", "", "event_json",
                   "event_data", "stderr");
#undef VARNOK_WIRE_SCHEMA

}  // namespace varnok::wire

namespace varnok::wire::lambda_v1 {
namespace {

using wire::DecodeStatus;
using wire::Key;
using wire::Reader;
using wire::Writer;

// --- Decoding: one named field of each message -----------------------------------------------

DecodeStatus merge_field(Reader& reader, Key key, RunLambdaRequest& message) {
  switch (key.field) {
    case 1:
      return reader.read_string(key.wire_type, message.lambda_id);
    case 2:
      return reader.read_bytes(key.wire_type, present(message.event_json));
    // Only 3 gets here: the schema loop skips numbers without a name. A field added to the schema
    // needs its own case, or it would land in event_data.
    default:
      return reader.read_bytes(key.wire_type, present(message.event_data));
  }
}

// The numbers differ from the request: event_json is 1 here and 2 there. Only stderr_text is
// checked for UTF-8; the event fields take raw bytes.
DecodeStatus merge_field(Reader& reader, Key key, RunLambdaResponse& message) {
  switch (key.field) {
    case 1:
      return reader.read_bytes(key.wire_type, present(message.event_json));
    case 2:
      return reader.read_bytes(key.wire_type, present(message.event_data));
    default:
      return reader.read_string(key.wire_type, present(message.stderr_text));
  }
}

// The merge_field overloads above as one callable, for the schema loop.
constexpr auto kMergeField = [](Reader& reader, Key key, auto& message) {
  return merge_field(reader, key, message);
};

template <class T>
absl::StatusOr<T> decode_top(std::string_view bytes) {
  return wire::decode_with_schema<T>(bytes, kMergeField);
}

}  // namespace

absl::StatusOr<RunLambdaRequest> decode_run_lambda_request(std::string_view bytes) {
  return decode_top<RunLambdaRequest>(bytes);
}

absl::StatusOr<RunLambdaResponse> decode_run_lambda_response(std::string_view bytes) {
  return decode_top<RunLambdaResponse>(bytes);
}

absl::Status decode_noop_request(std::string_view bytes) {
  // The message carries nothing, so only the status is passed on.
  return decode_top<NoopRequest>(bytes).status();
}

absl::Status decode_noop_response(std::string_view bytes) {
  return decode_top<NoopResponse>(bytes).status();
}

std::string encode_run_lambda_request(const RunLambdaRequest& request) {
  // Each term must apply the same presence test as its write below. With lambda_id "a" and
  // event_json present but empty, the size is 3 + 2 = 5 bytes.
  const size_t size = plain_size(1, request.lambda_id) + optional_size(2, request.event_json) +
                      optional_size(3, request.event_data);
  return wire::encode_sized(size, [&](Writer& writer) {
    write_plain(writer, 1, request.lambda_id);
    write_optional(writer, 2, request.event_json);
    write_optional(writer, 3, request.event_data);
  });
}

std::string encode_run_lambda_response(const RunLambdaResponse& response) {
  const size_t size = optional_size(1, response.event_json) +
                      optional_size(2, response.event_data) +
                      optional_size(3, response.stderr_text);
  return wire::encode_sized(size, [&](Writer& writer) {
    write_optional(writer, 1, response.event_json);
    write_optional(writer, 2, response.event_data);
    write_optional(writer, 3, response.stderr_text);
  });
}

std::string encode_noop_request(const NoopRequest&) { return {}; }

std::string encode_noop_response(const NoopResponse&) { return {}; }

}  // namespace varnok::wire::lambda_v1
