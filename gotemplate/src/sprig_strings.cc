// Sprig's text functions, reproducing Go's strings package and the goutils functions Sprig
// builds on, including their byte-wise quirks (initials and nospace read bytes, not runes).
#include <set>
#include <vector>

#include "absl/status/status.h"
#include "builtins.h"
#include "fmt.h"
#include "sprig_internal.h"
#include "unicode.h"
#include "varnok/gotemplate/engine.h"
#include "varnok/text/concat.h"

namespace varnok::gotemplate::sprig {
namespace {

// strings.Map over runes: invalid bytes become U+FFFD, as in Go.
std::string map_runes(std::string_view s, char32_t (*mapping)(char32_t)) {
  // The reserved size is only a first guess: a mapped rune can need more bytes than its source,
  // and U+FFFD takes three for one invalid byte.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto d = unicode::decode_rune(s.substr(i));
    unicode::append_rune(out, mapping(d.rune));
    i += d.width;
  }
  return out;
}

// Lets upper and lower use a plain byte loop when no rune is longer than one byte. An empty string
// counts as ASCII.
bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Apache-commons style abbreviation with an offset, as goutils.AbbreviateFull; an empty
// result stands for the errors Sprig ignores.
std::string abbreviate_full(std::string_view str, int64_t offset, int64_t max_width) {
  // Lengths and offsets here are bytes, so a cut can fall inside a multi-byte rune. When text is
  // cut, the dots count towards `max_width`.
  if (str.empty()) return "";
  if (max_width < 4) return "";
  const auto len = static_cast<int64_t>(str.size());
  if (len <= max_width) return std::string(str);
  if (offset > len) offset = len;
  // An offset too near the end is moved left so that the tail fills the width. With 20 bytes,
  // offset 18 and width 10, it becomes 20 - 7 = 13.
  if (len - offset < max_width - 3) offset = len - (max_width - 3);
  // Near the start, leading dots would hide about as much as they take up, so the text is cut only
  // at the end.
  if (offset <= 4) return std::string(str.substr(0, max_width - 3)) + "...";
  // Dots on both sides plus one byte of text need seven.
  if (max_width < 7) return "";
  // Text is left over on both sides. The recursive call adds the closing dots and goes one level
  // deep: 20 bytes, offset 5 and width 10 give "...", 4 bytes and "...". The width passed on is at
  // least 4, thanks to the check above.
  if (offset + max_width - 3 < len) {
    return "..." + abbreviate_full(str.substr(offset), 0, max_width - 3);
  }
  return "..." + std::string(str.substr(len - (max_width - 3)));
}

// The caller must have limited `s.size() * count` beforehand, because the whole result is reserved
// at once.
std::string repeat_string(std::string_view s, uint64_t count) {
  std::string out;
  out.reserve(s.size() * count);
  for (uint64_t i = 0; i < count; ++i) out += s;
  return out;
}

// strings.Replace(s, old, new, -1).
std::string replace_all(std::string_view s, std::string_view old, std::string_view replacement) {
  // Nothing would change, so the scan is skipped. replaced_size has the same shortcut, and the two
  // must stay in step.
  if (old == replacement) return std::string(s);
  std::string out;
  if (old.empty()) {
    // Matches at the start and after every rune.
    out += replacement;
    // Replacing "" by "-" in "ab" gives "-a-b-". The source bytes are copied as they are, so
    // invalid ones survive here, unlike in map_runes.
    for (size_t i = 0; i < s.size();) {
      const size_t w = unicode::decode_rune(s.substr(i)).width;
      out.append(s.substr(i, w));
      out += replacement;
      i += w;
    }
    return out;
  }
  size_t start = 0;
  // The search resumes after the match, so matches do not overlap and inserted text is not
  // searched again: replacing "aa" by "b" in "aaa" gives "ba".
  for (size_t j; (j = s.find(old, start)) != std::string_view::npos; start = j + old.size()) {
    out.append(s.substr(start, j - start));
    out += replacement;
  }
  out.append(s.substr(start));
  return out;
}

// Computes the length replace_all will produce without building it, so callers can refuse an
// oversized result before allocating. A change to the matching rules there must be made here too.
uint64_t replaced_size(std::string_view s, std::string_view old, std::string_view replacement) {
  if (old == replacement) return s.size();
  uint64_t matches = 0;
  if (old.empty()) {
    // An empty `old` matches once before the text and once after each rune: three times in "ab".
    matches = unicode::rune_count(s) + 1;
  } else {
    for (size_t j = s.find(old); j != std::string_view::npos; j = s.find(old, j + old.size())) {
      ++matches;
    }
  }
  // Subtracting first cannot wrap, since matches do not overlap and so cover at most `s.size()`
  // bytes. For "a\nb" with "\n" replaced by "\n" and two spaces: 3 - 1 + 3 = 5.
  return s.size() - matches * old.size() + matches * replacement.size();
}

// strings.Trim with a cutset of runes.
std::string_view trim_runes(std::string_view s, std::string_view cutset) {
  // The result is a view into `s`, so the caller's string must outlive it; trim_all copies it at
  // once.
  if (s.empty() || cutset.empty()) return s;
  std::set<char32_t> cut;
  for (size_t i = 0; i < cutset.size();) {
    const auto d = unicode::decode_rune(cutset.substr(i));
    cut.insert(d.rune);
    i += d.width;
  }
  // Whole runes are compared, so a multi-byte character is removed entirely or not at all. The
  // first rune outside the set ends each loop, which leaves set members inside the text alone.
  while (!s.empty()) {
    const auto d = unicode::decode_rune(s);
    if (!cut.contains(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    const auto d = unicode::decode_last_rune(s);
    if (!cut.contains(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

// Works like trim_runes with a whitespace test in place of the set, and also returns a view into
// its argument.
std::string_view trim_space(std::string_view s) {
  while (!s.empty()) {
    const auto d = unicode::decode_rune(s);
    if (!unicode::is_space(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    const auto d = unicode::decode_last_rune(s);
    if (!unicode::is_space(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

// strval: a string as it is, anything else as %v.
std::string strval(const Value& v) { return v.is_string() ? v.as_string() : fmt::format_value(v); }

// Go's runtime messages for a string slice out of range, as text/template reports the panic:
// first the high bound is checked against the length, then the low bound against the high.
absl::Status high_bound_error(int64_t high, size_t len) {
  // A negative bound is reported without the length, which appears only when the bound is too
  // large.
  if (high < 0) {
    return absl::InvalidArgumentError(
        text::concat("runtime error: slice bounds out of range [:", high, "]"));
  }
  return absl::InvalidArgumentError(
      text::concat("runtime error: slice bounds out of range [:", high, "] with length ", len));
}

absl::Status low_bound_error(int64_t low, int64_t high) {
  return absl::InvalidArgumentError(
      text::concat("runtime error: slice bounds out of range [", low, ":", high, "]"));
}

absl::StatusOr<std::string> indent_text(int64_t spaces, const std::string& v) {
  // Must come before the casts below, which would turn a negative count into a huge one.
  if (spaces < 0) return absl::InvalidArgumentError("strings: negative Repeat count");
  // Checked twice: first the padding alone, before it is allocated, then the full result, in which
  // the padding repeats on each line.
  if (auto s = check_result_size("indent", static_cast<uint64_t>(spaces)); !s.ok()) return s;
  const std::string pad(static_cast<size_t>(spaces), ' ');
  const std::string newline_pad = "\n" + pad;
  if (auto s = check_result_size("indent", pad.size() + replaced_size(v, "\n", newline_pad));
      !s.ok()) {
    return s;
  }
  // Each line is padded, including empty ones and the one after a final newline. Two spaces turn
  // "a\nb" into "  a\n  b".
  return pad + replace_all(v, "\n", newline_pad);
}

}  // namespace

absl::Status check_result_size(std::string_view function, uint64_t bytes) {
  // The limit itself is still allowed.
  if (bytes <= kMaxOutputBytes) return absl::OkStatus();
  return absl::ResourceExhaustedError(text::concat(
      function, ": result of ", bytes, " bytes exceeds the limit of ", kMaxOutputBytes, " bytes"));
}

absl::StatusOr<Value> abbrev(Args args) {
  const int64_t width = integer(args, 0);
  const std::string& s = str(args, 1);
  // Widths with no room for text and dots return the input unchanged; abbreviate_full would give
  // "" for them.
  if (width < 4) return Value::string(s);
  return Value::string(abbreviate_full(s, 0, width));
}

absl::StatusOr<Value> abbrevboth(Args args) {
  const int64_t left = integer(args, 0);
  const int64_t right = integer(args, 1);
  const std::string& s = str(args, 2);
  // Catches both widths for which abbreviate_full gives "": below 4 in general, and below 7 when
  // an offset may put dots on both sides.
  if (right < 4 || (left > 0 && right < 7)) return Value::string(s);
  return Value::string(abbreviate_full(s, left, right));
}

absl::StatusOr<Value> upper(Args args) {
  const std::string& s = str(args, 0);
  // For ASCII text the byte loop gives the result without decoding or encoding runes.
  if (is_ascii(s)) {
    std::string out = s;
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return Value::string(std::move(out));
  }
  return Value::string(map_runes(s, unicode::to_upper));
}

absl::StatusOr<Value> lower(Args args) {
  const std::string& s = str(args, 0);
  if (is_ascii(s)) {
    std::string out = s;
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return Value::string(std::move(out));
  }
  return Value::string(map_runes(s, unicode::to_lower));
}

absl::StatusOr<Value> initials(Args args) {
  // goutils reads bytes and writes each first byte back as the rune of that value.
  const std::string& s = str(args, 0);
  std::string out;
  // Starts as true so that the first word counts even without a space before it. "First Try" gives
  // "FT"; the letters keep their case.
  bool last_was_gap = true;
  for (char c : s) {
    // Going through unsigned char keeps bytes from 0x80 up positive. "é" starts with byte 0xC3, so
    // its initial comes out as "Ã".
    const auto ch = static_cast<char32_t>(static_cast<unsigned char>(c));
    if (unicode::is_space(ch)) {
      last_was_gap = true;
    } else if (last_was_gap) {
      unicode::append_rune(out, ch);
      last_was_gap = false;
    }
  }
  return Value::string(std::move(out));
}

absl::StatusOr<Value> untitle(Args args) {
  const std::string& s = str(args, 0);
  if (s.empty()) return Value::string("");
  std::string out;
  out.reserve(s.size());
  // Only the first rune of each word is lowered: "FOO Bar" becomes "fOO bar". Whitespace stays as
  // it was.
  bool lower_next = true;
  for (size_t i = 0; i < s.size();) {
    const auto d = unicode::decode_rune(std::string_view(s).substr(i));
    char32_t r = d.rune;
    if (unicode::is_space(r)) {
      lower_next = true;
    } else if (lower_next) {
      r = unicode::to_lower(r);
      lower_next = false;
    }
    unicode::append_rune(out, r);
    i += d.width;
  }
  return Value::string(std::move(out));
}

absl::StatusOr<Value> replace(Args args) {
  const std::string& old = str(args, 0);
  const std::string& replacement = str(args, 1);
  const std::string& src = str(args, 2);
  // The check runs first because a short text can grow a lot, above all with an empty `old`, which
  // inserts the replacement around every rune.
  if (auto s = check_result_size("replace", replaced_size(src, old, replacement)); !s.ok()) {
    return s;
  }
  return Value::string(replace_all(src, old, replacement));
}

absl::StatusOr<Value> plural(Args args) {
  // Only exactly 1 selects the singular; 0 and negative counts take the second text.
  return Value::string(integer(args, 2) == 1 ? str(args, 0) : str(args, 1));
}

absl::StatusOr<Value> trunc(Args args) {
  const int64_t c = integer(args, 0);
  const std::string& s = str(args, 1);
  const auto len = static_cast<int64_t>(s.size());
  // A negative count keeps that many bytes from the end: -5 on "hello world" starts at 11 - 5 = 6
  // and gives "world". If the text is no longer than that, it is returned whole below.
  if (c < 0 && len + c > 0) return Value::string(s.substr(len + c));
  if (c >= 0 && len > c) return Value::string(s.substr(0, c));
  return Value::string(s);
}

absl::StatusOr<Value> join(Args args) {
  const std::string& sep = str(args, 0);
  const Value& v = args[1];
  std::vector<std::string> parts;
  if (v.is_array()) {
    // Nil items are dropped together with their separator, so "a", nil, "b" joined by "-" is
    // "a-b". Empty strings stay and do get one.
    for (const Value& item : v.as_array()) {
      if (!item.is_nil() && !item.is_no_value()) parts.push_back(strval(item));
    }
  } else if (!v.is_nil() && !v.is_no_value()) {
    // A single value becomes the only part, so no separator is written; a nil value leaves no
    // parts and gives "".
    parts.push_back(strval(v));
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return Value::string(std::move(out));
}

absl::StatusOr<Value> split(Args args) {
  const std::string_view sep = str(args, 0);
  const std::string_view orig = str(args, 1);
  std::vector<std::string_view> parts;
  // An empty separator splits into runes, so an empty text gives an empty map. With a real
  // separator it gives one entry, "_0", holding "".
  if (sep.empty()) {
    for (size_t i = 0; i < orig.size();) {
      const size_t w = unicode::decode_rune(orig.substr(i)).width;
      parts.push_back(orig.substr(i, w));
      i += w;
    }
  } else {
    size_t start = 0;
    for (size_t j; (j = orig.find(sep, start)) != std::string_view::npos; start = j + sep.size()) {
      parts.push_back(orig.substr(start, j - start));
    }
    // The rest after the last separator is always added, even when empty: "a," split at "," has
    // "a" as "_0" and "" as "_1".
    parts.push_back(orig.substr(start));
  }
  Map result;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The parts are views into the arguments, so each is copied before it is stored in the result.
    result.emplace(text::concat("_", i), Value::string(std::string(parts[i])));
  }
  return Value::map(std::move(result));
}

absl::StatusOr<Value> substring(Args args) {
  const int64_t start = integer(args, 0);
  const int64_t end = integer(args, 1);
  const std::string& s = str(args, 2);
  const auto len = static_cast<int64_t>(s.size());
  // Sprig slices the bytes without checks; out-of-range bounds panic in Go, and
  // text/template reports the panic's message.
  if (start < 0) {
    // A negative start means from the beginning, so only the end needs checking. For "hello", -1
    // and 9 give "[:9] with length 5".
    if (end < 0 || end > len) return high_bound_error(end, s.size());
    return Value::string(s.substr(0, end));
  }
  // An end that is negative or past the text means up to its end: 2 and -1 on "hello" give "llo".
  // A start equal to the length is allowed and gives "".
  if (end < 0 || end > len) {
    if (start > len) return low_bound_error(start, len);
    return Value::string(s.substr(start));
  }
  // Here both bounds are non-negative and the end is within the text, so their order is all that
  // is left to check.
  if (start > end) return low_bound_error(start, end);
  return Value::string(s.substr(start, end - start));
}

absl::StatusOr<Value> trim(Args args) {
  return Value::string(std::string(trim_space(str(args, 0))));
}

absl::StatusOr<Value> trim_all(Args args) {
  // The cutset is the first argument and the text the second: "$" and "$5.00$" give "5.00".
  return Value::string(std::string(trim_runes(str(args, 1), str(args, 0))));
}

absl::StatusOr<Value> trim_suffix(Args args) {
  std::string_view s = str(args, 1);
  // Removes one occurrence at most: the suffix "aa" turns "xaaaa" into "xaa".
  if (s.ends_with(str(args, 0))) s.remove_suffix(str(args, 0).size());
  return Value::string(std::string(s));
}

absl::StatusOr<Value> trim_prefix(Args args) {
  std::string_view s = str(args, 1);
  if (s.starts_with(str(args, 0))) s.remove_prefix(str(args, 0).size());
  return Value::string(std::string(s));
}

absl::StatusOr<Value> contains(Args args) {
  // The text searched for comes first and the text searched in second. An empty first argument is
  // found in every text.
  return Value::boolean(str(args, 1).find(str(args, 0)) != std::string::npos);
}

absl::StatusOr<Value> has_suffix(Args args) {
  return Value::boolean(str(args, 1).ends_with(str(args, 0)));
}

absl::StatusOr<Value> has_prefix(Args args) {
  return Value::boolean(str(args, 1).starts_with(str(args, 0)));
}

absl::StatusOr<Value> nospace(Args args) {
  // goutils.DeleteWhiteSpace tests bytes as runes and, when it removed anything, writes every
  // kept byte back as the rune of that value (so bytes of multi-byte runes get re-encoded).
  const std::string& s = str(args, 0);
  std::string out;
  // Counts input bytes, not the length of `out`, which grows when bytes from 0x80 up are
  // re-encoded as two.
  size_t kept = 0;
  for (char c : s) {
    const auto ch = static_cast<char32_t>(static_cast<unsigned char>(c));
    if (!unicode::is_space(ch)) {
      unicode::append_rune(out, ch);
      ++kept;
    }
  }
  // Returning `s` and not `out` matters here: "é" without spaces stays "é", while "é x" becomes
  // "Ã©x".
  if (kept == s.size()) return Value::string(s);
  return Value::string(std::move(out));
}

absl::StatusOr<Value> repeat(Args args) {
  const int64_t count = integer(args, 0);
  const std::string& s = str(args, 1);
  if (count < 0) return absl::InvalidArgumentError("strings: negative Repeat count");
  if (!s.empty()) {
    // A count above the limit is already too large for a non-empty text, so it is passed on alone.
    // That avoids a product that could overflow and look small.
    if (auto st = check_result_size("repeat", static_cast<uint64_t>(count) > kMaxOutputBytes
                                                  ? static_cast<uint64_t>(count)
                                                  : static_cast<uint64_t>(count) * s.size());
        !st.ok()) {
      return st;
    }
  }
  // For an empty text the count was not checked, so it is replaced by 0 to avoid a loop of up to
  // 2^63 - 1 useless rounds.
  return Value::string(repeat_string(s, s.empty() ? 0 : static_cast<uint64_t>(count)));
}

absl::StatusOr<Value> indent(Args args) {
  auto text = indent_text(integer(args, 0), str(args, 1));
  if (!text.ok()) return text.status();
  return Value::string(*std::move(text));
}

absl::StatusOr<Value> nindent(Args args) {
  auto text = indent_text(integer(args, 0), str(args, 1));
  if (!text.ok()) return text.status();
  // The newline is put in front after padding, so it gets no spaces before it: 2 and "a" give "\n
  // a".
  return Value::string("\n" + *std::move(text));
}

}  // namespace varnok::gotemplate::sprig
