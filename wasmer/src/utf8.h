// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <optional>
#include <string_view>

namespace varnok::wasmer {

// The offset of the first byte that breaks UTF-8, or nullopt when `text` is valid.
std::optional<size_t> find_invalid_utf8(std::string_view text);

}  // namespace varnok::wasmer
