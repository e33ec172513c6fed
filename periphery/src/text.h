// Small text helpers for error messages. The Debian build of Abseil has its own string_view,
// so std::string_view text is put together here rather than with absl::StrCat.
#pragma once

#include <concepts>
#include <cstdio>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace varnok::periphery {

inline void append_part(std::string& out, std::string_view text) { out.append(text); }

template <std::integral Number>
requires(!std::same_as<Number, bool> &&
         !std::same_as<Number, char>) void append_part(std::string& out, Number value) {
  out += std::to_string(value);
}

template <class... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  (append_part(out, parts), ...);
  return out;
}

inline std::string hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

inline std::string_view message_of(const absl::Status& status) {
  return {status.message().data(), status.message().size()};
}

inline std::string_view strip(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// Script-supplied text inside an error message: quoted, non-printable bytes escaped, and cut
// after 64 bytes.
inline std::string quoted(std::string_view text) {
  constexpr size_t kShown = 64;
  std::string out = "\"";
  for (unsigned char c : text.substr(0, kShown)) {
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
  out += text.size() > kShown ? "...\"" : "\"";
  return out;
}

}  // namespace varnok::periphery
