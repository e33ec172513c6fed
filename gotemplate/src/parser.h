// Builds parse trees from template text with the grammar and the error messages of Go's
// text/template/parse package.
#pragma once

#include <functional>
#include <string_view>

#include "absl/status/status.h"
#include "ast.h"

namespace varnok::gotemplate {

// Parses `text` as the template `name`, putting it and the templates it defines into `trees`.
// `has_function` tells which identifiers name functions; any other fails the parse, as in Go.
// On failure returns INVALID_ARGUMENT with "template: NAME:LINE: ..." and leaves `trees` in
// an unspecified state.
absl::Status parse_templates(std::string_view name, std::string_view text,
                             const std::function<bool(std::string_view)>& has_function,
                             ast::TreeSet* trees);

}  // namespace varnok::gotemplate
