// Out-of-line parts of the wire reader: slow paths, skipping and failure texts.
#include "varnok/wire/reader.h"

#include <string>

#include "varnok/text/utf8.h"

namespace varnok::wire {

std::string_view wire_type_name(WireType type) noexcept {
  switch (type) {
    case WireType::kVarint:
      return "Varint";
    case WireType::kSixtyFourBit:
      return "SixtyFourBit";
    case WireType::kLengthDelimited:
      return "LengthDelimited";
    case WireType::kStartGroup:
      return "StartGroup";
    case WireType::kEndGroup:
      return "EndGroup";
    case WireType::kThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  // Reached only for a value that matches no enumerator, since each case above returns.
  return "Unknown";
}

// --- Failures --------------------------------------------------------------------------------

DecodeStatus Reader::wire_type_mismatch(WireType found, WireType expected) {
  std::string text = "invalid wire type: ";
  text.append(wire_type_name(found))
      .append(" (expected ")
      .append(wire_type_name(expected))
      .append(")");
  return DecodeStatus::failure(std::move(text));
}

DecodeStatus Reader::buffer_underflow() { return DecodeStatus::failure("buffer underflow"); }

DecodeStatus Reader::recursion_limit_reached() {
  return DecodeStatus::failure("recursion limit reached");
}

DecodeStatus Reader::delimited_length_exceeded() {
  return DecodeStatus::failure("delimited length exceeded");
}

// Works out which rule a rejected key broke, testing in order: more than 32 bits, then a wire type
// above 5, then a zero field number. The last return is unconditional, so call this only for a key
// already known to be bad. A raw 14 has low bits 6 and reports the wire type; a raw 2 has low bits
// 2 and field 0, so it reports the tag.
DecodeStatus Reader::invalid_key(uint64_t raw) {
  if (raw > 0xFFFFFFFF) return DecodeStatus::failure("invalid key value: " + std::to_string(raw));
  if ((raw & 7) > 5)
    return DecodeStatus::failure("invalid wire type value: " + std::to_string(raw & 7));
  return DecodeStatus::failure("invalid tag value: 0");
}

// --- Raw values ------------------------------------------------------------------------------

DecodeStatus Reader::read_varint_slow(uint64_t& value) {
  // The result and the cursor stay in locals until the last byte is accepted, so a failure leaves
  // both `value` and `pos_` as they were.
  uint64_t result = 0;
  const char* p = pos_;
  // Seven payload bits per byte, lowest group first, for at most ten bytes (shift 0 to 63). Bytes
  // AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300.
  for (int shift = 0; shift < 64; shift += 7) {
    if (p == end_) return DecodeStatus::failure("invalid varint");
    // Plain char may be signed; without the cast a byte such as 0x80 would turn negative and pass
    // the `< 0x80` end test.
    const auto byte = static_cast<unsigned char>(*p++);
    // The tenth byte may only carry the 64th bit.
    if (shift == 63 && byte > 1) return DecodeStatus::failure("invalid varint");
    result |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) {
      pos_ = p;
      value = result;
      return {};
    }
  }
  return DecodeStatus::failure("invalid varint");
}

namespace {

// Little-endian regardless of the host's byte order.
template <class T>
T load_little_endian(const char* p) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    // The byte is widened to T before shifting, because a shift of up to 56 bits would not fit in
    // an int. Bytes 01 02 00 00 give 0x0201 = 513.
    value |= static_cast<T>(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  return value;
}

}  // namespace

DecodeStatus Reader::read_fixed32(uint32_t& value) {
  // The length is checked before any byte is loaded, so a short input changes neither `value` nor
  // the position.
  if (remaining() < sizeof value) return buffer_underflow();
  value = load_little_endian<uint32_t>(pos_);
  pos_ += sizeof value;
  return {};
}

DecodeStatus Reader::read_fixed64(uint64_t& value) {
  if (remaining() < sizeof value) return buffer_underflow();
  value = load_little_endian<uint64_t>(pos_);
  pos_ += sizeof value;
  return {};
}

DecodeStatus Reader::read_string(WireType type, std::string& out) {
  std::string_view view;
  if (DecodeStatus status = read_bytes_view(type, view); !status.ok()) return status;
  // Checked on the view before copying, so `out` keeps its previous contents when the bytes are
  // not UTF-8.
  if (!text::is_valid_utf8(view)) {
    return DecodeStatus::failure("invalid string value: data is not UTF-8 encoded");
  }
  out.assign(view);
  return {};
}

// --- Skipping --------------------------------------------------------------------------------

DecodeStatus Reader::skip_field(Key key) {
  // Skipping decodes into a throwaway, so a malformed or truncated value still fails even in an
  // unknown field. Groups recurse through skip_group, which takes their end tags itself; an end
  // tag that arrives here has no open group.
  switch (key.wire_type) {
    case WireType::kVarint: {
      uint64_t ignored;
      return read_varint(ignored);
    }
    case WireType::kSixtyFourBit: {
      uint64_t ignored;
      return read_fixed64(ignored);
    }
    case WireType::kLengthDelimited: {
      std::string_view ignored;
      return read_delimited(ignored);
    }
    case WireType::kThirtyTwoBit: {
      uint32_t ignored;
      return read_fixed32(ignored);
    }
    case WireType::kStartGroup:
      return skip_group(key.field);
    case WireType::kEndGroup:
      break;
  }
  return DecodeStatus::failure("unexpected end group tag");
}

DecodeStatus Reader::skip_group(uint32_t field) {
  // Each open group uses one unit of depth, which bounds the recursion between skip_field and
  // skip_group on nested input.
  if (depth_left_ == 0) return recursion_limit_reached();
  --depth_left_;
  DecodeStatus status;
  for (;;) {
    // A group has no length: it runs to its end tag, which must come before the input ends.
    if (pos_ >= end_) {
      status = buffer_underflow();
      break;
    }
    Key inner;
    if (status = read_key(inner); !status.ok()) break;
    if (inner.wire_type == WireType::kEndGroup) {
      // The end tag must carry the number of the group it closes: a group opened as field 3 and
      // closed as field 4 fails.
      if (inner.field != field) status = DecodeStatus::failure("unexpected end group tag");
      break;
    }
    if (status = skip_field(inner); !status.ok()) break;
  }
  // Gives the depth back on success and failure alike, which is why the loop leaves by break and
  // not by return.
  ++depth_left_;
  return status;
}

}  // namespace varnok::wire
