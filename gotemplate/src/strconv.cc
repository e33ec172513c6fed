// Go strconv semantics: quoting, unquoting, number literal parsing and float formatting.
#include "strconv.h"

#include <locale.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "unicode.h"

namespace varnok::gotemplate::strconv {
namespace {

// Converts strings, runes, integers and doubles to and from Go literal text. Quoting decodes the
// input rune by rune and escapes what cannot stand as is; unquoting peels one character at a time
// off the front and passes the tail on. Parsing reports a failure as an empty optional, and signed
// integers go through the unsigned parser. Decimal float output has two stages: std::to_chars does
// the rounding, its text is reduced to a Decimal, and a layout function then places the point,
// zeros and exponent. The hexadecimal and binary formats skip that and work on the bits of the
// double. The locale handle created on first use is the sole state kept between calls.
constexpr char kLowerHex[] = "0123456789abcdef";

// ---------------------------------------------------------------------------------------------
// Quoting

void append_escaped_rune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // The delimiter and the backslash are tested first: both are printable, so the print test below
  // would let them through bare and the literal would end early or change meaning.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    unicode::append_rune(out, r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && unicode::is_print(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (unicode::is_print(r)) {
    unicode::append_rune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(kLowerHex[(r >> 4) & 0xF]);
    out.push_back(kLowerHex[r & 0xF]);
    return;
  }
  if (r > unicode::kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = unicode::kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
  }
}

// Returns -1 for a character that is not a hex digit, which unquote_char turns into a failure.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Setting bit 0x20 lowercases ASCII letters but also alters other characters, so the result is
// meaningful just for comparison with letters. No non-letter lands in 'a' to 'z'.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits, or follow a base prefix (Go's integer syntax).
bool underscore_ok(std::string_view s) {
  // The class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for
  // an underscore, '!' for anything else. An underscore must come right after '0' and be followed
  // by a digit, so "0x_1F" and "1_000" pass while "_1", "1__0", "1_.5" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what permits an underscore directly after it.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// ---------------------------------------------------------------------------------------------
// Float formatting

// A decimal 0.d1d2d3... x 10^dp with no leading or trailing zero digits; zero has no digits.
struct Decimal {
  std::string digits;
  // Position of the decimal point relative to the start of digits; it may be negative or exceed
  // the digit count. 1234.5 is "12345" with dp 4, and 0.05 is "5" with dp -1.
  int dp = 0;
};

// Each leading zero removed moves the point one place left, while trailing zeros can go without
// touching dp. For example "00120" with dp 3 becomes "12" with dp 1, still 1.2.
void normalize(Decimal& d) {
  size_t lead = 0;
  while (lead < d.digits.size() && d.digits[lead] == '0') ++lead;
  if (lead == d.digits.size()) {
    d.digits.clear();
    d.dp = 0;
    return;
  }
  d.digits.erase(0, lead);
  d.dp -= static_cast<int>(lead);
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
}

// Parses what std::to_chars writes in scientific ("d.ddde+XX") or fixed ("ddd.ddd") form.
Decimal parse_chars(std::string_view text) {
  Decimal d;
  int exponent = 0;
  const size_t e = text.find('e');
  if (e != std::string_view::npos) {
    // std::from_chars accepts a minus sign but not a plus, so the '+' that std::to_chars writes
    // has to be stepped over.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                    exponent);
    text = text.substr(0, e);
  }
  const size_t point = text.find('.');
  int int_digits = static_cast<int>(point == std::string_view::npos ? text.size() : point);
  for (char c : text) {
    if (c != '.') d.digits.push_back(c);
  }
  // The digits before the point plus the exponent give dp: "1.5e+02" yields "15" with dp 1 + 2 =
  // 3, that is 0.15 x 10^3 = 150.
  d.dp = int_digits + exponent;
  normalize(d);
  return d;
}

Decimal shortest_digits(double v) {
  // Ample room: the shortest form of a double needs at most 17 significant digits plus a sign, a
  // point and a short exponent.
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  return parse_chars(std::string_view(buf, result.ptr - buf));
}

// `v` rounded to `n` (>= 1) significant digits.
Decimal significant_digits(double v, int n) {
  // Scientific form puts one digit before the point, hence n - 1 below. The 32 spare bytes cover
  // the point and the exponent.
  std::string buf(static_cast<size_t>(n) + 32, '\0');
  const auto result =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific, n - 1);
  return parse_chars(std::string_view(buf.data(), result.ptr - buf.data()));
}

// `v` rounded to `n` digits after the decimal point.
Decimal fixed_digits(double v, int n) {
  // The largest double has 309 digits before the point, so the spare space must cover those as
  // well as the n requested decimals.
  std::string buf(static_cast<size_t>(n) + 360, '\0');
  const auto result =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, n);
  return parse_chars(std::string_view(buf.data(), result.ptr - buf.data()));
}

// Writes one digit, then prec digits after the point, padding with zeros when d runs out. It does
// not round, so d must already be rounded to fit. "15" with dp 3 and prec 3 gives 1.500e+02.
std::string format_e(bool neg, const Decimal& d, int prec, char fmt) {
  std::string out;
  if (neg) out.push_back('-');
  const int nd = static_cast<int>(d.digits.size());
  out.push_back(nd != 0 ? d.digits[0] : '0');
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    const int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(d.digits, 1, m - 1);
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  // Decimal puts the point before the first digit and this layout puts it after, hence the minus
  // one. Zero has no digits and gets exponent 0.
  int exp = nd == 0 ? 0 : d.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  exp = std::abs(exp);
  // The exponent has at least two digits, as in Go, and three are enough for the range of a
  // double.
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    out.push_back(static_cast<char>('0' + exp / 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  } else {
    out.push_back(static_cast<char>('0' + exp / 100));
    out.push_back(static_cast<char>('0' + (exp / 10) % 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  }
  return out;
}

std::string format_f(bool neg, const Decimal& d, int prec) {
  std::string out;
  if (neg) out.push_back('-');
  const int nd = static_cast<int>(d.digits.size());
  if (d.dp > 0) {
    const int m = std::min(nd, d.dp);
    out.append(d.digits, 0, m);
    out.append(static_cast<size_t>(d.dp - m), '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // Index of the digit that belongs at decimal place i. Positions before the first digit or
      // past the last print as zero: "5" with dp -1 and prec 3 gives 0.050.
      const int j = d.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? d.digits[j] : '0');
    }
  }
  return out;
}

// %x: -0x1.yyyyp+dd, the hexadecimal mantissa shifted so that its leading 1 is at bit 60.
std::string format_x(double v, int prec, char fmt) {
  const auto bits = std::bit_cast<uint64_t>(v);
  const bool neg = (bits >> 63) != 0;
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
  // A zero exponent field means there is no implicit leading 1, and the scale is that of field
  // value 1.
  if (exp == 0) {
    exp = 1;  // denormal
  } else {
    mant |= uint64_t{1} << 52;
  }
  exp -= 1023;
  if (mant == 0) exp = 0;
  mant <<= 60 - 52;
  // Only denormals need this loop, as a normal number already has its leading 1 at bit 60. Each
  // shift is offset in the exponent, and the zero test keeps the loop from running forever.
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  // A mantissa of 60 fraction bits is 15 hex digits, so from prec 15 up there is nothing to round
  // and the output loop just adds zeros.
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec * 4);
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // Rounds half to even. extra holds the dropped bits scaled so that one half is bit 59; OR-ing
    // in the lowest kept bit pushes an exact tie over the limit when that bit is odd.
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    // Rounding up can carry into bit 61, so the mantissa is halved and the exponent raised. With
    // prec 0, 1.5 is a tie on an odd digit, rounds to 2 and prints as 0x1p+01.
    if ((mant & (uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? "0123456789ABCDEF" : kLowerHex;
  std::string out;
  if (neg) out.push_back('-');
  out.push_back('0');
  out.push_back(fmt);
  out.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  // Drops the leading digit off the top and brings the next four bits to positions 60 to 63, where
  // both loops read them.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out.push_back('.');
    while (mant != 0) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  out.push_back(fmt == 'X' ? 'P' : 'p');
  out.push_back(exp < 0 ? '-' : '+');
  exp = std::abs(exp);
  std::string digits = std::to_string(exp);
  if (digits.size() < 2) digits.insert(0, 1, '0');
  out += digits;
  return out;
}

// %b: -ddddp±ddd, the integer mantissa and binary exponent.
std::string format_b(double v) {
  const auto bits = std::bit_cast<uint64_t>(v);
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
  if (exp == 0) {
    exp = 1;
  } else {
    mant |= uint64_t{1} << 52;
  }
  // Removes the bias and the 52 fraction bits, so that the value equals mant x 2^exp with an
  // integer mant: 1.0 prints as 4503599627370496p-52.
  exp -= 1023 + 52;
  std::string out = (bits >> 63) != 0 ? "-" : "";
  out += std::to_string(mant);
  out += 'p';
  if (exp >= 0) out += '+';
  out += std::to_string(exp);
  return out;
}

locale_t c_locale() {
  // Created once and never changed: a read-only handle, so number parsing ignores the
  // process locale.
  static const locale_t kLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return kLocale;
}

}  // namespace

std::string quote(std::string_view s, bool ascii_only) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto d = unicode::decode_rune(s.substr(i));
    // Width 1 together with kRuneError marks a byte that does not decode. It is written as \x so
    // that unquote restores the exact byte; a kRuneError really encoded in the text is wider and
    // is treated as an ordinary rune.
    if (d.width == 1 && d.rune == unicode::kRuneError) {
      const auto byte = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kLowerHex[byte >> 4]);
      out.push_back(kLowerHex[byte & 0xF]);
    } else {
      append_escaped_rune(out, d.rune, '"', ascii_only);
    }
    i += d.width;
  }
  out.push_back('"');
  return out;
}

std::string quote_rune(char32_t r, bool ascii_only) {
  // Replaced before escaping, so that the substitute goes through the same print test as any other
  // rune.
  if (r > unicode::kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = unicode::kRuneError;
  std::string out = "'";
  append_escaped_rune(out, r, '\'', ascii_only);
  out.push_back('\'');
  return out;
}

// True if s can stand unchanged between backquotes. Raw strings have no escapes, so a backquote,
// an undecodable byte, a byte order mark or a control character other than tab rules them out,
// newline included.
bool can_backquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto d = unicode::decode_rune(s.substr(i));
    i += d.width;
    if (d.width > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == unicode::kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

// Decodes the first character or escape of s and returns it with the unread tail. `quote` is the
// surrounding delimiter: met bare it is a failure, and it is the one quote character that may be
// escaped.
std::optional<UnquotedChar> unquote_char(std::string_view s, char quote) {
  if (s.empty()) return std::nullopt;
  const char c = s[0];
  if (c == quote && (quote == '\'' || quote == '"')) return std::nullopt;
  if (static_cast<unsigned char>(c) >= 0x80) {
    const auto d = unicode::decode_rune(s);
    return UnquotedChar{d.rune, true, s.substr(d.width)};
  }
  if (c != '\\') return UnquotedChar{static_cast<char32_t>(c), false, s.substr(1)};
  // A lone backslash at the end has nothing to escape. This also catches a literal such as "abc\",
  // whose last quote is in fact escaped.
  if (s.size() <= 1) return std::nullopt;
  const char e = s[1];
  s.remove_prefix(2);
  char32_t value = 0;
  bool multibyte = false;
  switch (e) {
    case 'a':
      value = '\a';
      break;
    case 'b':
      value = '\b';
      break;
    case 'f':
      value = '\f';
      break;
    case 'n':
      value = '\n';
      break;
    case 'r':
      value = '\r';
      break;
    case 't':
      value = '\t';
      break;
    case 'v':
      value = '\v';
      break;
    case 'x':
    case 'u':
    case 'U': {
      const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return std::nullopt;
      for (size_t j = 0; j < n; ++j) {
        const int x = unhex(s[j]);
        if (x < 0) return std::nullopt;
        value = (value << 4) | static_cast<char32_t>(x);
      }
      s.remove_prefix(n);
      if (e != 'x') {
        if (value > unicode::kMaxRune || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
        multibyte = true;
      }
      break;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      value = static_cast<char32_t>(e - '0');
      // Octal escapes have exactly three digits, the first already consumed. Three digits can
      // reach 511, so \400 and above are refused below as too large for a byte.
      if (s.size() < 2) return std::nullopt;
      for (size_t j = 0; j < 2; ++j) {
        if (s[j] < '0' || s[j] > '7') return std::nullopt;
        value = (value << 3) | static_cast<char32_t>(s[j] - '0');
      }
      s.remove_prefix(2);
      if (value > 255) return std::nullopt;
      break;
    }
    case '\\':
      value = '\\';
      break;
    case '\'':
    case '"':
      if (e != quote) return std::nullopt;
      value = static_cast<char32_t>(e);
      break;
    default:
      return std::nullopt;
  }
  return UnquotedChar{value, multibyte, s};
}

std::optional<std::string> unquote(std::string_view literal) {
  if (literal.size() < 2) return std::nullopt;
  const char q = literal.front();
  // The same character must open and close the literal. Single-quoted literals are refused further
  // down, as this function yields strings.
  if (q != literal.back()) return std::nullopt;
  std::string_view in = literal.substr(1, literal.size() - 2);
  if (q == '`') {
    if (in.find('`') != std::string_view::npos) return std::nullopt;
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
      if (c != '\r') out.push_back(c);  // carriage returns vanish from raw strings, as in Go
    }
    return out;
  }
  if (q != '"') return std::nullopt;
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    if (in[0] == '\n') return std::nullopt;
    auto c = unquote_char(in, '"');
    if (!c) return std::nullopt;
    in = c->tail;
    if (c->value < 0x80 || !c->multibyte) {
      out.push_back(static_cast<char>(c->value));
    } else {
      unicode::append_rune(out, c->value);
    }
  }
  return out;
}

// Takes no sign. The base comes from the prefix, and the value must fit in 64 bits.
std::optional<uint64_t> parse_uint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const std::string_view original = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A leading 0 alone means octal: "017" is 15 and "08" fails. Plain "0" leaves nothing to
      // loop over and yields 0; a bare "0x" also lands here and fails on the 'x'.
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // Letters map to 10 up to 35 whatever the base, so this test is what rejects those outside it.
    if (digit >= base) return std::nullopt;
    // Checked before multiplying, since unsigned arithmetic would wrap silently: n * base + digit
    // fits exactly when n is at most this quotient.
    if (n > (UINT64_MAX - digit) / base) return std::nullopt;
    n = n * base + digit;
  }
  // Uses the text from before the prefix was cut, because an underscore right after "0x" is valid
  // only when the prefix is visible.
  if (underscores && !underscore_ok(original)) return std::nullopt;
  return n;
}

std::optional<int64_t> parse_int(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const auto u = parse_uint(s);
  if (!u) return std::nullopt;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  // The negative range is one larger, so 2^63 is accepted with a minus sign and refused without
  // one.
  if (!neg && *u >= kLimit) return std::nullopt;
  if (neg && *u > kLimit) return std::nullopt;
  // Negating while still unsigned avoids signed overflow for -2^63, whose magnitude has no int64_t
  // counterpart.
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

std::optional<double> parse_float(std::string_view s) {
  // Validate Go's float literal syntax; strtod is more permissive (inf, nan, "0x1.8").
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 1 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool digits = false;
  bool underscores = false;
  bool point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // Underscores are just noted during the scan; underscore_ok judges their placement once the
    // rest of the syntax has passed.
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (point) return std::nullopt;
      point = true;
    } else if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      digits = true;
    } else {
      break;
    }
  }
  if (!digits) return std::nullopt;
  // Hexadecimal floats mark the exponent with 'p' because 'e' is a digit there.
  if (i < s.size() && lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool exp_digits = false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
      } else {
        exp_digits = true;
      }
    }
    if (!exp_digits) return std::nullopt;
  } else if (hex) {
    return std::nullopt;  // a hexadecimal mantissa requires a 'p' exponent
  }
  if (i != s.size()) return std::nullopt;
  if (underscores && !underscore_ok(s)) return std::nullopt;
  // strtod_l needs NUL-terminated text, which a string_view does not promise, and would stop at an
  // underscore; the copy settles both.
  std::string text;
  text.reserve(s.size());
  for (char c : s) {
    if (c != '_') text.push_back(c);
  }
  char* end = nullptr;
  const double v = strtod_l(text.c_str(), &end, c_locale());
  if (end != text.c_str() + text.size()) return std::nullopt;
  if (std::isinf(v)) return std::nullopt;  // overflow is a range error in Go
  return v;
}

// A negative prec asks for the fewest digits that read back as the same double. For 'e' and 'f'
// prec counts digits after the point, otherwise significant digits; letters not handled explicitly
// are laid out as 'g'.
std::string format_float(double v, char fmt, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (fmt == 'x' || fmt == 'X') return format_x(v, prec, fmt);
  if (fmt == 'b') return format_b(v);
  // Reads the sign bit instead of comparing with zero, so negative zero keeps its minus. From here
  // on the digits come from the magnitude.
  const bool neg = std::signbit(v);
  const double a = std::fabs(v);
  const bool shortest = prec < 0;
  Decimal d;
  if (shortest) {
    d = shortest_digits(a);
    const int nd = static_cast<int>(d.digits.size());
    switch (fmt) {
      case 'e':
      case 'E':
        // prec is set to just what the digits need: 150 is "15" with dp 3, so 'e' takes 1 decimal
        // and 'f' takes none. The clamp to 0 covers zero, which has no digits.
        prec = std::max(nd - 1, 0);
        break;
      case 'f':
        prec = std::max(nd - d.dp, 0);
        break;
      default:
        prec = nd;
        break;
    }
  } else {
    switch (fmt) {
      case 'e':
      case 'E':
        d = significant_digits(a, prec + 1);
        break;
      case 'f':
        d = fixed_digits(a, prec);
        break;
      default:
        // At least one significant digit is needed, so precision 0 counts as 1.
        if (prec == 0) prec = 1;
        d = significant_digits(a, prec);
        break;
    }
  }
  switch (fmt) {
    case 'e':
    case 'E':
      return format_e(neg, d, prec, fmt);
    case 'f':
      return format_f(neg, d, prec);
    default: {
      const int nd = static_cast<int>(d.digits.size());
      int eprec = prec;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      // In shortest form the switch to an exponent is fixed at 6 and does not follow the digit
      // count: 100000 prints in full, 1000000 as 1e+06.
      if (shortest) eprec = 6;
      const int exp = d.dp - 1;
      // Small values switch below 10^-4: 0.0001 stays fixed and 0.00001 becomes 1e-05.
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        return format_e(neg, d, prec - 1, fmt == 'G' ? 'E' : 'e');
      }
      // Cutting prec to the digits present avoids trailing zeros: 1234.5 with prec 10 has 5 digits
      // and dp 4, so one decimal is written.
      if (prec > d.dp) prec = nd;
      return format_f(neg, d, std::max(prec - d.dp, 0));
    }
  }
}

}  // namespace varnok::gotemplate::strconv
