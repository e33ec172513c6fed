// The `json` module: the same conversions as events and returned events.
#include "modules.h"
#include "varnok/lua/host_function.h"
#include "varnok/lua/json.h"

namespace varnok::lua_preload {
namespace {

// Gives scripts JSON conversion in both directions through a table with `encode` and `decode`.
// Each one hands its argument to the shared lua:: converter and turns a failed status from it into
// a Lua runtime error with the same message.
lua::HostResult encode(lua::Args& args) {
  lua_State* L = args.state();
  // Extra arguments are dropped and a missing one becomes nil, so index 1 is always there to
  // convert.
  lua_settop(L, 1);
  absl::StatusOr<std::optional<std::string>> text = lua::lua_to_json(L, 1, lua::TopLevel::kEvent);
  if (!text.ok()) return lua::Error::runtime(std::string(text.status().message()));
  if (!text->has_value()) {
    lua_pushnil(L);
  } else {
    lua_pushlstring(L, (*text)->data(), (*text)->size());
  }
  return 1;
}

lua::HostResult decode(lua::Args& args) {
  lua::Result<std::string> text = args.string(1);
  if (!text.ok()) return std::move(text).error();
  absl::Status pushed = lua::json_to_lua(args.state(), text.value());
  if (!pushed.ok()) return lua::Error::runtime(std::string(pushed.message()));
  return 1;
}

constexpr lua::HostFunction kEncode{"encode", &encode};
constexpr lua::HostFunction kDecode{"decode", &decode};

}  // namespace

void push_json_module(lua_State* L) {
  lua_createtable(L, 0, 2);
  lua::push_function(L, kEncode);
  lua_setfield(L, -2, "encode");
  lua::push_function(L, kDecode);
  lua_setfield(L, -2, "decode");
}

}  // namespace varnok::lua_preload
