// Turns a JSON values file into the template value a lambda's values table would become.
#pragma once

#include <string_view>

#include "absl/status/statusor.h"
#include "varnok/gotemplate/value.h"

namespace varnok::render_template {

// Decodes the JSON text as a lambda's event is decoded and converts the result as
// `generateFileFromHelmTemplate` converts its values table: objects and arrays become maps
// (an array keyed "1", "2", ...), strings strings, booleans booleans, numbers numbers
// (integral ones as integers). The text must hold an object or an array; null, anywhere, is
// refused like the null sentinel in a lambda's table. Failures are INVALID_ARGUMENT with the
// JSON parser's message or the text the lambda's script would see.
absl::StatusOr<gotemplate::Value> values_from_json(std::string_view json);

}  // namespace varnok::render_template
