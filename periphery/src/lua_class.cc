// Class tables, object metatables and error raising for the peripheral classes.
#include "lua_class.h"

#include <string>

namespace varnok::periphery::lua {
namespace {

// __index(object, key): methods first, then property getters; unknown keys give nil.
// Upvalues: methods table, getters table.
int index_object(lua_State* L) {
  lua_pushvalue(L, 2);
  lua_rawget(L, lua_upvalueindex(1));
  if (!lua_isnil(L, -1)) return 1;
  lua_pop(L, 1);
  lua_pushvalue(L, 2);
  lua_rawget(L, lua_upvalueindex(2));
  if (lua_isnil(L, -1)) return 1;
  lua_pushvalue(L, 1);
  lua_call(L, 1, 1);
  return 1;
}

// __newindex(object, key, value): property setters; everything else is refused so that a typo
// does not pass silently. Upvalues: setters table, getters table, class name.
int newindex_object(lua_State* L) {
  lua_pushvalue(L, 2);
  lua_rawget(L, lua_upvalueindex(1));
  if (lua_isfunction(L, -1)) {
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 3);
    lua_call(L, 2, 0);
    return 0;
  }
  const char* name = lua_tostring(L, lua_upvalueindex(3));
  if (lua_type(L, 2) != LUA_TSTRING) return luaL_error(L, "%s: properties have string names", name);
  lua_pushvalue(L, 2);
  lua_rawget(L, lua_upvalueindex(2));
  bool readable = !lua_isnil(L, -1);
  return luaL_error(L, readable ? "%s: property '%s' is read-only" : "%s: no property '%s'", name,
                    lua_tostring(L, 2));
}

// __gc guard: the collector only ever passes objects of the class, but a script holding the
// metatable could pass anything. Upvalue: the ClassSpec as light userdata.
int gc_object(lua_State* L) {
  const auto* class_spec = static_cast<const ClassSpec*>(lua_touserdata(L, lua_upvalueindex(1)));
  if (test_slot(L, 1, *class_spec) == nullptr) return 0;
  return class_spec->gc(L);
}

int class_tostring(lua_State* L) {
  lua_pushfstring(L, "%s class", lua_tostring(L, lua_upvalueindex(1)));
  return 1;
}

}  // namespace

void set_metatable(lua_State* L, const ClassSpec& class_spec) {
  if (luaL_newmetatable(L, class_spec.registry_key) != 0) {
    lua_newtable(L);  // methods
    for (const luaL_Reg* method = class_spec.methods; method->name != nullptr; ++method) {
      lua_pushcfunction(L, method->func);
      lua_setfield(L, -2, method->name);
    }
    lua_newtable(L);  // getters
    lua_newtable(L);  // setters
    for (const Property* property = class_spec.properties; property->name != nullptr; ++property) {
      lua_pushcfunction(L, property->get);
      lua_setfield(L, -3, property->name);
      if (property->set != nullptr) {
        lua_pushcfunction(L, property->set);
        lua_setfield(L, -2, property->name);
      }
    }
    // Stack: metatable, methods, getters, setters.
    lua_pushvalue(L, -3);
    lua_pushvalue(L, -3);
    lua_pushcclosure(L, index_object, 2);
    lua_setfield(L, -5, "__index");
    lua_pushvalue(L, -2);
    lua_pushstring(L, class_spec.name);
    lua_pushcclosure(L, newindex_object, 3);  // setters, getters, name
    lua_setfield(L, -4, "__newindex");
    lua_pop(L, 2);  // methods
    lua_pushlightuserdata(L, const_cast<ClassSpec*>(&class_spec));
    lua_pushcclosure(L, gc_object, 1);
    lua_setfield(L, -2, "__gc");
    lua_pushcfunction(L, class_spec.tostring);
    lua_setfield(L, -2, "__tostring");
  }
  lua_setmetatable(L, -2);
}

void* test_slot(lua_State* L, int index, const ClassSpec& class_spec) {
  return luaL_testudata(L, index, class_spec.registry_key);
}

int raise_not_object(lua_State* L, int index, const ClassSpec& class_spec, const char* operation) {
  return luaL_error(L, "%s: expected the %s object as self, got %s (call methods with ':')",
                    operation, class_spec.name, luaL_typename(L, index));
}

int raise_closed(lua_State* L, const ClassSpec& class_spec, const char* operation) {
  return luaL_error(L, "%s: the %s is closed", operation, class_spec.name);
}

void push_class(lua_State* L, const ClassSpec& class_spec, lua_CFunction construct, int upvalues) {
  // The constructor is __call itself, so that its errors carry the caller's position.
  lua_pushcclosure(L, construct, upvalues);
  lua_newtable(L);  // the class table
  lua_newtable(L);  // its metatable
  lua_pushvalue(L, -3);
  lua_setfield(L, -2, "__call");
  lua_pushstring(L, class_spec.name);
  lua_pushcclosure(L, class_tostring, 1);
  lua_setfield(L, -2, "__tostring");
  lua_setmetatable(L, -2);
  lua_remove(L, -2);  // the constructor, now held by __call
}

int raise(lua_State* L, absl::Status&& status) {
  {
    absl::Status failure = std::move(status);
    luaL_where(L, 1);
    lua_pushlstring(L, failure.message().data(), failure.message().size());
    lua_concat(L, 2);
  }
  return lua_error(L);
}

}  // namespace varnok::periphery::lua
