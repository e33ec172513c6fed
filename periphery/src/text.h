// Small text helpers for error messages: the shared concatenation and quoting, and the few
// forms only peripheral I/O needs.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "varnok/text/concat.h"
#include "varnok/text/quote.h"

namespace varnok::periphery {

using text::concat;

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
  return text::quote_bytes(text, kShown);
}

}  // namespace varnok::periphery
