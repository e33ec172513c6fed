// Push writer into a buffer already sized for the whole message: codecs compute the encoded
// length first, allocate once, then write fields in ascending number without further checks.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "varnok/wire/wire_format.h"

namespace varnok::wire {

class Writer {
 public:
  // `out` must have room for everything that will be written.
  explicit Writer(char* out) noexcept : pos_(out) {}

  char* position() const noexcept { return pos_; }

  void write_varint(uint64_t value) noexcept {
    while (value >= 0x80) {
      *pos_++ = static_cast<char>(static_cast<uint8_t>(value) | 0x80);
      value >>= 7;
    }
    *pos_++ = static_cast<char>(value);
  }

  void write_key(uint32_t field, WireType type) noexcept { write_varint(make_key(field, type)); }

  void write_fixed32(uint32_t value) noexcept {
    for (int i = 0; i < 4; ++i) *pos_++ = static_cast<char>(value >> (8 * i));
  }

  void write_fixed64(uint64_t value) noexcept {
    for (int i = 0; i < 8; ++i) *pos_++ = static_cast<char>(value >> (8 * i));
  }

  void write_raw(std::string_view bytes) noexcept {
    if (!bytes.empty()) std::memcpy(pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
  }

  // --- Whole field records ---------------------------------------------------------------

  void write_varint_field(uint32_t field, uint64_t value) noexcept {
    write_key(field, WireType::kVarint);
    write_varint(value);
  }

  // Key, length and bytes: strings, bytes and already encoded sub-messages.
  void write_bytes_field(uint32_t field, std::string_view value) noexcept {
    write_key(field, WireType::kLengthDelimited);
    write_varint(value.size());
    write_raw(value);
  }

  // Key and length of a sub-message whose `size` bytes the caller writes next.
  void write_message_header(uint32_t field, size_t size) noexcept {
    write_key(field, WireType::kLengthDelimited);
    write_varint(size);
  }

 private:
  char* pos_;
};

// Encodes into one string of exactly `size` bytes; `write(Writer&)` must write that many.
template <class WriteFields>
std::string encode_sized(size_t size, WriteFields&& write) {
  std::string out(size, '\0');
  Writer writer(out.data());
  write(writer);
  assert(writer.position() == out.data() + out.size() && "size and write disagree");
  return out;
}

}  // namespace varnok::wire
