// String concatenation over std::string_view and numbers (absl::StrCat here predates the
// std::string_view interop of newer Abseil releases).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace varnok::gotemplate {

inline void append_part(std::string& out, std::string_view s) { out += s; }

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) void append_part(std::string& out, T v) {
  out += std::to_string(v);
}

template <typename... Parts>
std::string str_cat(const Parts&... parts) {
  std::string out;
  (append_part(out, parts), ...);
  return out;
}

}  // namespace varnok::gotemplate
