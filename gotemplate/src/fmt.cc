// Go's fmt printing: the pp/fmt state machine of Go, over template values.
#include "fmt.h"

#include <cstdint>
#include <cstdio>

#include "strconv.h"
#include "unicode.h"

namespace varnok::gotemplate::fmt {
namespace {

// Turns template values into text the way Go's Sprint, Sprintln and Sprintf do, appending to a
// caller's TextBuilder. The public functions at the end each build a temporary Printer, whose do_
// methods walk the arguments and hand them to print_arg. That settles nil, %T and %p, and
// print_value then dispatches on the value's kind, recursing into containers down to the fmt_
// methods. Those methods share one Flags member: do_printf resets and fills it for each directive
// before printing, and a method that changes a flag for its own use puts it back. Bad directives
// or arguments raise no error; they appear in the output as "%!" notes.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";
constexpr int kTooLarge = 1000000;  // Go refuses widths and precisions beyond a million

// Both stand for Go's nil interface, so they are tested together before any code that asks for a
// concrete kind.
bool is_nil_like(const Value& v) { return v.is_no_value() || v.is_nil(); }

// State of one directive. The minus and zero flags are never on together, because do_printf drops
// zero whenever minus is set; right-hand padding is therefore made of spaces.
struct Flags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  // For %v, do_printf moves plus and sharp into plus_v and sharp_v and clears the originals, so
  // that %+v prints field names without also putting a sign on the numbers inside.
  bool plus_v = false;
  bool sharp_v = false;
  // Tells an explicit 0 from an absent number: %.0d and %d differ for the value 0 although prec is
  // 0 in both.
  bool wid_present = false;
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
};

// Prints into a TextBuilder, so that a long print is charged as it grows and counts its
// steps; once the builder's budget has failed, the loops over arguments, format and
// entries end early.
class Printer {
 public:
  explicit Printer(TextBuilder& out) : buf_(out) {}

  // A space goes only between two neighbours that are both not strings: 1, 2, "a", 3 prints as "1
  // 2a3". No flags are set on this path, so values print as plain %v.
  void do_print(std::span<const Value> args) {
    bool prev_string = false;
    for (size_t i = 0; i < args.size() && !buf_.failed(); ++i) {
      const bool is_string = args[i].is_string();
      if (i > 0 && !is_string && !prev_string) buf_ += ' ';
      print_arg(args[i], 'v');
      prev_string = is_string;
    }
  }

  // Unlike do_print, this separates all operands with a space, strings included.
  void do_println(std::span<const Value> args) {
    for (size_t i = 0; i < args.size() && !buf_.failed(); ++i) {
      if (i > 0) buf_ += ' ';
      print_arg(args[i], 'v');
    }
    buf_ += '\n';
  }

  void do_printf(std::string_view format, std::span<const Value> args);

 private:
  // --- padding -------------------------------------------------------------------------------
  void write_padding(int n) {
    // Callers pass width minus length without checking it, so text that already fills the field
    // arrives here as zero or a negative number.
    if (n <= 0) return;
    buf_.append(std::string(static_cast<size_t>(n), f_.zero ? '0' : ' '));
  }
  // Width counts runes, not bytes, so a two-byte letter takes one column. Text longer than the
  // width is written whole.
  void pad(std::string_view s) {
    if (!f_.wid_present || f_.wid == 0) {
      buf_ += s;
      return;
    }
    const int width = f_.wid - static_cast<int>(unicode::rune_count(s));
    if (!f_.minus) {
      write_padding(width);
      buf_ += s;
    } else {
      buf_ += s;
      write_padding(width);
    }
  }

  // --- basic kinds ---------------------------------------------------------------------------
  void fmt_bool(bool v, char32_t verb, const Value& arg) {
    if (verb == 't' || verb == 'v') {
      pad(v ? "true" : "false");
    } else {
      bad_verb(verb, arg);
    }
  }

  void fmt_integer_verb(uint64_t v, bool is_signed, char32_t verb, const Value& arg) {
    switch (verb) {
      case 'v':
        // %#v shows unsigned numbers in hex, so 255 prints as 0xff, while signed ones stay
        // decimal.
        if (f_.sharp_v && !is_signed) {
          fmt_0x64(v, true);
        } else {
          fmt_integer(v, 10, is_signed, verb, kLowerDigits);
        }
        break;
      case 'd':
        fmt_integer(v, 10, is_signed, verb, kLowerDigits);
        break;
      case 'b':
        fmt_integer(v, 2, is_signed, verb, kLowerDigits);
        break;
      case 'o':
      case 'O':
        fmt_integer(v, 8, is_signed, verb, kLowerDigits);
        break;
      case 'x':
        fmt_integer(v, 16, is_signed, verb, kLowerDigits);
        break;
      case 'X':
        fmt_integer(v, 16, is_signed, verb, kUpperDigits);
        break;
      case 'c':
        fmt_c(v);
        break;
      case 'q':
        fmt_qc(v);
        break;
      case 'U':
        fmt_unicode(v);
        break;
      default:
        bad_verb(verb, arg);
        break;
    }
  }

  // Borrows the sharp flag to choose the 0x prefix regardless of what the directive asked for,
  // then restores it for whatever prints next.
  void fmt_0x64(uint64_t v, bool leading0x) {
    const bool sharp = f_.sharp;
    f_.sharp = leading0x;
    fmt_integer(v, 16, false, 'v', kLowerDigits);
    f_.sharp = sharp;
  }

  // Builds the number backwards in `rev`: digits, zero fill, base prefix, sign. It is then
  // reversed once, which is why the prefixes are appended as "b0" and "o0".
  void fmt_integer(uint64_t u, unsigned base, bool is_signed, char32_t verb, const char* digits) {
    const bool negative = is_signed && static_cast<int64_t>(u) < 0;
    // Negating in unsigned arithmetic is well defined even for the smallest int64, whose magnitude
    // does not fit in a signed 64-bit integer.
    if (negative) u = 0 - u;
    int prec = 0;
    if (f_.prec_present) {
      prec = f_.prec;
      // With an explicit precision of 0 the value 0 has no digits at all, so only the field's
      // width is written, in spaces even under the 0 flag.
      if (prec == 0 && u == 0) {
        const bool old_zero = f_.zero;
        f_.zero = false;
        write_padding(f_.wid);
        f_.zero = old_zero;
        return;
      }
    } else if (f_.zero && f_.wid_present) {
      // Zero padding is done as a precision so that the zeros land between sign and digits. For
      // %05d of -42, prec goes from 5 to 4, the digits become 0042 and the result is -0042. An
      // explicit precision takes the other branch, and the 0 flag then has no effect.
      prec = f_.wid;
      if (negative || f_.plus || f_.space) --prec;  // leave room for the sign
    }
    std::string rev;  // digits, least significant first
    // A do loop, so that the value 0 still yields one digit.
    do {
      rev += digits[u % base];
      u /= base;
    } while (u != 0);
    while (static_cast<int>(rev.size()) < prec) rev += '0';
    if (f_.sharp) {
      switch (base) {
        case 2:
          rev += "b0";
          break;
        case 8:
          // Octal's prefix is a single leading zero, skipped when the digits already start with
          // one: 8 gives 010, but 0 stays 0.
          if (rev.back() != '0') rev += '0';
          break;
        case 16:
          // Entry 16 of the digit table is the x or X that matches the case of the digits.
          rev += digits[16];
          rev += '0';
          break;
        default:
          break;
      }
    }
    if (verb == 'O') rev += "o0";
    if (negative) {
      rev += '-';
    } else if (f_.plus) {
      rev += '+';
    } else if (f_.space) {
      rev += ' ';
    }
    const std::string s(rev.rbegin(), rev.rend());
    const bool old_zero = f_.zero;
    // Zeros wanted by the flag are already among the digits; leaving it on would let pad put more
    // of them in front of the sign.
    f_.zero = false;
    pad(s);
    f_.zero = old_zero;
  }

  void fmt_c(uint64_t c) {
    std::string s;
    // Negative numbers arrive as huge unsigned values, so this one comparison replaces them as
    // well as those past the last code point.
    unicode::append_rune(s, c > unicode::kMaxRune ? unicode::kRuneError : static_cast<char32_t>(c));
    pad(s);
  }

  void fmt_qc(uint64_t c) {
    const char32_t r = c > unicode::kMaxRune ? unicode::kRuneError : static_cast<char32_t>(c);
    pad(strconv::quote_rune(r, f_.plus));
  }

  void fmt_unicode(uint64_t u) {
    // At least four hex digits are printed and a precision can only raise that: 0x41 gives U+0041,
    // and %#U adds the character, as in U+0041 'A'.
    int prec = 4;
    if (f_.prec_present && f_.prec > 4) prec = f_.prec;
    std::string tail;
    if (f_.sharp && u <= unicode::kMaxRune && unicode::is_print(static_cast<char32_t>(u))) {
      tail = " '";
      unicode::append_rune(tail, static_cast<char32_t>(u));
      tail += "'";
    }
    std::string rev;
    do {
      rev += kUpperDigits[u & 0xF];
      --prec;
      u >>= 4;
    } while (u != 0);
    for (; prec > 0; --prec) rev += '0';
    const std::string s = "U+" + std::string(rev.rbegin(), rev.rend()) + tail;
    const bool old_zero = f_.zero;
    f_.zero = false;
    pad(s);
    f_.zero = old_zero;
  }

  void fmt_float_verb(double v, char32_t verb, const Value& arg) {
    switch (verb) {
      case 'v':
        fmt_float(v, 'g', -1);
        break;
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X':
        fmt_float(v, static_cast<char>(verb), -1);
        break;
      case 'f':
      case 'e':
      case 'E':
        fmt_float(v, static_cast<char>(verb), 6);
        break;
      case 'F':
        fmt_float(v, 'f', 6);
        break;
      default:
        bad_verb(verb, arg);
        break;
    }
  }

  // `prec` is the verb's default, where -1 asks for the shortest form; a precision in the
  // directive overrides it.
  void fmt_float(double v, char verb, int prec) {
    if (f_.prec_present) prec = f_.prec;
    std::string num = strconv::format_float(v, verb, prec);
    if (num[0] == '-' || num[0] == '+') {
      // keep the sign
    } else {
      // From here on num[0] is always a sign and num[1] the first character of the number, which
      // the tests below rely on. A plus nobody asked for is dropped again before printing.
      num.insert(0, 1, '+');
    }
    if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
    // Infinities and NaN are padded with spaces, never zeros. NaN loses the added plus unless a
    // sign was requested, while positive infinity keeps it.
    if (num[1] == 'I' || num[1] == 'N') {
      const bool old_zero = f_.zero;
      f_.zero = false;
      if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
      pad(num);
      f_.zero = old_zero;
      return;
    }
    if (f_.plus || num[0] != '+') {
      // The sign must come before the zeros: %08.2f of -3.14159 makes "-3.14", five characters, so
      // the output is the minus, three zeros and 3.14, giving -0003.14.
      if (f_.zero && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
        buf_ += num[0];
        write_padding(f_.wid - static_cast<int>(num.size()));
        buf_.append(std::string_view(num).substr(1));
        return;
      }
      pad(num);
      return;
    }
    // No sign is shown here, so pad may fill with zeros directly in front of the digits.
    pad(std::string_view(num).substr(1));
  }

  // Precision on strings counts runes, and the cut falls on a rune boundary: a precision of 2
  // keeps "hé", which is three bytes. The result is a view into `s`, so `s` must outlive it.
  std::string_view truncate(std::string_view s) const {
    if (!f_.prec_present) return s;
    size_t end = 0;
    for (int n = 0; n < f_.prec && end < s.size(); ++n) {
      end += unicode::decode_rune(s.substr(end)).width;
    }
    return s.substr(0, end);
  }

  void fmt_q(std::string_view s) {
    // Cutting before quoting means that the quotes and escapes do not count towards the precision.
    s = truncate(s);
    if (f_.sharp && strconv::can_backquote(s)) {
      pad("`" + std::string(s) + "`");
      return;
    }
    pad(strconv::quote(s, f_.plus));
  }

  // Here precision counts bytes, unlike in truncate. The full width is worked out first because
  // the digits go straight to the builder, without passing through pad.
  void fmt_sx(std::string_view s, const char* digits) {
    size_t length = s.size();
    if (f_.prec_present && static_cast<size_t>(f_.prec) < length) {
      length = static_cast<size_t>(f_.prec);
    }
    int width = 2 * static_cast<int>(length);
    if (width > 0) {
      if (f_.space) {
        // With both space and sharp each byte gets its own 0x, otherwise one prefix covers the
        // whole string. For "hi" under "% #x" the width is 2*2*2 plus 1 separator, 9, matching
        // "0x68 0x69".
        if (f_.sharp) width *= 2;
        width += static_cast<int>(length) - 1;
      } else if (f_.sharp) {
        width += 2;
      }
    } else {
      // An empty string gets no 0x prefix, only its padding.
      if (f_.wid_present) write_padding(f_.wid);
      return;
    }
    if (f_.wid_present && f_.wid > width && !f_.minus) write_padding(f_.wid - width);
    if (f_.sharp) {
      buf_ += '0';
      buf_ += digits[16];
    }
    for (size_t i = 0; i < length && !buf_.failed(); ++i) {
      if (f_.space && i > 0) {
        buf_ += ' ';
        if (f_.sharp) {
          buf_ += '0';
          buf_ += digits[16];
        }
      }
      // Going through unsigned char keeps bytes from 0x80 up from becoming negative table indexes.
      const auto c = static_cast<unsigned char>(s[i]);
      buf_ += digits[c >> 4];
      buf_ += digits[c & 0xF];
    }
    if (f_.wid_present && f_.wid > width && f_.minus) write_padding(f_.wid - width);
  }

  void fmt_string(const std::string& v, char32_t verb, const Value& arg) {
    // The 0 flag pads numbers only; strings are padded with spaces.
    const bool old_zero = f_.zero;
    f_.zero = false;
    fmt_string_verb(v, verb, arg);
    // Elements of a container share the flags, so the restore matters to the next one: %03v of an
    // array holding "a" and 7 prints [  a 007].
    f_.zero = old_zero;
  }

  void fmt_string_verb(const std::string& v, char32_t verb, const Value& arg) {
    switch (verb) {
      case 'v':
        if (f_.sharp_v) {
          fmt_q(v);
        } else {
          pad(truncate(v));
        }
        break;
      case 's':
        pad(truncate(v));
        break;
      case 'x':
        fmt_sx(v, kLowerDigits);
        break;
      case 'X':
        fmt_sx(v, kUpperDigits);
        break;
      case 'q':
        fmt_q(v);
        break;
      default:
        bad_verb(verb, arg);
        break;
    }
  }

  void fmt_pointer(const Value& v, char32_t verb) {
    // A function has no printable content, so its identity is shown as the address of the function
    // object held by the value.
    const auto address = reinterpret_cast<uintptr_t>(&v.as_function());
    switch (verb) {
      case 'v':
        if (f_.sharp_v) {
          buf_ += "(" + go_type_name(v) + ")(";
          fmt_0x64(address, true);
          buf_ += ")";
        } else {
          // For functions the sharp flag works in reverse: 0x is there by default and # removes
          // it.
          fmt_0x64(address, !f_.sharp);
        }
        break;
      case 'p':
        fmt_0x64(address, !f_.sharp);
        break;
      default:
        bad_verb(verb, v);
        break;
    }
  }

  // Prints the type and value inside the note, for example %!z(int=1). The nested print uses 'v',
  // which every kind accepts, so this cannot recurse without end. Width and other flags stay in
  // force for it: %5z of 1 gives %!z(int=    1).
  void bad_verb(char32_t verb, const Value& arg) {
    buf_ += "%!";
    buf_.append_rune(verb);
    buf_ += '(';
    if (is_nil_like(arg)) {
      buf_ += "<nil>";
    } else {
      buf_ += go_type_name(arg);
      buf_ += '=';
      print_arg(arg, 'v');
    }
    buf_ += ')';
  }

  // --- dispatch ------------------------------------------------------------------------------
  void print_arg(const Value& arg, char32_t verb) {
    if (is_nil_like(arg)) {
      if (verb == 'T' || verb == 'v') {
        pad("<nil>");
      } else {
        bad_verb(verb, arg);
      }
      return;
    }
    if (verb == 'T') {
      pad(truncate(go_type_name(arg)));
      return;
    }
    if (verb == 'p') {
      if (arg.is_function()) {
        fmt_pointer(arg, verb);
      } else {
        bad_verb(verb, arg);
      }
      return;
    }
    print_value(arg, verb, 0);
  }

  // Verb and flags are passed down unchanged, so width applies to each element and not to the
  // container as a whole.
  void print_value(const Value& v, char32_t verb, int depth) {
    switch (v.kind()) {
      case Kind::kNoValue:
      case Kind::kNil:
        // Only reachable inside a container: a nil interface element.
        if (f_.sharp_v) {
          buf_ += "interface {}(nil)";
        } else {
          buf_ += "<nil>";
        }
        return;
      case Kind::kBool:
        fmt_bool(v.as_bool(), verb, v);
        return;
      case Kind::kString:
        fmt_string(v.as_string(), verb, v);
        return;
      case Kind::kNumber:
        switch (v.number_kind()) {
          case NumberKind::kSigned:
            fmt_integer_verb(static_cast<uint64_t>(v.as_signed()), true, verb, v);
            return;
          case NumberKind::kUnsigned:
            fmt_integer_verb(v.as_unsigned(), false, verb, v);
            return;
          case NumberKind::kDouble:
            fmt_float_verb(v.as_double(), verb, v);
            return;
        }
        return;
      case Kind::kMap: {
        if (f_.sharp_v) {
          buf_ += go_type_name(v);
          buf_ += '{';
        } else {
          buf_ += "map[";
        }
        bool first = true;
        for (const auto& [key, value] : v.as_map()) {
          if (buf_.failed()) return;
          if (!first) buf_ += f_.sharp_v ? ", " : " ";
          first = false;
          // Keys are printed under the same verb as the values, so %d of a map from "a" to 1 gives
          // map[%!d(string=a):1].
          print_value(Value::string(key), verb, depth + 1);
          buf_ += ':';
          print_value(value, verb, depth + 1);
        }
        buf_ += f_.sharp_v ? '}' : ']';
        return;
      }
      case Kind::kObject: {
        if (f_.sharp_v) buf_ += go_type_name(v);
        buf_ += '{';
        bool first = true;
        for (const auto& [name, value] : v.as_map()) {
          if (buf_.failed()) return;
          if (!first) buf_ += f_.sharp_v ? ", " : " ";
          first = false;
          // Field names appear only for %+v and %#v; a plain %v lists the values alone.
          if (f_.plus_v || f_.sharp_v) {
            buf_ += name;
            buf_ += ':';
          }
          print_value(value, verb, depth + 1);
        }
        buf_ += '}';
        return;
      }
      case Kind::kArray: {
        const Array& items = v.as_array();
        if (f_.sharp_v) {
          buf_ += go_type_name(v);
          buf_ += '{';
        } else {
          buf_ += '[';
        }
        for (size_t i = 0; i < items.size() && !buf_.failed(); ++i) {
          if (i > 0) buf_ += f_.sharp_v ? ", " : " ";
          print_value(items[i], verb, depth + 1);
        }
        buf_ += f_.sharp_v ? '}' : ']';
        return;
      }
      case Kind::kFunction:
        fmt_pointer(v, verb);
        return;
    }
  }

  Flags f_;
  // Not owned; the builder must outlive the printer.
  TextBuilder& buf_;
};

// fmt's parsenum: digits at s[start:end); an absurdly long number consumes the rest.
struct ParsedNum {
  int num = 0;
  bool is_num = false;
  size_t next = 0;
};
// Reads decimal digits from `start` and leaves `next` on the first character that is not one. With
// no digits, is_num is false and next equals start, which callers take as "no number given".
ParsedNum parse_num(std::string_view s, size_t start, size_t end) {
  ParsedNum r;
  if (start >= end) {
    r.next = end;
    return r;
  }
  for (r.next = start; r.next < end && s[r.next] >= '0' && s[r.next] <= '9'; ++r.next) {
    // Tested before each multiplication, so num never exceeds 10,000,009 and cannot overflow an
    // int. Since next becomes `end`, %12345678d loses its verb and prints %!(NOVERB).
    if (r.num > kTooLarge || r.num < -kTooLarge) return ParsedNum{0, false, end};
    r.num = r.num * 10 + (s[r.next] - '0');
    r.is_num = true;
  }
  return r;
}

struct IntFromArg {
  int num = 0;
  bool is_int = false;
};
// Reads a * width or precision. Only integers within a million either way count; a double, a
// string or a larger number gives 0 with is_int false, which do_printf reports as BADWIDTH or
// BADPREC.
IntFromArg int_from_arg(const Value& v) {
  IntFromArg r;
  if (v.is_number()) {
    if (v.number_kind() == NumberKind::kSigned) {
      r.num = static_cast<int>(v.as_signed());
      // The range is checked on the full 64-bit value, since the narrowed copy could look like a
      // small valid number.
      r.is_int = v.as_signed() >= INT32_MIN && v.as_signed() <= INT32_MAX;
    } else if (v.number_kind() == NumberKind::kUnsigned) {
      r.num = static_cast<int>(v.as_unsigned());
      r.is_int = v.as_unsigned() <= INT32_MAX;
    }
  }
  if (r.num > kTooLarge || r.num < -kTooLarge || !r.is_int) return IntFromArg{};
  return r;
}

}  // namespace

// Each round of the main loop copies literal text up to a %, then reads flags, width, precision,
// an optional argument index and the verb, in that order. `arg_num` is the next argument to use; *
// and ordinary verbs each advance it, and [n] moves it.
void Printer::do_printf(std::string_view format, std::span<const Value> a) {
  const size_t end = format.size();
  size_t arg_num = 0;
  bool after_index = false;
  bool reordered = false;
  bool good_arg_num = true;

  // fmt's argNumber: an explicit [n] argument index at format[i].
  auto arg_number = [&](size_t i, bool* found) -> size_t {
    *found = false;
    if (i >= end || format[i] != '[') return i;
    // Remembered for the whole format: once indexes are used, leftover arguments may be intended,
    // so the EXTRA report at the end is skipped.
    reordered = true;
    // parseArgNumber
    const std::string_view rest = format.substr(i);
    // Without a closing bracket only the '[' is skipped, so "%[d" goes on to read d as its verb
    // and prints %!d(BADINDEX).
    size_t width = 1;
    bool ok = false;
    int index = 0;
    if (rest.size() >= 3) {
      for (size_t j = 1; j < rest.size(); ++j) {
        if (rest[j] == ']') {
          const ParsedNum n = parse_num(rest, 1, j);
          // The digits must fill the brackets completely; "[1x]" and "[]" are rejected but still
          // skipped up to the bracket.
          if (!n.is_num || n.next != j) {
            width = j + 1;
          } else {
            // Indexes in the format count from 1, so [0] becomes -1 and fails the range test
            // below.
            index = n.num - 1;
            width = j + 1;
            ok = true;
          }
          break;
        }
      }
    }
    if (ok && index >= 0 && static_cast<size_t>(index) < a.size()) {
      arg_num = static_cast<size_t>(index);
      *found = true;
      return i + width;
    }
    // The problem is only noted, so that the rest of the directive is still consumed and the
    // BADINDEX note can name its verb.
    good_arg_num = false;
    *found = ok;
    return i + width;
  };

  size_t i = 0;
  while (i < end && !buf_.failed()) {
    good_arg_num = true;
    const size_t last = i;
    while (i < end && format[i] != '%') ++i;
    if (i > last) buf_.append(format.substr(last, i - last));
    if (i >= end) break;
    ++i;  // skip %
    // Flags left from the previous directive must not leak into this one.
    f_ = Flags{};
    bool simple_done = false;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        // Shortcut for the common case of a lowercase verb right after the flags, with no width,
        // precision or index. When no argument is left it is not taken, and the general path below
        // reports MISSING.
        if (c >= 'a' && c <= 'z' && arg_num < a.size()) {
          if (c == 'v') {
            f_.sharp_v = f_.sharp;
            f_.sharp = false;
            f_.plus_v = f_.plus;
            f_.plus = false;
          }
          print_arg(a[arg_num], static_cast<char32_t>(c));
          ++arg_num;
          ++i;
          simple_done = true;
        }
        break;
      }
    }
    if (simple_done) continue;

    i = arg_number(i, &after_index);

    if (i < end && format[i] == '*') {
      ++i;
      if (arg_num < a.size()) {
        const IntFromArg w = int_from_arg(a[arg_num]);
        f_.wid = w.num;
        f_.wid_present = w.is_int;
        ++arg_num;
      } else {
        f_.wid_present = false;
      }
      if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
      // A negative width from an argument means left alignment, as if the - flag had been written:
      // -5 becomes width 5 with minus set.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      // The index, if there was one, was used up by the *, so the verb may have its own:
      // "%[2]*[1]d" with 7 and 5 prints 7 in a field of width 5.
      after_index = false;
    } else {
      const ParsedNum w = parse_num(format, i, end);
      f_.wid = w.num;
      f_.wid_present = w.is_num;
      i = w.next;
      // An index must stand directly before a * or the verb, so "%[3]2d" is a bad index.
      if (after_index && f_.wid_present) good_arg_num = false;
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num = false;
      i = arg_number(i, &after_index);
      if (i < end && format[i] == '*') {
        ++i;
        if (arg_num < a.size()) {
          const IntFromArg p = int_from_arg(a[arg_num]);
          f_.prec = p.num;
          f_.prec_present = p.is_int;
          ++arg_num;
        } else {
          f_.prec_present = false;
        }
        // A negative precision from an argument counts as invalid, unlike a negative width, and
        // leads to the BADPREC note.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        const ParsedNum p = parse_num(format, i, end);
        f_.prec = p.num;
        f_.prec_present = p.is_num;
        i = p.next;
        // A dot without digits means precision 0, not an absent precision.
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    // Skipped when an index was just read and not yet used by a *, as that one already belongs to
    // the verb.
    if (!after_index) i = arg_number(i, &after_index);

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    const auto decoded = unicode::decode_rune(format.substr(i));
    const char32_t verb = decoded.rune;
    i += decoded.width;

    // Tested before the argument checks because %% uses no argument, even if a width or flags came
    // before the second percent sign.
    if (verb == '%') {
      buf_ += '%';
    } else if (!good_arg_num) {
      buf_ += "%!";
      buf_.append_rune(verb);
      buf_ += "(BADINDEX)";
    } else if (arg_num >= a.size()) {
      buf_ += "%!";
      buf_.append_rune(verb);
      buf_ += "(MISSING)";
    } else {
      // Same handover of flags as in the shortcut above, for a %v that has a width, precision or
      // index.
      if (verb == 'v') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      print_arg(a[arg_num], verb);
      ++arg_num;
    }
  }

  // Unused arguments are listed with their types: "%d" with 1 and 2 prints 1%!(EXTRA int=2). The
  // flags are cleared first so that the last directive's width does not shape the list.
  if (!reordered && arg_num < a.size()) {
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (size_t k = arg_num; k < a.size() && !buf_.failed(); ++k) {
      if (k > arg_num) buf_ += ", ";
      if (is_nil_like(a[k])) {
        buf_ += "<nil>";
      } else {
        buf_ += go_type_name(a[k]);
        buf_ += '=';
        print_arg(a[k], 'v');
      }
    }
    buf_ += ')';
  }
}

// These names are visible in output, through %T, %#v and the "%!" notes.
std::string go_type_name(const Value& v) {
  switch (v.kind()) {
    case Kind::kNoValue:
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kString:
      return "string";
    case Kind::kObject:
      return "object";
    case Kind::kMap:
      return "map[string]interface {}";
    case Kind::kArray:
      return "[]interface {}";
    case Kind::kFunction:
      return "func";
    case Kind::kNumber:
      switch (v.number_kind()) {
        case NumberKind::kSigned:
          return "int";
        case NumberKind::kUnsigned:
          return "uint64";
        case NumberKind::kDouble:
          return "float64";
      }
  }
  return "<nil>";
}

void sprint(TextBuilder& out, std::span<const Value> args) { Printer(out).do_print(args); }

void sprintln(TextBuilder& out, std::span<const Value> args) { Printer(out).do_println(args); }

void sprintf(TextBuilder& out, std::string_view format, std::span<const Value> args) {
  Printer(out).do_printf(format, args);
}

void format_value(TextBuilder& out, const Value& v) {
  // A lone string prints as itself under plain %v, so it is appended directly, without a Printer.
  if (v.is_string()) {
    out += v.as_string();
  } else {
    // Views the single value as a span of one, which avoids building an argument list.
    sprint(out, std::span<const Value>(&v, 1));
  }
}

namespace {

// What `print` writes into a builder under a budget that neither stops nor counts memory.
template <class Print>
std::string unbudgeted(Print print) {
  // Declared before the builder made from it, so that it is destroyed after it.
  Budget unlimited;
  TextBuilder out(unlimited);
  print(out);
  Charge none;
  return out.take(&none);
}

}  // namespace

std::string sprint(std::span<const Value> args) {
  // Passing a TextBuilder selects the overload that prints into a builder, so this does not call
  // itself.
  return unbudgeted([&](TextBuilder& out) { sprint(out, args); });
}

std::string sprintf(std::string_view format, std::span<const Value> args) {
  return unbudgeted([&](TextBuilder& out) { sprintf(out, format, args); });
}

std::string format_value(const Value& v) {
  if (v.is_string()) return v.as_string();
  return sprint(std::span<const Value>(&v, 1));
}

}  // namespace varnok::gotemplate::fmt
