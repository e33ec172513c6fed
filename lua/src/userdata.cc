// The non-template half of userdata types: metatables, class tables and the
// texts of refusals and key errors.
#include "varnok/lua/userdata.h"

#include <string>

#include "registry.h"

namespace varnok::lua {
namespace {

// The class table's __call: the class table itself is not an argument.
int call_class_step(lua_State* L) {
  // With the table gone, the caller's first argument is at index 1, where a plain function call
  // would have it.
  lua_remove(L, 1);
  return detail::invoke_host_function(L);
}

// A negative count from the step means that an error value is on top of the stack, and it is
// raised here, after the step has returned.
int call_class(lua_State* L) {
  const int results = call_class_step(L);
  if (results < 0) return lua_error(L);
  return results;
}

int class_tostring(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushliteral(L, " class");
  lua_concat(L, 2);
  return 1;
}

}  // namespace

// The kNotSelf text names the type of the value at stack index 1, so this must run while the
// rejected self is still there. kReadOnly and kNoSuchField share one text.
Error default_refusal(lua_State* L, const Refusal& refusal) {
  std::string function(refusal.type);
  function.append(".").append(refusal.member);
  switch (refusal.reason) {
    case Refusal::Reason::kNotSelf:
      return Error::bad_self(function, Error::conversion(type_name(L, 1), refusal.type));
    case Refusal::Reason::kClosed:
      return Error::runtime("`" + function + "` used on a closed " + std::string(refusal.type));
    case Refusal::Reason::kReadOnly:
    case Refusal::Reason::kNoSuchField:
      break;
  }
  return Error::read_only_field(refusal.member, refusal.type);
}

// Expects `upvalues` values on top of the stack and leaves the class table in their place. With a
// top of 5 and two upvalues, first_upvalue is 4, and the finished table ends up in slot 4 as the
// new top.
void push_class(lua_State* L, const ClassTable& table, int upvalues) {
  const int first_upvalue = lua_gettop(L) - upvalues + 1;
  lua_createtable(L, 0, static_cast<int>(table.functions.size()) + (table.with_new ? 1 : 0));
  for (const HostFunction& function : table.functions) {
    push_function(L, function);
    lua_setfield(L, -2, function.name);
  }
  // Upvalue 1 is the address of table.constructor, not a copy, so `table` must outlive the
  // closures; the caller's values follow from upvalue 2. They are copied by absolute index because
  // the stack grows with each push.
  const auto push_constructor = [&](lua_CFunction trampoline) {
    lua_pushlightuserdata(L, const_cast<HostFunction*>(&table.constructor));
    for (int i = 0; i < upvalues; ++i) lua_pushvalue(L, first_upvalue + i);
    lua_pushcclosure(L, trampoline, upvalues + 1);
  };
  const bool callable = table.constructor.call != nullptr;
  if (callable && table.with_new) {
    push_constructor(&detail::call_host_function);
    lua_setfield(L, -2, "new");
  }
  lua_createtable(L, 0, 3);
  if (callable) {
    push_constructor(&call_class);
    lua_setfield(L, -2, "__call");
  }
  lua_pushstring(L, table.name);
  lua_pushcclosure(L, class_tostring, 1);
  lua_setfield(L, -2, "__tostring");
  // A false __metatable makes a script's getmetatable return false and its setmetatable raise an
  // error.
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, -2);
  // Without upvalues the table already sits in slot first_upvalue. lua_replace would then pop it,
  // and lua_settop would put nil there.
  if (upvalues > 0) {
    lua_replace(L, first_upvalue);
    lua_settop(L, first_upvalue);
  }
}

void push_environment(lua_State* L, int index) { lua_getfenv(L, index); }

}  // namespace varnok::lua

namespace varnok::lua::detail {

// On true the metatable is left on the stack; on false the stack is as it was, so the caller can
// go on to build one.
bool push_registered_metatable(lua_State* L, const void* type_key) {
  internal::push_registered(L, type_key);
  if (!lua_isnil(L, -1)) return true;
  lua_pop(L, 1);
  return false;
}

// Identity is decided by comparing metatables without metamethods. A type not yet registered gives
// nil, which equals no metatable, so the answer is false. `index` is used only before the pushes,
// so a negative one works.
bool has_metatable(lua_State* L, int index, const void* type_key) {
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return false;
  internal::push_registered(L, type_key);
  const bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same;
}

// Takes the methods table from the top of the stack and leaves the new metatable there, also
// registered under type_key. Without an `index` function the methods table itself becomes __index.
// Each closure gets type_key as upvalue 1.
void build_type_metatable(lua_State* L, const void* type_key, lua_CFunction gc, lua_CFunction index,
                          lua_CFunction newindex, lua_CFunction tostring, lua_CFunction eq) {
  lua_createtable(L, 0, 6);
  lua_insert(L, -2);  // metatable, methods
  if (index == nullptr) {
    lua_setfield(L, -2, "__index");
  } else {
    // The insert puts the key below the methods table, making the key upvalue 1 and the methods
    // upvalue 2.
    lua_pushlightuserdata(L, internal::key_address(type_key));
    lua_insert(L, -2);
    lua_pushcclosure(L, index, 2);
    lua_setfield(L, -2, "__index");
  }
  if (newindex != nullptr) {
    lua_pushlightuserdata(L, internal::key_address(type_key));
    lua_pushcclosure(L, newindex, 1);
    lua_setfield(L, -2, "__newindex");
  }
  if (tostring != nullptr) {
    lua_pushlightuserdata(L, internal::key_address(type_key));
    lua_pushcclosure(L, tostring, 1);
    lua_setfield(L, -2, "__tostring");
  }
  if (eq != nullptr) {
    lua_pushlightuserdata(L, internal::key_address(type_key));
    lua_pushcclosure(L, eq, 1);
    lua_setfield(L, -2, "__eq");
  }
  lua_pushlightuserdata(L, internal::key_address(type_key));
  lua_pushcclosure(L, gc, 1);
  lua_setfield(L, -2, "__gc");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  // set_registered pops its value, so a copy is stored and the caller keeps the original.
  lua_pushvalue(L, -1);
  internal::set_registered(L, type_key);
}

std::string key_text(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING:
    case LUA_TNUMBER: {
      // lua_tolstring turns a number into a string in place, which would change the caller's key
      // and upset a lua_next traversal; the copy takes that change.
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

}  // namespace varnok::lua::detail
