// `print`: script output as log records instead of standard output, written only when the
// service asks for it.
#include <cinttypes>
#include <cstdio>

#include "modules.h"
#include "varnok/logging/log.h"
#include "varnok/lua/host_function.h"
#include "varnok/lua/number_text.h"
#include "varnok/lua/protected_call.h"
#include "varnok/lua/state.h"
#include "varnok/lua_preload/lua_preload.h"

namespace varnok::lua_preload {
namespace {

std::string address_text(const char* type, const void* address) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s: %p", type, address);
  return buffer;
}

lua::Result<std::string> tostring_text(lua_State* L, int index) {
  if (!luaL_getmetafield(L, index, "__tostring")) {
    return address_text(luaL_typename(L, index), lua_topointer(L, index));
  }
  lua_pushvalue(L, index);
  if (lua_pcall(L, 1, 1, 0) != 0) {
    std::string text = lua::error_value_text(L, -1);
    lua_pop(L, 1);
    return lua::Error::lua(std::move(text));
  }
  if (lua_type(L, -1) != LUA_TSTRING) {
    lua_pop(L, 1);
    return lua::Error::runtime("'__tostring' must return a string");
  }
  lua::Result<std::string> text = lua::to_utf8_string(L, -1);
  lua_pop(L, 1);
  return text;
}

lua::Result<std::string> argument_text(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNIL:
      return std::string("nil");
    case LUA_TBOOLEAN:
      return std::string(lua_toboolean(L, index) ? "true" : "false");
    case LUA_TLIGHTUSERDATA:
      if (lua::is_null(L, index)) return std::string("null");
      {
        char buffer[48];
        std::snprintf(buffer, sizeof buffer, "lightuserdata: 0x%" PRIxPTR,
                      reinterpret_cast<uintptr_t>(lua_touserdata(L, index)));
        return std::string(buffer);
      }
    case LUA_TNUMBER:
      return lua::format_plain_number(lua_tonumber(L, index));
    case LUA_TSTRING:
      return lua::to_utf8_string(L, index);
    default:
      return tostring_text(L, index);
  }
}

lua::HostResult print(lua::Args& args) {
  lua_State* L = args.state();
  lua::Result<std::string> text = print_args(L);
  if (!text.ok()) return std::move(text).error();
  const int id = lua::Args::upvalue(1);
  if (lua_type(L, id) != LUA_TSTRING) return 0;
  size_t length = 0;
  const char* lambda_id = lua_tolstring(L, id, &length);
  if (length == 0) {
    log::emit(log::Level::kInfo, kLogTarget, text.value());
  } else {
    log::emit(log::Level::kInfo, kLogTarget, text.value(),
              {{"lambda_id", std::string(lambda_id, length)}});
  }
  return 0;
}

constexpr lua::HostFunction kPrint{"print", &print};

}  // namespace

lua::Result<std::string> print_args(lua_State* L) {
  std::string joined;
  int count = lua_gettop(L);
  for (int index = 1; index <= count; ++index) {
    lua::Result<std::string> text = argument_text(L, index);
    if (!text.ok()) return std::move(text).error();
    if (index > 1) joined.push_back('\t');
    joined.append(text.value());
  }
  return joined;
}

void push_print(lua_State* L, const PrintOptions& options) {
  if (options.write) {
    lua_pushlstring(L, options.lambda_id.data(), options.lambda_id.size());
  } else {
    lua_pushboolean(L, 0);
  }
  lua::push_function(L, kPrint, 1);
}

}  // namespace varnok::lua_preload
