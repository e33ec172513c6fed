// UTF-8 validation for strings that cross between Lua and the service.
#pragma once

#include <string_view>

namespace varnok::lua::internal {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace varnok::lua::internal
