// Userdata types: C++ objects owned by a Lua state, with a type name,
// methods (plain or asynchronous), field getters (plain or failing), settable
// fields, a string form, objects that can be closed, and a hidden metatable.
//
// A type is described by constants, e.g.
//   constexpr Getter<Record> kGetters[] = {{"id", &get_id}, {"size", &get_size}};
//   constexpr UserdataType<Record> kRecordType{
//       .name = "FileInfo", .getters = kGetters, .unknown_key = UnknownKey::kError};
// and its objects are made with push_userdata(L, kRecordType, std::move(record)).
//
// Behaviour in Lua: `getmetatable` gives false; indexing serves methods first,
// then getters, then nil or the unknown-field error (per type); assignment
// runs the field's setter, and without one raises "attempt to set field
// '<key>' of read-only <type>"; the garbage collector (or closing the state)
// destroys the C++ object. A method called on anything but an object of its
// type (e.g. with '.' instead of ':') raises "bad self argument to
// `<Type>.<method>`: error converting Lua <type> to <Type>". A type with
// `is_open` refuses its members on a closed object (except those marked
// `runs_closed`). A type's `refuse` gives its own texts for these refusals.
// A type's `lookup` serves keys before its methods (names that live in the
// object, like an instance's exports).
// A type's `equals` gives `==` between two of its objects.
// A type's `collect` replaces destruction by the garbage collector: it leaves
// the object empty instead, so a finalizer that still reaches the object in the
// same collection finds it closed rather than destroyed.
#pragma once

#include <exception>
#include <lua.hpp>
#include <new>
#include <span>
#include <string>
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
  // No __index at all: reading any key raises Lua's own "attempt to index ... (a userdata
  // value)" error; only for types without methods, getters and lookup.
  kLuaError,
};

// A method: set `call` for a plain one, `start` for an asynchronous one (see
// async.h). Argument positions count self as 1.
template <class T>
struct Method {
  const char* name;
  HostResult (*call)(T& self, Args& args) = nullptr;
  Result<AsyncOperationPtr> (*start)(T& self, Args& args) = nullptr;
  bool runs_closed = false;  // also callable on a closed object
};

// A field: `get` pushes exactly one value; `read`, for a value that can fail
// to be read, pushes one value and returns 1, or returns the error (its Args
// hold the object at position 1 and the key at 2).
template <class T>
struct Getter {
  const char* name;
  void (*get)(lua_State* L, const T& self) = nullptr;
  HostResult (*read)(T& self, Args& args) = nullptr;
  bool runs_closed = false;
};

// What assigning to a field does: `set` gets the object at position 1, the key
// at 2 and the new value at 3, and returns ok or the error.
template <class T>
struct Setter {
  const char* name;
  Status (*set)(T& self, Args& args);
  bool runs_closed = false;
};

// A use the layer refused before any function of the type ran.
struct Refusal {
  enum class Reason {
    kNotSelf,      // a method called on something else (the value is at index 1)
    kClosed,       // a member used on a closed object
    kReadOnly,     // an assignment to a field without setter
    kNoSuchField,  // an assignment to any other key (the key is at index 2)
  };
  Reason reason;
  std::string_view type;    // the type's name
  std::string_view member;  // the method's or field's name, or the assigned key's text
};

// The layer's texts for refusals: bad self (see above); "runtime error:
// `<Type>.<member>` used on a closed <Type>"; the read-only-field error.
Error default_refusal(lua_State* L, const Refusal& refusal);

// The description of a type. It, and the arrays it points to, must outlive
// every state that uses it: define them as constants. The metatable is built
// once per state, on the first push.
template <class T>
struct UserdataType {
  const char* name;
  std::span<const Method<T>> methods = {};
  std::span<const Getter<T>> getters = {};
  UnknownKey unknown_key = UnknownKey::kNil;
  std::span<const Setter<T>> setters = {};
  // The `tostring` text of an object; null: Lua's default.
  std::string (*tostring)(const T& self) = nullptr;
  // Whether an object is still usable; null: objects never close.
  bool (*is_open)(const T& self) = nullptr;
  // The error for a refusal; null: default_refusal.
  Error (*refuse)(lua_State* L, const Refusal& refusal) = nullptr;
  // Keys served before the methods: pushes the value and returns 1, or returns
  // 0 to go on to the methods and getters (its Args hold the object at
  // position 1 and the key at 2). Null: none.
  HostResult (*lookup)(T& self, Args& args) = nullptr;
  // `==` between two objects of the type; null: identity.
  bool (*equals)(const T& a, const T& b) = nullptr;
  // Run by the garbage collector (or closing the state) instead of the
  // destructor, which then never runs: it must leave the object owning nothing
  // (`is_open` false) and must not raise. Null: the object is destroyed.
  void (*collect)(lua_State* L, T& self) = nullptr;
  // No __newindex at all: an assignment raises Lua's own "attempt to index
  // ... (a userdata value)" error, for types with no setters whose scripts
  // have always seen that text.
  bool lua_refuses_assignment = false;
};

// A class table: calling it (`Class(...)`) runs `constructor` with the
// arguments after the class table, so positions count from 1 either way;
// `tostring` gives "<name> class"; the `functions` are its fields (with
// `new` among them when the constructor should also be reachable as
// `Class.new(...)`). Its metatable is hidden. A class table whose
// constructor has no `call` is not callable and has no `new`.
struct ClassTable {
  const char* name;
  HostFunction constructor;
  std::span<const HostFunction> functions = {};
  bool with_new = false;
};

// Pushes a new class table. The `upvalues` values on top of the stack are
// popped and given to the constructor, which reads them with Args::upvalue.
// `table` must outlive the state: define it as a constant.
void push_class(lua_State* L, const ClassTable& table, int upvalues = 0);

// Pushes a new class table that also holds the methods of `type`, callable
// with the object as first argument (`Class.method(object, ...)`).
template <class T>
void push_class(lua_State* L, const ClassTable& table, const UserdataType<T>& type,
                int upvalues = 0);

// An object's environment: a table the object keeps alive (and reaches from
// C++ with push_environment), for the Lua values that belong to it.
// Moves `value` into a new userdata of `type` whose environment is the table
// on top of the stack (popped), and pushes it.
template <class T>
void push_userdata_with_environment(lua_State* L, const UserdataType<T>& type, T value);
// Pushes the environment of the userdata at `index`.
void push_environment(lua_State* L, int index);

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
// registers that under `type_key`. Every metamethod is a closure over the
// type (`type_key`); `index` null: __index is the methods table, else a
// closure over (type_key, methods); `newindex`, `tostring` and `eq` may be null.
void build_type_metatable(lua_State* L, const void* type_key, lua_CFunction gc, lua_CFunction index,
                          lua_CFunction newindex, lua_CFunction tostring, lua_CFunction eq);
// The text of a key in error messages.
std::string key_text(lua_State* L, int index);

template <class T>
const UserdataType<T>& upvalue_type(lua_State* L) {
  return *static_cast<const UserdataType<T>*>(lua_touserdata(L, lua_upvalueindex(1)));
}

template <class T>
const Method<T>& upvalue_method(lua_State* L) {
  return *static_cast<const Method<T>*>(lua_touserdata(L, lua_upvalueindex(2)));
}

template <class T>
Error refusal(lua_State* L, const UserdataType<T>& type, Refusal::Reason reason,
              std::string_view member) {
  const Refusal refused{reason, type.name, member};
  return type.refuse != nullptr ? type.refuse(L, refused) : default_refusal(L, refused);
}

// The object at 1 when it may run `member`, else the refusal.
template <class T>
Result<T*> usable_self(lua_State* L, const UserdataType<T>& type, const char* member,
                       bool runs_closed) {
  T* self = to_userdata(L, 1, type);
  if (self == nullptr) return refusal(L, type, Refusal::Reason::kNotSelf, member);
  if (type.is_open != nullptr && !runs_closed && !type.is_open(*self)) {
    return refusal(L, type, Refusal::Reason::kClosed, member);
  }
  return self;
}

template <class T>
int destroy_userdata(lua_State* L) {
  const UserdataType<T>& type = upvalue_type<T>(L);
  T* self = static_cast<T*>(lua_touserdata(L, 1));
  if (type.collect != nullptr) {
    type.collect(L, *self);
  } else {
    self->~T();
  }
  return 0;
}

// The *_step functions hold every C++ object of a call; their callers raise
// only after they have returned.
template <class T>
int call_method_step(lua_State* L) {
  const UserdataType<T>& type = upvalue_type<T>(L);
  const Method<T>& method = upvalue_method<T>(L);
  Args args(L, type.name, method.name);
  Result<T*> self = usable_self(L, type, method.name, method.runs_closed);
  if (!self.ok()) return settle(L, Status(std::move(self).error()), kTraceFromHostFunction);
  return settle(L, guard([&]() -> HostResult { return method.call(*self.value(), args); }),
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
  Result<T*> self = usable_self(L, type, method.name, method.runs_closed);
  if (!self.ok()) return settle_start(L, std::move(self).error());
  return settle_start(
      L, guard([&]() -> Result<AsyncOperationPtr> { return method.start(*self.value(), args); }));
}

template <class T>
int start_method(lua_State* L) {
  const int results = start_method_step<T>(L);
  if (results < 0) return lua_error(L);
  return results;
}

template <class T>
HostResult read_field(lua_State* L, const UserdataType<T>& type, const Getter<T>& getter) {
  Result<T*> self = usable_self(L, type, getter.name, getter.runs_closed);
  if (!self.ok()) return std::move(self).error();
  return guard([&]() -> HostResult {
    if (getter.read == nullptr) {
      getter.get(L, *self.value());
      return 1;
    }
    Args args(L, type.name, getter.name);
    return getter.read(*self.value(), args);
  });
}

template <class T>
HostResult look_up(lua_State* L, const UserdataType<T>& type) {
  T* self = to_userdata(L, 1, type);
  if (self == nullptr) return 0;
  Args args(L, type.name, "lookup");
  return guard([&]() -> HostResult { return type.lookup(*self, args); });
}

template <class T>
int index_step(lua_State* L) {
  const UserdataType<T>& type = upvalue_type<T>(L);
  if (type.lookup != nullptr) {
    const int found = settle(L, look_up(L, type), kTraceFromHostFunction);
    if (found != 0) return found;
  }
  lua_pushvalue(L, 2);
  lua_rawget(L, lua_upvalueindex(2));
  if (!lua_isnil(L, -1)) return 1;
  lua_pop(L, 1);
  if (lua_type(L, 2) == LUA_TSTRING) {
    const std::string_view key = lua_tostring(L, 2);
    for (const Getter<T>& getter : type.getters) {
      if (key == getter.name) return settle(L, read_field(L, type, getter), kTraceFromHostFunction);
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
bool has_getter(const UserdataType<T>& type, std::string_view key) {
  for (const Getter<T>& getter : type.getters) {
    if (key == getter.name) return true;
  }
  return false;
}

template <class T>
Status assign(lua_State* L, const UserdataType<T>& type) {
  if (lua_type(L, 2) != LUA_TSTRING) {
    return refusal(L, type, Refusal::Reason::kNoSuchField, key_text(L, 2));
  }
  const std::string_view key = lua_tostring(L, 2);
  for (const Setter<T>& setter : type.setters) {
    if (key != setter.name) continue;
    Result<T*> self = usable_self(L, type, setter.name, setter.runs_closed);
    if (!self.ok()) return std::move(self).error();
    Args args(L, type.name, setter.name);
    return guard([&]() -> Status { return setter.set(*self.value(), args); });
  }
  return refusal(L, type,
                 has_getter(type, key) ? Refusal::Reason::kReadOnly : Refusal::Reason::kNoSuchField,
                 key);
}

template <class T>
int newindex_step(lua_State* L) {
  const int results = settle(L, assign(L, upvalue_type<T>(L)), kTraceFromHostFunction);
  return results < 0 ? -1 : 0;
}

template <class T>
int newindex_userdata(lua_State* L) {
  if (newindex_step<T>(L) < 0) return lua_error(L);
  return 0;
}

template <class T>
int tostring_step(lua_State* L) {
  const UserdataType<T>& type = upvalue_type<T>(L);
  Result<T*> self = usable_self(L, type, "tostring", /*runs_closed=*/true);
  if (!self.ok()) return settle(L, Status(std::move(self).error()), kTraceFromHostFunction);
  return settle(L, guard([&]() -> HostResult {
                  const std::string text = type.tostring(*self.value());
                  lua_pushlstring(L, text.data(), text.size());
                  return 1;
                }),
                kTraceFromHostFunction);
}

template <class T>
int tostring_userdata(lua_State* L) {
  const int results = tostring_step<T>(L);
  if (results < 0) return lua_error(L);
  return results;
}

// Sets the methods of `type` into the table on top.
template <class T>
void set_methods(lua_State* L, const UserdataType<T>& type) {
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
}

// Lua calls __eq only with two objects sharing it, so both are of the type.
template <class T>
int equal_userdata(lua_State* L) {
  const UserdataType<T>& type = upvalue_type<T>(L);
  lua_pushboolean(L, type.equals(*static_cast<const T*>(lua_touserdata(L, 1)),
                                 *static_cast<const T*>(lua_touserdata(L, 2))));
  return 1;
}

template <class T>
void push_type_metatable(lua_State* L, const UserdataType<T>& type) {
  if (push_registered_metatable(L, &type)) return;
  lua_createtable(L, 0, static_cast<int>(type.methods.size()));
  set_methods(L, type);
  const bool plain_index =
      type.getters.empty() && type.unknown_key == UnknownKey::kNil && type.lookup == nullptr;
  build_type_metatable(L, &type, &destroy_userdata<T>, plain_index ? nullptr : &index_userdata<T>,
                       type.lua_refuses_assignment ? nullptr : &newindex_userdata<T>,
                       type.tostring == nullptr ? nullptr : &tostring_userdata<T>,
                       type.equals == nullptr ? nullptr : &equal_userdata<T>);
  if (type.unknown_key == UnknownKey::kLuaError) {
    lua_pushnil(L);
    lua_setfield(L, -2, "__index");
  }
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
void push_userdata_with_environment(lua_State* L, const UserdataType<T>& type, T value) {
  push_userdata(L, type, std::move(value));
  lua_insert(L, -2);
  lua_setfenv(L, -2);
}

template <class T>
void push_class(lua_State* L, const ClassTable& table, const UserdataType<T>& type, int upvalues) {
  push_class(L, table, upvalues);
  detail::set_methods(L, type);
}

template <class T>
T* to_userdata(lua_State* L, int index, const UserdataType<T>& type) {
  if (!detail::has_metatable(L, index, &type)) return nullptr;
  return static_cast<T*>(lua_touserdata(L, index));
}

}  // namespace varnok::lua
