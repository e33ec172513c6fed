// Protobuf wire format basics shared by the reader and the writer: wire types, keys, sizes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varnok::wire {

enum class WireType : uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// The names used in decoding error texts ("Varint", "LengthDelimited", ...).
std::string_view wire_type_name(WireType type) noexcept;

// A decoded field key: field number (1 .. 2^29-1) and wire type.
struct Key {
  uint32_t field = 0;
  WireType wire_type = WireType::kVarint;
};

// How deep sub-messages and groups may nest below the outermost message.
inline constexpr int kRecursionLimit = 100;

constexpr uint64_t make_key(uint32_t field, WireType type) noexcept {
  return (static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(type);
}

// Bytes taken by `value` as a base-128 varint (1 to 10).
constexpr size_t varint_size(uint64_t value) noexcept {
  // Each byte holds 7 bits; (bits * 9 + 64) / 64 is ceil(bits / 7) for bits in 1..64.
  const int bits = std::bit_width(value | 1);
  return static_cast<size_t>((bits * 9 + 64) / 64);
}

constexpr size_t key_size(uint32_t field) noexcept {
  return varint_size(make_key(field, WireType::kVarint));
}

// A whole length-delimited record: key, length, payload.
constexpr size_t length_delimited_field_size(uint32_t field, size_t length) noexcept {
  return key_size(field) + varint_size(length) + length;
}

// A whole varint record: key, value.
constexpr size_t varint_field_size(uint32_t field, uint64_t value) noexcept {
  return key_size(field) + varint_size(value);
}

// int32 values travel as sign-extended 64-bit varints, so negatives take ten bytes.
constexpr uint64_t int32_to_varint(int32_t value) noexcept {
  return static_cast<uint64_t>(static_cast<int64_t>(value));
}

}  // namespace varnok::wire
