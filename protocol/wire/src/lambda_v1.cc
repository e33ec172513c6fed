// Binary codec of the varnok.lambda.v1 messages.
#include "varnok/wire/lambda_v1.h"

#include <array>

#include "varnok/wire/reader.h"
#include "varnok/wire/writer.h"

namespace varnok::wire::lambda_v1 {
namespace {

using wire::DecodeStatus;
using wire::Key;
using wire::Reader;
using wire::Writer;

// Decodes messages by looping over keys and dispatching on the field number, and encodes them in
// two passes: sizes are summed first, then the fields are written into a string of exactly that
// length. Both passes must therefore skip the same fields. Optional fields are decoded through
// this helper, which creates an empty string when none is set and otherwise reuses the existing
// one, so a field that arrives with zero bytes still ends up set.
std::string& present(std::optional<std::string>& field) {
  return field.has_value() ? *field : field.emplace();
}

// --- Decoding --------------------------------------------------------------------------------

// Field names by number, for failure texts.
constexpr std::array<std::string_view, 4> kRunLambdaRequestFields = {"", "lambda_id", "event_json",
                                                                     "event_data"};
// Indexed by field number, with slot 0 as filler because numbers start at 1. The last name is the
// wire name "stderr", not the member name stderr_text.
constexpr std::array<std::string_view, 4> kRunLambdaResponseFields = {"", "event_json",
                                                                      "event_data", "stderr"};

// Decodes messages that have no fields: whatever arrives is unknown and skipped, but malformed
// input still fails.
DecodeStatus skip_all_fields(Reader& reader) {
  while (reader.more()) {
    Key key;
    if (DecodeStatus status = reader.read_key(key); !status.ok()) return status;
    if (DecodeStatus status = reader.skip_field(key); !status.ok()) return status;
  }
  return {};
}

// Fields may come in any order, and one that is repeated replaces its earlier value. Fields that
// never arrive keep their defaults.
DecodeStatus merge_fields(Reader& reader, RunLambdaRequest& message) {
  while (reader.more()) {
    Key key;
    if (DecodeStatus status = reader.read_key(key); !status.ok()) return status;
    DecodeStatus status;
    switch (key.field) {
      case 1:
        status = reader.read_string(key.wire_type, message.lambda_id);
        break;
      case 2:
        status = reader.read_bytes(key.wire_type, present(message.event_json));
        break;
      case 3:
        status = reader.read_bytes(key.wire_type, present(message.event_data));
        break;
      default:
        status = reader.skip_field(key);
        if (!status.ok()) return status;
        // Skips the name lookup below: an unknown number such as 9 would index past the four-entry
        // table. Failures while skipping thus carry no field name.
        continue;
    }
    if (!status.ok()) [[unlikely]] {
      // Only 1, 2 and 3 reach this point, so the index is in range. A new case needs a new table
      // entry too.
      return std::move(status).in_field("RunLambdaRequest", kRunLambdaRequestFields[key.field]);
    }
  }
  return {};
}

DecodeStatus merge_fields(Reader& reader, RunLambdaResponse& message) {
  while (reader.more()) {
    Key key;
    if (DecodeStatus status = reader.read_key(key); !status.ok()) return status;
    DecodeStatus status;
    switch (key.field) {
      case 1:
        status = reader.read_bytes(key.wire_type, present(message.event_json));
        break;
      case 2:
        status = reader.read_bytes(key.wire_type, present(message.event_data));
        break;
      case 3:
        // Declared as a string, so it must be valid UTF-8, while the two event fields accept any
        // bytes.
        status = reader.read_string(key.wire_type, present(message.stderr_text));
        break;
      default:
        status = reader.skip_field(key);
        if (!status.ok()) return status;
        continue;
    }
    if (!status.ok()) [[unlikely]] {
      return std::move(status).in_field("RunLambdaResponse", kRunLambdaResponseFields[key.field]);
    }
  }
  return {};
}

// --- Encoding --------------------------------------------------------------------------------

size_t optional_size(uint32_t field, const std::optional<std::string>& value) {
  // Presence decides, not content: field 2 set to "" takes 2 bytes (key and zero length), set to
  // "abc" takes 5, and unset takes none.
  return value.has_value() ? wire::length_delimited_field_size(field, value->size()) : 0;
}

size_t plain_size(uint32_t field, const std::string& value) {
  // A plain field has no presence, so an empty value is left out entirely and decodes back to
  // empty.
  return value.empty() ? 0 : wire::length_delimited_field_size(field, value.size());
}

void write_optional(Writer& writer, uint32_t field, const std::optional<std::string>& value) {
  // Must test the same condition as optional_size, or the bytes written no longer match the size
  // allocated.
  if (value.has_value()) writer.write_bytes_field(field, *value);
}

}  // namespace

absl::StatusOr<RunLambdaRequest> decode_run_lambda_request(std::string_view bytes) {
  // The lambda picks the overload; the bare name merge_fields is overloaded and could not be
  // deduced as a template argument.
  return wire::decode_message<RunLambdaRequest>(
      bytes,
      [](Reader& reader, RunLambdaRequest& message) { return merge_fields(reader, message); });
}

absl::StatusOr<RunLambdaResponse> decode_run_lambda_response(std::string_view bytes) {
  return wire::decode_message<RunLambdaResponse>(
      bytes,
      [](Reader& reader, RunLambdaResponse& message) { return merge_fields(reader, message); });
}

absl::Status decode_noop_request(std::string_view bytes) {
  Reader reader(bytes);
  return skip_all_fields(reader).to_status();
}

absl::Status decode_noop_response(std::string_view bytes) {
  Reader reader(bytes);
  return skip_all_fields(reader).to_status();
}

std::string encode_run_lambda_request(const RunLambdaRequest& request) {
  // With lambda_id "ab", event_json set to "" and event_data unset, this is 4 + 2 + 0 = 6 bytes.
  const size_t size = plain_size(1, request.lambda_id) + optional_size(2, request.event_json) +
                      optional_size(3, request.event_data);
  return wire::encode_sized(size, [&](Writer& writer) {
    // Repeats the emptiness test of plain_size; writing an empty id here would run past the
    // buffer.
    if (!request.lambda_id.empty()) writer.write_bytes_field(1, request.lambda_id);
    write_optional(writer, 2, request.event_json);
    write_optional(writer, 3, request.event_data);
  });
}

std::string encode_run_lambda_response(const RunLambdaResponse& response) {
  const size_t size = optional_size(1, response.event_json) +
                      optional_size(2, response.event_data) +
                      optional_size(3, response.stderr_text);
  // Field numbers must pair with the same members as in the size sum above, in ascending order.
  return wire::encode_sized(size, [&](Writer& writer) {
    write_optional(writer, 1, response.event_json);
    write_optional(writer, 2, response.event_data);
    write_optional(writer, 3, response.stderr_text);
  });
}

// No fields means the encoding is the empty string.
std::string encode_noop_request(const NoopRequest&) { return {}; }

std::string encode_noop_response(const NoopResponse&) { return {}; }

}  // namespace varnok::wire::lambda_v1
