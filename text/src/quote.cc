// The debug quote and the byte quote.
#include "varnok/text/quote.h"

#include <cstdio>

namespace varnok::text {
namespace {

// Builds two quoted forms of a text in one pass over its bytes. The debug form keeps UTF-8 and
// writes controls by code point through this helper, while the byte form turns everything outside
// printable ASCII into hex and limits the input length.
void append_code_point(std::string& out, unsigned code_point) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", code_point);
  out.append(buffer);
}

bool is_c1_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0x9f; }

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text, DebugQuoteStyle style) {
  out.push_back('"');
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      default:
        break;
    }
    if (byte == '\0' && style.nul_as_backslash_zero) {
      out.append("\\0");
    } else if (byte < 0x20 || byte == 0x7f) {
      append_code_point(out, byte);
    } else if (style.c1_controls && byte == 0xc2 && i + 1 < text.size() &&
               is_c1_continuation(static_cast<unsigned char>(text[i + 1]))) {
      append_code_point(out, static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  out.push_back('"');
}

std::string quote_bytes(std::string_view text, size_t max_bytes) {
  std::string out = "\"";
  // The limit counts input bytes, not escaped output. Unsigned bytes keep values from 0x80 up out
  // of the `c < 0x20` range.
  for (unsigned char c : text.substr(0, max_bytes)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  // A text of exactly `max_bytes` bytes is whole and gets no dots.
  out += text.size() > max_bytes ? "...\"" : "\"";
  return out;
}

}  // namespace varnok::text
