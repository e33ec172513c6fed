// Sprig's text functions, reproducing Go's strings package and the goutils functions Sprig
// builds on, including their byte-wise quirks (initials and nospace read bytes, not runes).
#include <string.h>

#include <algorithm>
#include <optional>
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
absl::StatusOr<Value> map_runes(Budget& budget, std::string_view s, char32_t (*mapping)(char32_t)) {
  TextBuilder out(budget);
  out.reserve(s.size());
  for (size_t i = 0; i < s.size() && !out.failed();) {
    const auto d = unicode::decode_rune(s.substr(i));
    out.append_rune(mapping(d.rune));
    i += d.width;
  }
  return built(out);
}

// Lets upper and lower use a plain byte loop when no rune is longer than one byte. An empty string
// counts as ASCII.
bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// ASCII text with the letters from `first` to `last` moved by `shift`, copied a chunk at a
// time.
absl::StatusOr<Value> map_ascii(Budget& budget, std::string_view s, char first, char last,
                                int shift) {
  constexpr size_t kChunk = size_t{64} << 10;
  TextBuilder out(budget);
  out.reserve(s.size());
  for (size_t at = 0; at < s.size() && !out.failed(); at += kChunk) {
    const size_t start = out.size();
    out.append(s.substr(at, kChunk));
    std::string& text = out.text();
    for (size_t i = start; i < text.size(); ++i) {
      if (text[i] >= first && text[i] <= last) text[i] = static_cast<char>(text[i] + shift);
    }
  }
  return built(out);
}

// Where `needle` (not empty) next occurs in `haystack` from `from`, or npos; npos too once the
// budget has failed. memmem is linear in the worst case, where string_view::find is not (a
// long separator of one repeated character against a text of it), and the search goes a
// window at a time so that the stop check comes in between.
size_t find_text(Budget& budget, std::string_view haystack, std::string_view needle, size_t from) {
  constexpr size_t kWindow = size_t{256} << 10;
  const size_t window = std::max(kWindow, needle.size());
  while (from <= haystack.size() && haystack.size() - from >= needle.size()) {
    const size_t starts = std::min(window, haystack.size() - from - needle.size() + 1);
    const void* found =
        memmem(haystack.data() + from, starts + needle.size() - 1, needle.data(), needle.size());
    if (found != nullptr) {
      const auto at = static_cast<size_t>(static_cast<const char*>(found) - haystack.data());
      if (budget.step(1 + (at - from) / TextBuilder::kBytesPerStep)) break;
      return at;
    }
    from += starts;
    if (budget.step((starts + needle.size()) / TextBuilder::kBytesPerStep)) break;
  }
  return std::string_view::npos;
}

// Counts the steps of a scan that builds little or nothing, a chunk of input at a time; true
// once the budget has failed.
bool scanned(Budget& budget, size_t at) {
  constexpr size_t kChunk = size_t{64} << 10;
  if (at % kChunk != 0 || at == 0) return budget.failed();
  budget.step(kChunk / TextBuilder::kBytesPerStep);
  return budget.failed();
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

// strings.Replace(s, old, new, -1), appended to `out`.
void replace_all(TextBuilder& out, Budget& budget, std::string_view s, std::string_view old,
                 std::string_view replacement) {
  if (old == replacement) {
    out.append(s);
    return;
  }
  if (old.empty()) {
    // Matches at the start and after every rune.
    out += replacement;
    for (size_t i = 0; i < s.size() && !out.failed();) {
      const size_t w = unicode::decode_rune(s.substr(i)).width;
      out.append(s.substr(i, w));
      out += replacement;
      i += w;
    }
    return;
  }
  size_t start = 0;
  for (size_t j; (j = find_text(budget, s, old, start)) != std::string_view::npos;
       start = j + old.size()) {
    out.append(s.substr(start, j - start));
    out += replacement;
  }
  out.append(s.substr(start));
}

uint64_t replaced_size(Budget& budget, std::string_view s, std::string_view old,
                       std::string_view replacement) {
  if (old == replacement) return s.size();
  uint64_t matches = 0;
  if (old.empty()) {
    matches = unicode::rune_count(s) + 1;
  } else {
    for (size_t j = find_text(budget, s, old, 0); j != std::string_view::npos;
         j = find_text(budget, s, old, j + old.size())) {
      ++matches;
    }
  }
  return s.size() - matches * old.size() + matches * replacement.size();
}

// strings.Trim with a cutset of runes.
std::string_view trim_runes(Budget& budget, std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  std::set<char32_t> cut;
  for (size_t i = 0, n = 1; i < cutset.size() && !scanned(budget, n); ++n) {
    const auto d = unicode::decode_rune(cutset.substr(i));
    cut.insert(d.rune);
    i += d.width;
  }
  for (size_t n = 1; !s.empty() && !scanned(budget, n); ++n) {
    const auto d = unicode::decode_rune(s);
    if (!cut.contains(d.rune)) break;
    s.remove_prefix(d.width);
  }
  for (size_t n = 1; !s.empty() && !scanned(budget, n); ++n) {
    const auto d = unicode::decode_last_rune(s);
    if (!cut.contains(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

std::string_view trim_space(Budget& budget, std::string_view s) {
  for (size_t n = 1; !s.empty() && !scanned(budget, n); ++n) {
    const auto d = unicode::decode_rune(s);
    if (!unicode::is_space(d.rune)) break;
    s.remove_prefix(d.width);
  }
  for (size_t n = 1; !s.empty() && !scanned(budget, n); ++n) {
    const auto d = unicode::decode_last_rune(s);
    if (!unicode::is_space(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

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

// `prefix`, then the text indented.
absl::StatusOr<Value> indent_text(Budget& budget, std::string_view prefix, int64_t spaces,
                                  const std::string& v) {
  if (spaces < 0) return absl::InvalidArgumentError("strings: negative Repeat count");
  if (auto s = check_result_size("indent", static_cast<uint64_t>(spaces)); !s.ok()) return s;
  const std::string pad(static_cast<size_t>(spaces), ' ');
  const std::string newline_pad = "\n" + pad;
  const uint64_t size = pad.size() + replaced_size(budget, v, "\n", newline_pad);
  if (budget.failed()) return gave_up();
  if (auto s = check_result_size("indent", size); !s.ok()) return s;
  TextBuilder out(budget);
  out.reserve(prefix.size() + size);
  out += prefix;
  out += pad;
  replace_all(out, budget, v, "\n", newline_pad);
  return built(out);
}

}  // namespace

absl::Status gave_up() { return absl::CancelledError("the execution's budget failed"); }

absl::StatusOr<Value> built(TextBuilder& out) {
  if (out.failed()) return gave_up();
  Charge charge;
  std::string text = out.take(&charge);
  // A short text is held without its charge, as the engine holds short results: a charged
  // value costs an allocation of its own.
  if (text.size() < Value::kSharedStringBytes) return Value::string(std::move(text));
  return Value::string(std::move(text), std::move(charge));
}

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

absl::StatusOr<Value> upper(Budget& budget, Args args) {
  const std::string& s = str(args, 0);
  if (is_ascii(s)) return map_ascii(budget, s, 'a', 'z', 'A' - 'a');
  return map_runes(budget, s, unicode::to_upper);
}

absl::StatusOr<Value> lower(Budget& budget, Args args) {
  const std::string& s = str(args, 0);
  if (is_ascii(s)) return map_ascii(budget, s, 'A', 'Z', 'a' - 'A');
  return map_runes(budget, s, unicode::to_lower);
}

absl::StatusOr<Value> initials(Budget& budget, Args args) {
  // goutils reads bytes and writes each first byte back as the rune of that value.
  const std::string& s = str(args, 0);
  TextBuilder out(budget);
  bool last_was_gap = true;
  for (size_t i = 0; i < s.size() && !scanned(budget, i); ++i) {
    const auto ch = static_cast<char32_t>(static_cast<unsigned char>(s[i]));
    if (unicode::is_space(ch)) {
      last_was_gap = true;
    } else if (last_was_gap) {
      out.append_rune(ch);
      last_was_gap = false;
    }
  }
  return built(out);
}

absl::StatusOr<Value> untitle(Budget& budget, Args args) {
  const std::string& s = str(args, 0);
  if (s.empty()) return Value::string("");
  TextBuilder out(budget);
  out.reserve(s.size());
  bool lower_next = true;
  for (size_t i = 0; i < s.size() && !out.failed();) {
    const auto d = unicode::decode_rune(std::string_view(s).substr(i));
    char32_t r = d.rune;
    if (unicode::is_space(r)) {
      lower_next = true;
    } else if (lower_next) {
      r = unicode::to_lower(r);
      lower_next = false;
    }
    out.append_rune(r);
    i += d.width;
  }
  return built(out);
}

absl::StatusOr<Value> replace(Budget& budget, Args args) {
  const std::string& old = str(args, 0);
  const std::string& replacement = str(args, 1);
  const std::string& src = str(args, 2);
  const uint64_t size = replaced_size(budget, src, old, replacement);
  if (budget.failed()) return gave_up();
  if (auto s = check_result_size("replace", size); !s.ok()) return s;
  TextBuilder out(budget);
  out.reserve(size);
  replace_all(out, budget, src, old, replacement);
  return built(out);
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

absl::StatusOr<Value> join(Budget& budget, Args args) {
  const std::string& sep = str(args, 0);
  const Value& v = args[1];
  TextBuilder out(budget);
  bool first = true;
  auto add = [&](const Value& item) {
    if (item.is_nil() || item.is_no_value()) return;
    if (!first) out += sep;
    first = false;
    // strval: a string as it is, anything else as %v.
    fmt::format_value(out, item);
    budget.step();
  };
  if (v.is_array()) {
    for (const Value& item : v.as_array()) {
      if (out.failed()) break;
      add(item);
    }
  } else {
    add(v);
  }
  return built(out);
}

absl::StatusOr<Value> split(Budget& budget, Args args) {
  const std::string_view sep = str(args, 0);
  const std::string_view orig = str(args, 1);
  Charge charge = budget.empty_charge();
  Map result;
  size_t index = 0;
  // Each part is charged before it is made: its entry, and its bytes unless they fit in the
  // string itself.
  auto add = [&](std::string_view part) {
    constexpr size_t kInlineBytes = 15;
    // An entry costs about as much as copying a few hundred bytes.
    if (budget.step(4 + part.size() / TextBuilder::kBytesPerStep) ||
        !budget.grow(charge, kEntryBytes + (part.size() > kInlineBytes ? part.size() : 0))) {
      return false;
    }
    result.emplace(text::concat("_", index++), Value::string(std::string(part)));
    return true;
  };
  if (sep.empty()) {
    for (size_t i = 0; i < orig.size();) {
      const size_t w = unicode::decode_rune(orig.substr(i)).width;
      if (!add(orig.substr(i, w))) return gave_up();
      i += w;
    }
  } else {
    size_t start = 0;
    for (size_t j; (j = find_text(budget, orig, sep, start)) != std::string_view::npos;
         start = j + sep.size()) {
      if (!add(orig.substr(start, j - start))) return gave_up();
    }
    if (budget.failed() || !add(orig.substr(start))) return gave_up();
  }
  return Value::map(std::move(result), std::move(charge));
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

absl::StatusOr<Value> trim(Budget& budget, Args args) {
  const std::string_view trimmed = trim_space(budget, str(args, 0));
  if (budget.failed()) return gave_up();
  return Value::string(std::string(trimmed));
}

absl::StatusOr<Value> trim_all(Budget& budget, Args args) {
  const std::string_view trimmed = trim_runes(budget, str(args, 1), str(args, 0));
  if (budget.failed()) return gave_up();
  return Value::string(std::string(trimmed));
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

absl::StatusOr<Value> contains(Budget& budget, Args args) {
  if (str(args, 0).empty()) return Value::boolean(true);
  const bool found = find_text(budget, str(args, 1), str(args, 0), 0) != std::string::npos;
  if (budget.failed()) return gave_up();
  return Value::boolean(found);
}

absl::StatusOr<Value> has_suffix(Args args) {
  return Value::boolean(str(args, 1).ends_with(str(args, 0)));
}

absl::StatusOr<Value> has_prefix(Args args) {
  return Value::boolean(str(args, 1).starts_with(str(args, 0)));
}

absl::StatusOr<Value> nospace(Budget& budget, Args args) {
  // goutils.DeleteWhiteSpace tests bytes as runes and, when it removed anything, writes every
  // kept byte back as the rune of that value (so bytes of multi-byte runes get re-encoded).
  const std::string& s = str(args, 0);
  size_t kept = 0;
  for (size_t i = 0; i < s.size() && !scanned(budget, i); ++i) {
    if (!unicode::is_space(static_cast<unsigned char>(s[i]))) ++kept;
  }
  if (budget.failed()) return gave_up();
  if (kept == s.size()) return args[0];
  TextBuilder out(budget);
  for (size_t i = 0; i < s.size() && !out.failed(); ++i) {
    const auto ch = static_cast<char32_t>(static_cast<unsigned char>(s[i]));
    if (!unicode::is_space(ch)) out.append_rune(ch);
  }
  return built(out);
}

absl::StatusOr<Value> repeat(Budget& budget, Args args) {
  const int64_t count = integer(args, 0);
  const std::string& s = str(args, 1);
  if (count < 0) return absl::InvalidArgumentError("strings: negative Repeat count");
  if (s.empty() || count == 0) return Value::string("");
  if (auto st = check_result_size("repeat", static_cast<uint64_t>(count) > kMaxOutputBytes
                                                ? static_cast<uint64_t>(count)
                                                : static_cast<uint64_t>(count) * s.size());
      !st.ok()) {
    return st;
  }
  const size_t total = static_cast<size_t>(count) * s.size();
  TextBuilder out(budget);
  out.reserve(total);
  out += s;
  // Doubling what is there, a bounded piece at a time (a whole number of copies, so the text
  // stays a repetition); the room was reserved, so the text never moves under the copy.
  constexpr size_t kPiece = size_t{1} << 20;
  const size_t piece = std::max(s.size(), kPiece / s.size() * s.size());
  while (out.size() < total && !out.failed()) {
    const size_t n = std::min({out.size(), total - out.size(), piece});
    out.append(std::string_view(out.text()).substr(0, n));
  }
  return built(out);
}

absl::StatusOr<Value> indent(Budget& budget, Args args) {
  return indent_text(budget, "", integer(args, 0), str(args, 1));
}

absl::StatusOr<Value> nindent(Budget& budget, Args args) {
  return indent_text(budget, "\n", integer(args, 0), str(args, 1));
}

}  // namespace varnok::gotemplate::sprig
