// Builders for hand-made protobuf inputs in the wire tests. Written independently of the codec
// under test so that a fault in the codec cannot hide itself in its own test data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnok::testing::wire_bytes {

inline std::string varint(uint64_t value) {
  std::string out;
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
  return out;
}

// Wire types spelled out as numbers, as they appear on the wire.
inline constexpr int kVarint = 0;
inline constexpr int kFixed64 = 1;
inline constexpr int kDelimited = 2;
inline constexpr int kStartGroup = 3;
inline constexpr int kEndGroup = 4;
inline constexpr int kFixed32 = 5;

inline std::string key(uint32_t field, int wire_type) {
  return varint((static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wire_type));
}

inline std::string varint_field(uint32_t field, uint64_t value) {
  return key(field, kVarint) + varint(value);
}

inline std::string delimited(uint32_t field, std::string_view payload) {
  return key(field, kDelimited) + varint(payload.size()) + std::string(payload);
}

inline std::string fixed32_field(uint32_t field, uint32_t value) {
  std::string out = key(field, kFixed32);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

inline std::string fixed64_field(uint32_t field, uint64_t value) {
  std::string out = key(field, kFixed64);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

inline std::string group(uint32_t field, std::string_view inside) {
  return key(field, kStartGroup) + std::string(inside) + key(field, kEndGroup);
}

// `depth` groups of `field` nested in each other.
inline std::string nested_groups(uint32_t field, int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out = group(field, out);
  return out;
}

// Bytes from a list of small integers, for byte-exact tables.
inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out.push_back(static_cast<char>(value));
  return out;
}

inline const std::string kNotUtf8 = bytes({'a', 0xC3, 0x28});

}  // namespace varnok::testing::wire_bytes
