// Sizes and writers of the scalar and string fields, shared by the message codecs: a plain
// field is written unless it holds its default, an optional one whenever it is present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "varnok/wire/wire_format.h"
#include "varnok/wire/writer.h"

namespace varnok::wire {

inline size_t plain_size(uint32_t field, const std::string& value) {
  return value.empty() ? 0 : length_delimited_field_size(field, value.size());
}

inline size_t plain_size(uint32_t field, uint64_t value) {
  return value == 0 ? 0 : varint_field_size(field, value);
}

inline size_t optional_size(uint32_t field, const std::optional<std::string>& value) {
  return value.has_value() ? length_delimited_field_size(field, value->size()) : 0;
}

inline void write_plain(Writer& writer, uint32_t field, const std::string& value) {
  if (!value.empty()) writer.write_bytes_field(field, value);
}

inline void write_plain(Writer& writer, uint32_t field, uint64_t value) {
  if (value != 0) writer.write_varint_field(field, value);
}

inline void write_optional(Writer& writer, uint32_t field,
                           const std::optional<std::string>& value) {
  if (value.has_value()) writer.write_bytes_field(field, *value);
}

}  // namespace varnok::wire
