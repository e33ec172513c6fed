// Turns a JSON values file into the template value a lambda's Lua table would become.
#pragma once

#include <string_view>

#include "absl/status/statusor.h"
#include "varnok/gotemplate/value.h"

namespace varnok::render_template {

// Values nested deeper than this are refused rather than converted by deep recursion.
inline constexpr int kMaxValuesDepth = 1000;

// The JSON text must hold one object. Objects become maps, strings strings, booleans
// booleans, and numbers numbers as a Lua number converts (integral: unsigned when not
// negative, else signed; otherwise a double). Arrays and null are refused, since no Lua table
// converts to them. Failures are INVALID_ARGUMENT with a message naming the offending key.
absl::StatusOr<gotemplate::Value> values_from_json(std::string_view json);

}  // namespace varnok::render_template
