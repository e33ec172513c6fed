// The conversion of a values table into the map that a template is rendered against: the one
// behind `generateFileFromHelmTemplate` and varnok-render-template, so both render alike.
#pragma once

#include <lua.hpp>

#include "varnok/gotemplate/value.h"
#include "varnok/lua/error.h"

namespace varnok::context_value {

// Tables may nest this deep (the top-level table is level 1). Deeper than any event
// (JSON nests at most lua::kMaxJsonDepth levels), far shallower than the native stack.
inline constexpr int kMaxContextValueDepth = 256;

// Converts the table at `index` into a template map, visiting its own entries as `next`
// gives them (no metamethod is consulted): string keys as they are, number keys in the form
// `tostring` gives; booleans, numbers (integral values as integers), UTF-8 strings and
// nested tables (as maps) as values. A later entry whose key text equals an earlier one's
// replaces it. Fails with the first problem found:
//   - not a table: runtime error "Expected a service instance table";
//   - a function, userdata, light userdata or coroutine value: runtime error
//     "Unsupported datatype in service instance";
//   - any other key kind, or a key or string value that is not UTF-8: the binding layer's
//     conversion error;
//   - a table that contains itself: runtime error "Service instance table contains itself";
//   - deeper than kMaxContextValueDepth: runtime error "Service instance tables nested too
//     deeply".
// A table reached more than once without a cycle (shared by several entries) is converted
// once and shared in the result. The stack and the table are left as they were.
//
// With a budget, every entry counts a step and is charged before it is copied (its entry,
// and its key and string value unless they are short enough for a string's own bytes); the
// values hold their charges. A budget that fails gives the stop error, or the memory error,
// of the binding layer.
lua::Result<gotemplate::Value> to_context_value(lua_State* L, int index);
lua::Result<gotemplate::Value> to_context_value(lua_State* L, int index,
                                                gotemplate::Budget& budget);

}  // namespace varnok::context_value
