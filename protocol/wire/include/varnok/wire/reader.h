// Pull reader over one encoded protobuf message: keys, varints, fixed-width and length-delimited
// values, skipping of unknown fields (groups included) and entry into sub-messages, all checked
// against the input bounds and the nesting limit. Hand-written message codecs are built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/statusor.h"
#include "varnok/wire/decode_status.h"
#include "varnok/wire/wire_format.h"

namespace varnok::wire {

class Reader {
 public:
  explicit Reader(std::string_view bytes) noexcept
      : pos_(bytes.data()), end_(bytes.data() + bytes.size()), limit_(end_) {}

  // The reader only views its input; a temporary string would be gone before the first read.
  explicit Reader(std::string&&) = delete;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // True while fields of the current message remain.
  bool more() const noexcept { return pos_ < limit_; }
  // Bytes left in the whole input.
  size_t remaining() const noexcept { return static_cast<size_t>(end_ - pos_); }
  // Further sub-messages or groups that may be entered from here.
  int depth_left() const noexcept { return depth_left_; }

  // --- Raw values -------------------------------------------------------------------------

  // Fails with "invalid key value: N", "invalid wire type value: N" or "invalid tag value: 0".
  DecodeStatus read_key(Key& key);
  // Fails with "invalid varint" when truncated or longer than 64 bits.
  DecodeStatus read_varint(uint64_t& value);
  DecodeStatus read_fixed32(uint32_t& value);
  DecodeStatus read_fixed64(uint64_t& value);
  // A length prefix and that many bytes, viewed in place.
  DecodeStatus read_delimited(std::string_view& value);

  // Skips the value of an unknown field of any wire type; a group is skipped up to its matching
  // end tag, each nested group counting against the nesting limit.
  DecodeStatus skip_field(Key key);

  // --- Typed field values: check the wire type, then read ----------------------------------

  // Fails with "invalid string value: data is not UTF-8 encoded"; `out` is left unchanged then.
  DecodeStatus read_string(WireType type, std::string& out);
  DecodeStatus read_bytes(WireType type, std::string& out);
  DecodeStatus read_bytes_view(WireType type, std::string_view& out);
  DecodeStatus read_uint32(WireType type, uint32_t& out);
  DecodeStatus read_uint64(WireType type, uint64_t& out);
  DecodeStatus read_int32(WireType type, int32_t& out);
  DecodeStatus read_int64(WireType type, int64_t& out);
  DecodeStatus read_bool(WireType type, bool& out);

  // Reads a length-delimited sub-message: `merge_fields(Reader&)` is called with the bounds
  // narrowed to the sub-message and loops while more(). Fails with "recursion limit reached"
  // beyond kRecursionLimit levels and with "delimited length exceeded" when the sub-message's
  // fields run past its declared length.
  template <class MergeFields>
  DecodeStatus read_message(WireType type, MergeFields&& merge_fields);

  // --- Failures, for codecs that check more than the reader does --------------------------

  static DecodeStatus wire_type_mismatch(WireType found, WireType expected);
  static DecodeStatus buffer_underflow();

 private:
  DecodeStatus read_varint_slow(uint64_t& value);
  DecodeStatus skip_group(uint32_t field);
  DecodeStatus expect(WireType found, WireType expected) {
    if (found == expected) [[likely]]
      return {};
    return wire_type_mismatch(found, expected);
  }
  static DecodeStatus recursion_limit_reached();
  static DecodeStatus delimited_length_exceeded();
  static DecodeStatus invalid_key(uint64_t raw);

  const char* pos_;
  const char* end_;    // end of the whole input: no read goes beyond it
  const char* limit_;  // end of the message being read
  int depth_left_ = kRecursionLimit;
};

// Decodes `bytes` as one whole message with `merge_fields(Reader&, Message&)`; failures become
// INTERNAL statuses reading "failed to decode Protobuf message: ...".
template <class Message, class MergeFields>
absl::StatusOr<Message> decode_message(std::string_view bytes, MergeFields&& merge_fields) {
  Message message;
  Reader reader(bytes);
  if (DecodeStatus status = merge_fields(reader, message); !status.ok()) {
    return status.to_status();
  }
  return message;
}

// --- Inline definitions ------------------------------------------------------------------

inline DecodeStatus Reader::read_varint(uint64_t& value) {
  if (pos_ < end_ && static_cast<unsigned char>(*pos_) < 0x80) [[likely]] {
    value = static_cast<unsigned char>(*pos_++);
    return {};
  }
  return read_varint_slow(value);
}

inline DecodeStatus Reader::read_key(Key& key) {
  uint64_t raw;
  if (DecodeStatus status = read_varint(raw); !status.ok()) return status;
  // One compare covers every well-formed key; the failures are sorted out away from the hot path.
  if (raw > 0xFFFFFFFF || (raw & 7) > 5 || raw < 8) [[unlikely]]
    return invalid_key(raw);
  key.field = static_cast<uint32_t>(raw >> 3);
  key.wire_type = static_cast<WireType>(raw & 7);
  return {};
}

inline DecodeStatus Reader::read_delimited(std::string_view& value) {
  uint64_t length;
  if (DecodeStatus status = read_varint(length); !status.ok()) return status;
  if (length > remaining()) [[unlikely]]
    return buffer_underflow();
  value = std::string_view(pos_, static_cast<size_t>(length));
  pos_ += length;
  return {};
}

inline DecodeStatus Reader::read_bytes_view(WireType type, std::string_view& out) {
  if (DecodeStatus status = expect(type, WireType::kLengthDelimited); !status.ok()) return status;
  return read_delimited(out);
}

inline DecodeStatus Reader::read_bytes(WireType type, std::string& out) {
  std::string_view view;
  if (DecodeStatus status = read_bytes_view(type, view); !status.ok()) return status;
  out.assign(view);
  return {};
}

inline DecodeStatus Reader::read_uint64(WireType type, uint64_t& out) {
  if (DecodeStatus status = expect(type, WireType::kVarint); !status.ok()) return status;
  return read_varint(out);
}

inline DecodeStatus Reader::read_uint32(WireType type, uint32_t& out) {
  uint64_t value;
  if (DecodeStatus status = read_uint64(type, value); !status.ok()) return status;
  out = static_cast<uint32_t>(value);  // wider values keep their low 32 bits
  return {};
}

inline DecodeStatus Reader::read_int32(WireType type, int32_t& out) {
  uint64_t value;
  if (DecodeStatus status = read_uint64(type, value); !status.ok()) return status;
  out = static_cast<int32_t>(static_cast<uint32_t>(value));
  return {};
}

inline DecodeStatus Reader::read_int64(WireType type, int64_t& out) {
  uint64_t value;
  if (DecodeStatus status = read_uint64(type, value); !status.ok()) return status;
  out = static_cast<int64_t>(value);
  return {};
}

inline DecodeStatus Reader::read_bool(WireType type, bool& out) {
  uint64_t value;
  if (DecodeStatus status = read_uint64(type, value); !status.ok()) return status;
  out = value != 0;
  return {};
}

template <class MergeFields>
DecodeStatus Reader::read_message(WireType type, MergeFields&& merge_fields) {
  if (DecodeStatus status = expect(type, WireType::kLengthDelimited); !status.ok()) return status;
  if (depth_left_ == 0) [[unlikely]]
    return recursion_limit_reached();
  uint64_t length;
  if (DecodeStatus status = read_varint(length); !status.ok()) return status;
  if (length > remaining()) [[unlikely]]
    return buffer_underflow();
  const char* const outer_limit = limit_;
  limit_ = pos_ + length;
  --depth_left_;
  DecodeStatus status = std::forward<MergeFields>(merge_fields)(*this);
  ++depth_left_;
  if (status.ok() && pos_ != limit_) [[unlikely]]
    status = delimited_length_exceeded();
  limit_ = outer_limit;
  return status;
}

}  // namespace varnok::wire
