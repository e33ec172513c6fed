// The `json` module: the same conversions as events and returned events.
#include <optional>
#include <string_view>

#include "modules.h"
#include "varnok/lua/host_function.h"
#include "varnok/lua/json.h"

namespace varnok::lua_preload {
namespace {

lua::HostResult encode(lua::Args& args) {
  lua_State* L = args.state();
  lua_settop(L, 1);
  absl::StatusOr<std::optional<std::string>> text = lua::lua_to_json(L, 1, lua::TopLevel::kEvent);
  if (absl::IsCancelled(text.status())) return lua::Error::stop();
  if (absl::IsResourceExhausted(text.status())) return lua::Error::out_of_memory();
  if (!text.ok()) return lua::Error::runtime(std::string(text.status().message()));
  if (!text->has_value()) {
    lua_pushnil(L);
  } else {
    lua_pushlstring(L, (*text)->data(), (*text)->size());
  }
  return 1;
}

lua::HostResult decode_text(lua_State* L, std::string_view text) {
  absl::Status pushed = lua::json_to_lua(L, text);
  if (absl::IsCancelled(pushed)) return lua::Error::stop();
  if (absl::IsResourceExhausted(pushed)) return lua::Error::out_of_memory();
  if (!pushed.ok()) return lua::Error::runtime(std::string(pushed.message()));
  return 1;
}

// A string is read where it is, not copied (it stays on the stack meanwhile): it may be as
// large as the state's cap, and checking it takes a while.
lua::HostResult decode(lua::Args& args) {
  lua_State* L = args.state();
  if (lua_type(L, 1) != LUA_TSTRING) {
    lua::Result<std::string> text = args.string(1);
    if (!text.ok()) return std::move(text).error();
    return decode_text(L, text.value());
  }
  size_t length = 0;
  const char* data = lua_tolstring(L, 1, &length);
  const std::string_view text(data, length);
  std::optional<bool> valid = lua::is_valid_utf8_unless_stopped(L, text);
  if (!valid) return lua::Error::stop();
  if (!*valid) {
    return args.bad_argument(1, lua::Error::conversion("string", "string", "invalid UTF-8"));
  }
  return decode_text(L, text);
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
