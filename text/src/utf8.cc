// Strict UTF-8 validation with a fast path for ASCII runs.
#include "varnok/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace varnok::text {
namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::optional<size_t> find_invalid_utf8(std::string_view text) noexcept {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* p = begin;
  const auto* const end = begin + text.size();
  while (p < end) {
    // Most payloads are ASCII; test eight bytes at a time while that holds.
    if (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if ((word & kHighBits) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    // Leads C0 and C1 could only start overlong two-byte forms; 80..BF are continuations.
    if (lead < 0xC2) return static_cast<size_t>(p - begin);
    if (lead < 0xE0) {
      if (end - p < 2 || !is_continuation(p[1])) return static_cast<size_t>(p - begin);
      p += 2;
      continue;
    }
    if (lead < 0xF0) {
      if (end - p < 3) return static_cast<size_t>(p - begin);
      // E0 needs A0.. to avoid overlongs; ED stops at 9F to exclude surrogates.
      const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
      const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
      if (p[1] < low || p[1] > high || !is_continuation(p[2]))
        return static_cast<size_t>(p - begin);
      p += 3;
      continue;
    }
    if (lead < 0xF5) {
      if (end - p < 4) return static_cast<size_t>(p - begin);
      // F0 needs 90.. to avoid overlongs; F4 stops at 8F to stay within U+10FFFF.
      const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
      const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
      if (p[1] < low || p[1] > high || !is_continuation(p[2]) || !is_continuation(p[3])) {
        return static_cast<size_t>(p - begin);
      }
      p += 4;
      continue;
    }
    return static_cast<size_t>(p - begin);
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) noexcept { return !find_invalid_utf8(text); }

}  // namespace varnok::text
