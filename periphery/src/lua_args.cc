// Argument checks for the peripheral classes.
#include "lua_args.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace varnok::periphery::lua {
namespace {

// Pushing values moves relative (negative) indices; absolute ones stay put.
int absolute(lua_State* L, int index) {
  // With five values on the stack, -1 becomes 5. Pseudo-indices, at or below LUA_REGISTRYINDEX, do
  // not refer to stack positions and pass through unchanged.
  return index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
}

}  // namespace

// Pushes exactly one string, which callers then read at -1. Numbers go through lua_tonumber
// because lua_tolstring would convert the value in place. Strings over 40 bytes are replaced by a
// placeholder.
void push_description(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING: {
      size_t size = 0;
      const char* text = lua_tolstring(L, index, &size);
      constexpr size_t kShown = 40;
      lua_pushfstring(L, "\"%s\"", size > kShown ? "(a long string)" : text);
      break;
    }
    case LUA_TNUMBER:
      lua_pushfstring(L, "%f", lua_tonumber(L, index));
      break;
    default:
      lua_pushstring(L, luaL_typename(L, index));
  }
}

// Numeric strings are refused, since only the actual type counts. NaN fails the range comparisons
// and 2.5 fails the floor test; the range is checked before the cast so that the conversion cannot
// overflow.
lua_Integer check_integer(lua_State* L, int index, const char* context, const char* what,
                          lua_Integer min, lua_Integer max) {
  if (lua_type(L, index) == LUA_TNUMBER) {
    lua_Number n = lua_tonumber(L, index);
    if (n >= static_cast<lua_Number>(min) && n <= static_cast<lua_Number>(max) &&
        n == std::floor(n)) {
      return static_cast<lua_Integer>(n);
    }
  }
  push_description(L, index);
  luaL_error(L, "%s: %s must be an integer from %f to %f (got %s)", context, what,
             static_cast<lua_Number>(min), static_cast<lua_Number>(max), lua_tostring(L, -1));
  return 0;  // not reached
}

// The view points into memory owned by Lua and is valid only while the string stays referenced,
// for example on the stack. Embedded zeros are kept.
std::string_view check_string(lua_State* L, int index, const char* context, const char* what) {
  if (lua_type(L, index) != LUA_TSTRING) {
    luaL_error(L, "%s: %s must be a string (got %s)", context, what, luaL_typename(L, index));
  }
  size_t size = 0;
  const char* text = lua_tolstring(L, index, &size);
  return {text, size};
}

bool check_boolean(lua_State* L, int index, const char* context, const char* what) {
  if (lua_type(L, index) != LUA_TBOOLEAN) {
    luaL_error(L, "%s: %s must be a boolean (got %s)", context, what, luaL_typename(L, index));
  }
  return lua_toboolean(L, index) != 0;
}

// NaN is rejected up front because it would slip past both comparisons below and reach the cast to
// int.
int check_timeout(lua_State* L, int index, const char* context) {
  if (lua_isnoneornil(L, index)) return -1;
  if (lua_type(L, index) != LUA_TNUMBER || std::isnan(lua_tonumber(L, index))) {
    push_description(L, index);
    luaL_error(L, "%s: timeout must be a number of milliseconds or nil (got %s)", context,
               lua_tostring(L, -1));
  }
  lua_Number ms = lua_tonumber(L, index);
  if (ms < 0) return -1;
  if (ms >= static_cast<lua_Number>(INT_MAX)) return INT_MAX;
  // Rounding up keeps a short wait from becoming no wait: 0.2 gives 1, and only zero gives 0.
  return static_cast<int>(std::ceil(ms));
}

void check_option_keys(lua_State* L, int index, const char* context,
                       std::initializer_list<const char*> allowed) {
  index = absolute(L, index);
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    // Drops the value but leaves the key on top, where lua_next needs it for the next step.
    lua_pop(L, 1);
    bool known = false;
    // The type test also protects the traversal: lua_tostring would turn a numeric key into a
    // string in place and confuse lua_next.
    if (lua_type(L, -1) == LUA_TSTRING) {
      const char* key = lua_tostring(L, -1);
      for (const char* name : allowed) known = known || std::strcmp(key, name) == 0;
    }
    if (!known) {
      push_description(L, -1);
      luaL_error(L, "%s: unknown option %s", context, lua_tostring(L, -1));
    }
  }
}

int raise_choice(lua_State* L, int index, const char* context, const char* what,
                 const char* const* names, size_t count) {
  // Described first: an index past the top would otherwise name a value pushed below.
  push_description(L, index);
  // The buffer may keep pieces on the stack, so nothing else is pushed until luaL_pushresult.
  // After that the list is at -1 and the description at -2.
  luaL_Buffer list;
  luaL_buffinit(L, &list);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) luaL_addstring(&list, ", ");
    luaL_addchar(&list, '"');
    luaL_addstring(&list, names[i]);
    luaL_addchar(&list, '"');
  }
  luaL_pushresult(&list);
  return luaL_error(L, "%s: %s must be one of %s (got %s)", context, what, lua_tostring(L, -1),
                    lua_tostring(L, -2));
}

}  // namespace varnok::periphery::lua
