// Userdata types: C++ objects owned by a Lua state, with a type name,
// methods (plain or asynchronous), read-only field getters and a hidden
// metatable.
//
// A type is described by constants, e.g.
//   constexpr Getter<Record> kGetters[] = {{"id", &get_id}, {"size", &get_size}};
//   constexpr UserdataType<Record> kRecordType{
//       .name = "FileInfo", .getters = kGetters, .unknown_key = UnknownKey::kError};
// and its objects are made with push_userdata(L, kRecordType, std::move(record)).
//
// Behaviour in Lua: `getmetatable` gives false; indexing serves methods first,
// then getters, then nil or the unknown-field error (per type); every
// assignment raises "attempt to set field '<key>' of read-only <type>"; the
// garbage collector (or closing the state) destroys the C++ object. A method
// called on anything but an object of its type (e.g. with '.' instead of ':')
// raises "bad self argument to `<Type>.<method>`: error converting Lua <type>
// to <Type>".
#pragma once

#include <exception>
#include <lua.hpp>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "varnok/lua/async.h"
#include "varnok/lua/error.h"
#include "varnok/lua/error_object.h"
#include "varnok/lua/host_function.h"

namespace varnok::lua {

// What reading a key that is neither a method nor a getter gives.
enum class UnknownKey {
  kNil,    // nil, as for a plain table
  kError,  // "attempt to get an unknown field '<key>'", with the script position in front
};

// A method: set `call` for a plain one, `start` for an asynchronous one (see
// async.h). Argument positions count self as 1.
template <class T>
struct Method {
  const char* name;
  HostResult (*call)(T& self, Args& args) = nullptr;
  Result<AsyncOperationPtr> (*start)(T& self, Args& args) = nullptr;
};

// A read-only field: `get` pushes exactly one value.
template <class T>
struct Getter {
  const char* name;
  void (*get)(lua_State* L, const T& self);
};

// The description of a type. It, and the arrays it points to, must outlive
// every state that uses it: define them as constants. The metatable is built
// once per state, on the first push.
template <class T>
struct UserdataType {
  const char* name;
  std::span<const Method<T>> methods = {};
  std::span<const Getter<T>> getters = {};
  UnknownKey unknown_key = UnknownKey::kNil;
};

// Moves `value` into a new userdata of `type` and pushes it.
template <class T>
void push_userdata(lua_State* L, const UserdataType<T>& type, T value);

// The object at `index` when it is a userdata of `type`, else nullptr.
template <class T>
T* to_userdata(lua_State* L, int index, const UserdataType<T>& type);

// ---- Implementation -------------------------------------------------------

namespace detail {

// LuaJIT aligns userdata payloads to 8 bytes.
inline constexpr size_t kUserdataAlignment = 8;

// Pushes the metatable registered for `type_key` and returns true, or pushes
// nothing and returns false.
bool push_registered_metatable(lua_State* L, const void* type_key);
bool has_metatable(lua_State* L, int index, const void* type_key);
// With the methods table on top: replaces it with the finished metatable and
// registers that under `type_key`. `index` null: __index is the methods table;
// else a closure over (type_key, methods).
void build_type_metatable(lua_State* L, const void* type_key, const char* type_name,
                          lua_CFunction gc, lua_CFunction index);
// The text of a key in error messages.
std::string key_text(lua_State* L, int index);
Error self_error(lua_State* L, const char* type_name);

template <class T>
const UserdataType<T>& upvalue_type(lua_State* L) {
  return *static_cast<const UserdataType<T>*>(lua_touserdata(L, lua_upvalueindex(1)));
}

template <class T>
const Method<T>& upvalue_method(lua_State* L) {
  return *static_cast<const Method<T>*>(lua_touserdata(L, lua_upvalueindex(2)));
}

template <class T>
int destroy_userdata(lua_State* L) {
  static_cast<T*>(lua_touserdata(L, 1))->~T();
  return 0;
}

// The *_step functions hold every C++ object of a call; their callers raise
// only after they have returned.
template <class T>
int call_method_step(lua_State* L) {
  const UserdataType<T>& type = upvalue_type<T>(L);
  const Method<T>& method = upvalue_method<T>(L);
  Args args(L, type.name, method.name);
  T* self = to_userdata(L, 1, type);
  if (self == nullptr) {
    return settle(L, args.bad_self(self_error(L, type.name)), kTraceFromHostFunction);
  }
  return settle(L, guard([&]() -> HostResult { return method.call(*self, args); }),
                kTraceFromHostFunction);
}

template <class T>
int call_method(lua_State* L) {
  const int results = call_method_step<T>(L);
  if (results < 0) return lua_error(L);
  return results;
}

template <class T>
int start_method_step(lua_State* L) {
  const UserdataType<T>& type = upvalue_type<T>(L);
  const Method<T>& method = upvalue_method<T>(L);
  Args args(L, type.name, method.name);
  T* self = to_userdata(L, 1, type);
  if (self == nullptr) return settle_start(L, args.bad_self(self_error(L, type.name)));
  return settle_start(
      L, guard([&]() -> Result<AsyncOperationPtr> { return method.start(*self, args); }));
}

template <class T>
int start_method(lua_State* L) {
  const int results = start_method_step<T>(L);
  if (results < 0) return lua_error(L);
  return results;
}

template <class T>
int index_step(lua_State* L) {
  const UserdataType<T>& type = upvalue_type<T>(L);
  lua_pushvalue(L, 2);
  lua_rawget(L, lua_upvalueindex(2));
  if (!lua_isnil(L, -1)) return 1;
  lua_pop(L, 1);
  if (lua_type(L, 2) == LUA_TSTRING) {
    const std::string_view key = lua_tostring(L, 2);
    for (const Getter<T>& getter : type.getters) {
      if (key != getter.name) continue;
      const T* self = to_userdata(L, 1, type);
      if (self == nullptr) break;
      try {
        getter.get(L, *self);
      } catch (const std::exception& e) {
        push_error_object(L, Error::runtime(e.what()), kTraceFromHostFunction);
        return -1;
      }
      return 1;
    }
  }
  if (type.unknown_key == UnknownKey::kNil) {
    lua_pushnil(L);
    return 1;
  }
  push_error_object(L, Error::unknown_field(key_text(L, 2)), kTraceFromHostFunction);
  return -1;
}

template <class T>
int index_userdata(lua_State* L) {
  const int results = index_step<T>(L);
  if (results < 0) return lua_error(L);
  return results;
}

template <class T>
void push_type_metatable(lua_State* L, const UserdataType<T>& type) {
  if (push_registered_metatable(L, &type)) return;
  lua_createtable(L, 0, static_cast<int>(type.methods.size()));
  for (const Method<T>& method : type.methods) {
    lua_pushlightuserdata(L, const_cast<UserdataType<T>*>(&type));
    lua_pushlightuserdata(L, const_cast<Method<T>*>(&method));
    if (method.start != nullptr) {
      lua_pushcclosure(L, &start_method<T>, 2);
      wrap_async_start(L);
    } else {
      lua_pushcclosure(L, &call_method<T>, 2);
    }
    lua_setfield(L, -2, method.name);
  }
  const bool plain_index = type.getters.empty() && type.unknown_key == UnknownKey::kNil;
  build_type_metatable(L, &type, type.name, &destroy_userdata<T>,
                       plain_index ? nullptr : &index_userdata<T>);
}

}  // namespace detail

template <class T>
void push_userdata(lua_State* L, const UserdataType<T>& type, T value) {
  static_assert(alignof(T) <= detail::kUserdataAlignment, "over-aligned userdata type");
  detail::push_type_metatable(L, type);
  void* memory = lua_newuserdata(L, sizeof(T));
  new (memory) T(std::move(value));
  lua_insert(L, -2);
  lua_setmetatable(L, -2);
}

template <class T>
T* to_userdata(lua_State* L, int index, const UserdataType<T>& type) {
  if (!detail::has_metatable(L, index, &type)) return nullptr;
  return static_cast<T*>(lua_touserdata(L, index));
}

}  // namespace varnok::lua
