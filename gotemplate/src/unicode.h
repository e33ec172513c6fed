// UTF-8 decoding and the Unicode character properties that Go's standard library uses
// (unicode.IsSpace, IsLetter, IsDigit, IsPrint, ToUpper, ToLower), so that text functions
// treat runes exactly as Go does, invalid bytes included.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnok::gotemplate::unicode {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;
  size_t width;  // bytes consumed; 1 for an invalid byte, which decodes as kRuneError
};

// Decodes the rune at the start of `s` (which must not be empty) as Go's
// utf8.DecodeRuneInString does: overlong forms, surrogates and values past U+10FFFF are
// invalid and consume one byte.
Decoded decode_rune(std::string_view s);

// Decodes the rune that ends `s` (which must not be empty), as utf8.DecodeLastRuneInString.
Decoded decode_last_rune(std::string_view s);

// Appends the UTF-8 form of `r`; invalid runes (surrogates, > U+10FFFF) append U+FFFD.
void append_rune(std::string& out, char32_t r);

size_t rune_count(std::string_view s);

bool is_space(char32_t r);  // Go's unicode.IsSpace
bool is_letter(char32_t r);
bool is_digit(char32_t r);
bool is_print(char32_t r);  // Go's unicode.IsPrint: graphic characters and the ASCII space
char32_t to_upper(char32_t r);
char32_t to_lower(char32_t r);

}  // namespace varnok::gotemplate::unicode
