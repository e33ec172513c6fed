// Concatenation of std::string_view text and integers into one std::string.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace varnok::text {

// Debian's Abseil keeps a string_view of its own, so absl::StrCat does not take
// std::string_view; this takes text and integers (bool and char excluded, as their text form
// would be a surprise) and nothing else.
inline void append_part(std::string& out, std::string_view part) { out.append(part); }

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

}  // namespace varnok::text
