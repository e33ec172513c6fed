// Go's strconv behaviour that templates depend on: quoting strings and runes, unquoting
// literals, parsing integer and float literals, and formatting floats.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnok::gotemplate::strconv {

// strconv.Quote (ascii_only: QuoteToASCII): a double-quoted Go string literal.
std::string quote(std::string_view s, bool ascii_only = false);
// strconv.QuoteRune (ascii_only: QuoteRuneToASCII): a single-quoted Go rune literal.
std::string quote_rune(char32_t r, bool ascii_only = false);
// strconv.CanBackquote: whether `s` can be a raw string literal without change.
bool can_backquote(std::string_view s);

// strconv.Unquote for the literal forms that the template lexer produces: "..." and `...`.
std::optional<std::string> unquote(std::string_view literal);

struct UnquotedChar {
  char32_t value;
  bool multibyte;
  std::string_view tail;
};
// strconv.UnquoteChar: decodes the first character or escape of `s` inside `quote` quotes.
std::optional<UnquotedChar> unquote_char(std::string_view s, char quote);

// strconv.ParseUint / ParseInt with base 0 (prefixes 0x, 0o, 0b, a leading 0 for octal,
// underscores between digits); nullopt on a syntax or range error.
std::optional<uint64_t> parse_uint(std::string_view s);
std::optional<int64_t> parse_int(std::string_view s);
// strconv.ParseFloat(s, 64) for Go float literals (decimal and hexadecimal, underscores);
// nullopt on a syntax error or an overflow.
std::optional<double> parse_float(std::string_view s);

// strconv.FormatFloat(v, fmt, prec, 64) for fmt in "beEfgGxX"; prec -1 means the fewest
// digits that identify `v`.
std::string format_float(double v, char fmt, int prec);

// The shortest plain decimal form of `v`, never with an exponent (FormatFloat 'f', -1).
inline std::string format_plain(double v) { return format_float(v, 'f', -1); }

}  // namespace varnok::gotemplate::strconv
