// Text from outside shown inside messages and logs: quoted, with what cannot be shown escaped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnok::text {

// Which bytes a debug quote spells out by code point besides the C0 controls and DEL.
struct DebugQuoteStyle {
  // NUL as \0 rather than \u{0}.
  bool nul_as_backslash_zero = false;
  // The C1 controls (U+0080..U+009F, two bytes in UTF-8) as \u{80}..\u{9f}.
  bool c1_controls = false;
};

// Appends `text` in double quotes the way a debug-printed string literal reads: the quote
// and the backslash escaped, \n, \r and \t by their letters, the other controls as \u{hex}.
// Every other byte, UTF-8 sequences included, is kept.
void append_debug_quoted(std::string& out, std::string_view text, DebugQuoteStyle style = {});

// `text` in double quotes, cut after `max_bytes` bytes (then ending in ..."), with the quote
// and the backslash escaped and every byte outside printable ASCII as \xhh.
std::string quote_bytes(std::string_view text, size_t max_bytes);

}  // namespace varnok::text
