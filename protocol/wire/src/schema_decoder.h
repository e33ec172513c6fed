// Decoding from a schema, shared by the message codecs: each message names its fields by number
// once, and one loop sends the named fields to the codec's `merge_field` and skips the others.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "absl/status/statusor.h"
#include "varnok/wire/decode_status.h"
#include "varnok/wire/reader.h"

namespace varnok::wire {

// The value of an optional field, made present (empty) first when it is absent, so that a field
// met again merges into what is there.
template <class T>
T& present(std::optional<T>& field) {
  return field.has_value() ? *field : field.emplace();
}

// A message's short name and its field names by number, for failure texts. A field number with
// an empty name is unknown or reserved and is skipped. Specialized with VARNOK_WIRE_SCHEMA, at
// the scope of namespace varnok::wire.
template <class T>
struct Schema;

#define VARNOK_WIRE_SCHEMA(Type, short_name, ...)                                         \
  template <>                                                                             \
  struct Schema<Type> {                                                                   \
    static constexpr std::string_view kName = short_name;                                 \
    static constexpr std::array kFields = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

// Reads fields into `message` until its end. A field that the schema names goes to
// `merge_field(reader, key, message)`, and a failure inside it names the field; any other field
// is skipped. A message without named fields needs no `merge_field`.
template <class T, class MergeField>
DecodeStatus merge_schema_fields(Reader& reader, T& message, const MergeField& merge_field) {
  constexpr auto& kFields = Schema<T>::kFields;
  while (reader.more()) {
    Key key;
    if (DecodeStatus status = reader.read_key(key); !status.ok()) return status;
    if constexpr (kFields.size() > 1) {
      if (key.field < kFields.size() && !kFields[key.field].empty()) {
        if (DecodeStatus status = merge_field(reader, key, message); !status.ok()) [[unlikely]] {
          return std::move(status).in_field(Schema<T>::kName, kFields[key.field]);
        }
        continue;
      }
    }
    if (DecodeStatus status = reader.skip_field(key); !status.ok()) return status;
  }
  return {};
}

// Decodes `bytes` as one whole `T` through merge_schema_fields.
template <class T, class MergeField>
absl::StatusOr<T> decode_with_schema(std::string_view bytes, const MergeField& merge_field) {
  return decode_message<T>(bytes, [&merge_field](Reader& reader, T& message) {
    return merge_schema_fields(reader, message, merge_field);
  });
}

}  // namespace varnok::wire
