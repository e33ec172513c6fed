// JSON values to template values: through a Lua state, by the code a lambda's call uses.
#include "values_json.h"

#include <string>
#include <utility>

#include "absl/status/status.h"
#include "varnok/context_value/context_value.h"
#include "varnok/lua/json.h"
#include "varnok/lua/state.h"

namespace varnok::render_template {

absl::StatusOr<gotemplate::Value> values_from_json(std::string_view json) {
  absl::StatusOr<lua::State> state = lua::make_call_state();
  if (!state.ok()) return state.status();
  lua_State* L = state->get();
  if (absl::Status decoded = lua::json_to_lua(L, json); !decoded.ok()) return decoded;
  lua::Result<gotemplate::Value> values = context_value::to_context_value(L, -1);
  if (!values.ok()) return absl::InvalidArgumentError(values.error().text());
  return std::move(values).value();
}

}  // namespace varnok::render_template
