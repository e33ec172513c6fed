// The `json` module: the same conversions as events and returned events.
#include "modules.h"
#include "varnok/lua/host_function.h"
#include "varnok/lua/json.h"
#include "varnok/lua/memory.h"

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

lua::HostResult decode_text(lua::Args& args) {
  lua::Result<std::string> text = args.string(1);
  if (!text.ok()) return std::move(text).error();
  absl::Status pushed = lua::json_to_lua(args.state(), text.value());
  if (absl::IsCancelled(pushed)) return lua::Error::stop();
  if (absl::IsResourceExhausted(pushed)) return lua::Error::out_of_memory();
  if (!pushed.ok()) return lua::Error::runtime(std::string(pushed.message()));
  return 1;
}

// The copy of the text counts toward the state's cap while the text is decoded.
lua::HostResult decode(lua::Args& args) {
  lua_State* L = args.state();
  lua::HostMemory memory(L);
  const size_t copy_bytes = lua_type(L, 1) == LUA_TSTRING ? lua_objlen(L, 1) : 0;
  if (!memory.charge(copy_bytes)) return lua::Error::out_of_memory();
  lua::HostResult result = decode_text(args);
  memory.release(copy_bytes);
  return result;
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
