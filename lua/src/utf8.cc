// Strict UTF-8 validation (RFC 3629).
#include "utf8.h"

#include <cstdint>

namespace varnok::lua::internal {

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    int length = 0;
    // For example, E0 needs a second byte of at least A0, ED at most 9F (ED A0 80 would be
    // surrogate U+D800), and F4 at most 8F (F4 90 80 80 would be U+110000).
    unsigned char low = 0x80;   // bounds of the second byte, which exclude
    unsigned char high = 0xBF;  // overlong forms, surrogates and > U+10FFFF
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      // Reached by stray continuation bytes 80 to BF, by C0 and C1, and by F5 to FF.
      return false;
    }
    // A sequence cut off by the end of the text fails here, before p[1] is read.
    if (end - p < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (int i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

}  // namespace varnok::lua::internal
