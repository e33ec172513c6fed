// A small stack machine over the fuzz input: each byte is an operation that pushes a value,
// stores one into a table, or wraps one in many tables.
#include "lua_value_builder.h"

#include <cmath>

#include "varnok/lua/state.h"

namespace varnok::fuzz {
namespace {

int host_function(lua_State*) { return 0; }

bool is_table_key(lua_State* L, int index) {
  if (lua_isnil(L, index)) return false;
  if (lua_type(L, index) == LUA_TNUMBER && std::isnan(lua_tonumber(L, index))) return false;
  return true;
}

// t[k] = v for the three top values t, k, v; pops k and v.
void store_entry(lua_State* L) {
  if (lua_gettop(L) < 3 || !lua_istable(L, -3) || !is_table_key(L, -2)) {
    lua_pop(L, 2);
    return;
  }
  lua_rawset(L, -3);
}

// t[#t + 1] = v for the two top values t, v; pops v.
void append(lua_State* L) {
  if (lua_gettop(L) < 2 || !lua_istable(L, -2)) {
    lua_pop(L, 1);
    return;
  }
  lua_rawseti(L, -2, static_cast<int>(lua_objlen(L, -2)) + 1);
}

// Wraps the top value in `depth` tables, alternately as element 1 and as member "k".
void nest(lua_State* L, int depth) {
  for (int i = 0; i < depth; ++i) {
    lua_createtable(L, 1, 1);
    lua_insert(L, -2);
    if (i % 2 == 0) {
      lua_rawseti(L, -2, 1);
    } else {
      lua_setfield(L, -2, "k");
    }
  }
}

}  // namespace

void build_lua_values(lua_State* L, FuzzInput& input) {
  const int base = lua_gettop(L);
  lua_checkstack(L, kMaxBuiltValues + 8);
  while (!input.empty()) {
    const int count = lua_gettop(L) - base;
    const uint8_t op = input.byte();
    if (count >= kMaxBuiltValues && op % 16 < 8) continue;  // pushes only below the cap
    switch (op % 16) {
      case 0:
        lua_pushnumber(L, input.bits<double>());
        break;
      case 1:
        lua_pushnumber(L, static_cast<int8_t>(input.byte()));
        break;
      case 2: {
        const std::string_view s = input.short_string();
        lua_pushlstring(L, s.data(), s.size());
        break;
      }
      case 3:
        lua_pushboolean(L, input.byte() & 1);
        break;
      case 4:
        lua::push_null(L);
        break;
      case 5:
        lua_newtable(L);
        break;
      case 6:
        // A value already made, pushed again: shared tables, and cycles once stored into
        // themselves.
        if (count > 0) {
          lua_pushvalue(L, base + 1 + input.byte() % count);
        } else {
          lua_newtable(L);
        }
        break;
      case 7:
        if (input.byte() & 1) {
          lua_pushcfunction(L, host_function);
        } else {
          lua_newuserdata(L, 1);
        }
        break;
      case 8:
      case 9:
        if (count >= 3) store_entry(L);
        break;
      case 10:
      case 11:
        if (count >= 2) append(L);
        break;
      case 12:
        if (count >= 1 && lua_istable(L, -1)) lua::set_array_marker(L, -1);
        break;
      case 13:
        // Beyond the depth limits of both conversions (1000 and 256 levels).
        if (count >= 1) nest(L, input.byte() * 8);
        break;
      case 14:
        if (count >= 2) lua_insert(L, base + 1 + input.byte() % count);
        break;
      default:
        if (count >= 2) lua_pop(L, 1);
        break;
    }
  }
  if (lua_gettop(L) == base) lua_newtable(L);
}

}  // namespace varnok::fuzz
