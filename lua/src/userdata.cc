// The non-template half of userdata types: metatables, assignment refusal and
// the texts of self and key errors.
#include "varnok/lua/userdata.h"

#include <string>

#include "registry.h"

namespace varnok::lua::detail {
namespace {

int refuse_assignment_step(lua_State* L) {
  push_error_object(L, Error::read_only_field(key_text(L, 2), lua_tostring(L, lua_upvalueindex(1))),
                    kTraceFromHostFunction);
  return -1;
}

int refuse_assignment(lua_State* L) {
  refuse_assignment_step(L);
  return lua_error(L);
}

}  // namespace

bool push_registered_metatable(lua_State* L, const void* type_key) {
  internal::push_registered(L, type_key);
  if (!lua_isnil(L, -1)) return true;
  lua_pop(L, 1);
  return false;
}

bool has_metatable(lua_State* L, int index, const void* type_key) {
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return false;
  internal::push_registered(L, type_key);
  const bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same;
}

void build_type_metatable(lua_State* L, const void* type_key, const char* type_name,
                          lua_CFunction gc, lua_CFunction index) {
  lua_createtable(L, 0, 4);
  lua_insert(L, -2);  // metatable, methods
  if (index == nullptr) {
    lua_setfield(L, -2, "__index");
  } else {
    lua_pushlightuserdata(L, internal::key_address(type_key));
    lua_insert(L, -2);
    lua_pushcclosure(L, index, 2);
    lua_setfield(L, -2, "__index");
  }
  lua_pushstring(L, type_name);
  lua_pushcclosure(L, refuse_assignment, 1);
  lua_setfield(L, -2, "__newindex");
  lua_pushcfunction(L, gc);
  lua_setfield(L, -2, "__gc");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_pushvalue(L, -1);
  internal::set_registered(L, type_key);
}

std::string key_text(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING:
    case LUA_TNUMBER: {
      lua_pushvalue(L, index);
      size_t length = 0;
      const char* data = lua_tolstring(L, -1, &length);
      std::string text(data, length);
      lua_pop(L, 1);
      return text;
    }
    case LUA_TBOOLEAN:
      return lua_toboolean(L, index) ? "true" : "false";
    default:
      return type_name(L, index);
  }
}

Error self_error(lua_State* L, const char* type_name_text) {
  return Error::conversion(type_name(L, 1), type_name_text);
}

}  // namespace varnok::lua::detail
