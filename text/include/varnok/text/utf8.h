// Strict UTF-8 validation shared by every component that accepts text from outside.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace varnok::text {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogate code points
// (U+D800..U+DFFF), nothing above U+10FFFF and no truncated or stray continuation bytes.
bool is_valid_utf8(std::string_view text) noexcept;

// The offset of the first byte of the first ill-formed sequence, or nothing when
// `text` is well-formed.
std::optional<size_t> find_invalid_utf8(std::string_view text) noexcept;

}  // namespace varnok::text
