// Sprig's base64 and base32 functions: Go's standard encodings with padding. A decoding
// failure is not an error in Sprig: the function returns the decoder's error text instead.
#include <optional>
#include <string>

#include "sprig_internal.h"
#include "varnok/text/concat.h"

namespace varnok::gotemplate::sprig {
namespace {

// A symbol's position is its value: 'A' is 0 and '/' is 63. Encoding indexes the array and
// decoding searches it, so the order must not change.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Gives the symbol's value, or -1. The loop ends before comparing the terminator, so a NUL byte in
// the input counts as invalid, not as a symbol.
int alphabet_index(const char* alphabet, char c) {
  for (int i = 0; alphabet[i] != '\0'; ++i) {
    if (alphabet[i] == c) return i;
  }
  return -1;
}

std::string corrupt(std::string_view encoding, size_t offset) {
  return text::concat("illegal ", encoding, " data at input byte ", offset);
}

bool is_newline(char c) { return c == '\n' || c == '\r'; }

// Go's base64.StdEncoding.DecodeString into `out`: newlines are skipped anywhere; the error
// offset is the one Go's decoder reports. Gives the error text, or nothing.
std::optional<std::string> base64_decode(std::string_view src, TextBuilder& out) {
  size_t si = 0;
  while (si < src.size() && !out.failed()) {
    int dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool trailing_garbage = false;
    size_t garbage_at = 0;
    // Each outer pass collects one group of up to four symbols; j counts the symbols, while si
    // also moves over newlines.
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Running out between groups is the normal end. Inside a group the error points back by
        // the symbols read: "QUJDRA" stops at si = 6 with j = 2 and reports byte 4.
        if (j == 0) return std::nullopt;
        return corrupt("base64", si - j);
      }
      const char in = src[si++];
      const int v = alphabet_index(kBase64Alphabet, in);
      if (v >= 0) {
        dbuf[j] = v;
        continue;
      }
      if (is_newline(in)) {
        // Cancels the loop's increment, so a newline does not use up a place in the group.
        --j;
        continue;
      }
      if (in != '=') return corrupt("base64", si - 1);
      // Padding: the end of the data.
      if (j == 0 || j == 1) return corrupt("base64", si - 1);
      // Two symbols need two padding characters, possibly with newlines between them. "QQ="
      // reports byte 3, the end of the input, and "QQ=A" reports byte 2.
      if (j == 2) {
        while (si < src.size() && is_newline(src[si])) ++si;
        if (si == src.size()) return corrupt("base64", src.size());
        if (src[si] != '=') return corrupt("base64", si - 1);
        ++si;
      }
      while (si < src.size() && is_newline(src[si])) ++si;
      // Only remembered here, so that the last group is still appended before the error is
      // returned: "QQ==QQ==" reports byte 4.
      if (si < src.size()) {
        trailing_garbage = true;
        garbage_at = si;
      }
      dlen = j;
      break;
    }
    const unsigned val = (static_cast<unsigned>(dbuf[0]) << 18) |
                         (static_cast<unsigned>(dbuf[1]) << 12) |
                         (static_cast<unsigned>(dbuf[2]) << 6) | static_cast<unsigned>(dbuf[3]);
    const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8),
                           static_cast<char>(val)};
    // Two, three or four symbols give one, two or three bytes: "QUI=" has dlen 3 and yields "AB".
    // Leftover low bits of the last symbol are dropped unchecked, so "QR==" decodes to "A" just as
    // "QQ==" does.
    out.append(std::string_view(bytes, static_cast<size_t>(dlen - 1)));
    if (trailing_garbage) return corrupt("base64", garbage_at);
  }
  return std::nullopt;
}

// Go's base32.StdEncoding.DecodeString into `out`: newlines are removed first; after the
// padding the decoder stops reading. Gives the error text, or nothing.
std::optional<std::string> base32_decode(Budget& budget, std::string_view input, TextBuilder& out) {
  TextBuilder without_newlines(budget);
  for (char c : input) {
    if (without_newlines.failed()) return std::nullopt;
    if (!is_newline(c)) without_newlines.push_back(c);
  }
  // A view into without_newlines, which must outlive it. Error offsets below therefore count bytes
  // of the stripped text, not of the caller's input.
  const std::string_view src = without_newlines.text();
  const size_t olen = src.size();
  size_t pos = 0;
  bool end = false;
  while (pos < olen && !end && !out.failed()) {
    int dbuf[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int dlen = 8;
    for (int j = 0; j < 8;) {
      // The loop condition rules out j == 0 here, so the input ended inside a group, and the
      // offset is that group's start: "MFRGG" reports byte 0.
      if (pos == olen) return corrupt("base32", olen - static_cast<size_t>(j));
      const char in = src[pos++];
      const size_t remaining = olen - pos;
      // '=' counts as padding only after two symbols and with fewer than eight bytes left;
      // anywhere else it falls through to the alphabet lookup and is rejected as an invalid
      // symbol.
      if (in == '=' && j >= 2 && remaining < 8) {
        // Symbols, this '=' and the rest must fill eight places. "ME=====" has j = 2 and remaining
        // = 4, one short, so it reports the end, byte 7.
        if (remaining + static_cast<size_t>(j) < 7) return corrupt("base32", olen);
        for (int k = 0; k < 7 - j; ++k) {
          if (remaining > static_cast<size_t>(k) && src[pos + k] != '=') {
            return corrupt("base32", pos + k - 1);
          }
        }
        dlen = j;
        end = true;
        // Whole bytes never end a group after 3 or 6 symbols: 15 bits hold one byte, for which two
        // symbols suffice, and 30 bits hold three, for which five do.
        if (dlen == 1 || dlen == 3 || dlen == 6) return corrupt("base32", pos - 1);
        break;
      }
      const int v = alphabet_index(kBase32Alphabet, in);
      if (v < 0) return corrupt("base32", pos - 1);
      dbuf[j++] = v;
    }
    uint64_t bits = 0;
    for (int v : dbuf) bits = (bits << 5) | static_cast<uint64_t>(v);
    const int nbytes = dlen == 8 ? 5 : dlen == 7 ? 4 : dlen == 5 ? 3 : dlen == 4 ? 2 : 1;
    // The eight places make 40 bits, so the first byte sits at shift 32. "MFRA====" has dlen 4 and
    // takes the bytes at shifts 32 and 24, "ab".
    for (int b = 0; b < nbytes; ++b) out.push_back(static_cast<char>(bits >> (32 - 8 * b)));
  }
  return std::nullopt;
}

absl::StatusOr<Value> decoded(std::optional<std::string> error, TextBuilder& out) {
  // Tested first because the decoders also leave their loops without an error text when the budget
  // fails, and the partial output must not pass for a result.
  if (out.failed()) return gave_up();
  if (error) return Value::string(*std::move(error));
  return built(out);
}

}  // namespace

absl::StatusOr<Value> base64encode(Budget& budget, Args args) {
  const std::string& s = str(args, 0);
  TextBuilder out(budget);
  // Rounds up to whole groups: 4 bytes reserve 8 characters.
  out.reserve((s.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= s.size() && !out.failed(); i += 3) {
    // The unsigned char casts keep bytes from 0x80 up from being sign-extended over their
    // neighbours' bits.
    const unsigned v = (static_cast<unsigned char>(s[i]) << 16) |
                       (static_cast<unsigned char>(s[i + 1]) << 8) |
                       static_cast<unsigned char>(s[i + 2]);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  // Normally 0 to 2. It can be larger when the loop stopped on a failed budget; built() then
  // discards the text.
  const size_t rest = s.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    // One leftover byte gives two symbols and "==", two give three and "=": "A" becomes "QQ==".
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return built(out);
}

absl::StatusOr<Value> base64decode(Budget& budget, Args args) {
  TextBuilder out(budget);
  std::optional<std::string> error = base64_decode(str(args, 0), out);
  return decoded(std::move(error), out);
}

absl::StatusOr<Value> base32encode(Budget& budget, Args args) {
  const std::string& s = str(args, 0);
  TextBuilder out(budget);
  out.reserve((s.size() + 4) / 5 * 8);
  for (size_t i = 0; i < s.size() && !out.failed(); i += 5) {
    const size_t n = std::min<size_t>(5, s.size() - i);
    uint64_t bits = 0;
    for (size_t b = 0; b < 5; ++b) {
      // Missing bytes are shifted in as zeros, so a short block still fills 40 bits and the symbol
      // shifts below stay the same: "ab" gives "MFRA" and four '='.
      bits = (bits << 8) | (b < n ? static_cast<unsigned char>(s[i + b]) : 0);
    }
    // 1..5 input bytes give 2, 4, 5, 7 or 8 symbols; the rest of the block is padding.
    static constexpr int kSymbols[] = {0, 2, 4, 5, 7, 8};
    for (int k = 0; k < 8; ++k) {
      out += k < kSymbols[n] ? kBase32Alphabet[(bits >> (35 - 5 * k)) & 31] : '=';
    }
  }
  return built(out);
}

absl::StatusOr<Value> base32decode(Budget& budget, Args args) {
  TextBuilder out(budget);
  // The budget is passed besides the builder because the newline-free copy is built, and counted,
  // in a builder of its own.
  std::optional<std::string> error = base32_decode(budget, str(args, 0), out);
  return decoded(std::move(error), out);
}

}  // namespace varnok::gotemplate::sprig
