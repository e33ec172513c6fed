// Class tables and userdata objects shared by the four peripheral classes: a callable class
// table, objects with methods and properties, Lua errors raised from failure values.
#pragma once

#include <lua.hpp>
#include <new>
#include <utility>

#include "absl/status/status.h"

namespace varnok::periphery::lua {

struct Property {
  const char* name;
  lua_CFunction get;  // called with the object; returns one value
  lua_CFunction set;  // called with the object and the new value; null when read-only
};

struct ClassSpec {
  const char* name;            // "Serial": the prefix of its errors and its tostring text
  const char* registry_key;    // where the objects' metatable lives in the registry
  const luaL_Reg* methods;     // ends with {nullptr, nullptr}
  const Property* properties;  // ends with {nullptr, nullptr, nullptr}
  lua_CFunction gc;            // collect<T>
  lua_CFunction tostring;
};

// Pushes a new class table; calling it runs `construct` as its __call metamethod (argument 1 is
// the class table), with the `upvalues` values popped from the stack as upvalues.
void push_class(lua_State* L, const ClassSpec& class_spec, lua_CFunction construct, int upvalues);

// Raises `status` as a Lua error, prefixed with the caller's position like luaL_error. The
// status is emptied before the non-local exit so that nothing it owns is left behind.
int raise(lua_State* L, absl::Status&& status);

// The memory of one object. `object` is null before construction and after collection, which
// every access treats like a closed object.
template <class T>
struct Slot {
  T* object = nullptr;
  alignas(T) unsigned char storage[sizeof(T)];
};

void set_metatable(lua_State* L, const ClassSpec& class_spec);
void* test_slot(lua_State* L, int index, const ClassSpec& class_spec);
int raise_not_object(lua_State* L, int index, const ClassSpec& class_spec, const char* operation);
int raise_closed(lua_State* L, const ClassSpec& class_spec, const char* operation);

// Pushes an empty object; the device is opened afterwards and moved in with emplace, so a
// failing open leaves only an empty object for the collector.
template <class T>
Slot<T>* push_slot(lua_State* L, const ClassSpec& class_spec) {
  static_assert(alignof(Slot<T>) <= alignof(double), "Lua aligns userdata like a double");
  Slot<T>* slot = new (lua_newuserdata(L, sizeof(Slot<T>))) Slot<T>();
  set_metatable(L, class_spec);
  return slot;
}

template <class T>
void emplace(Slot<T>* slot, T&& value) {
  slot->object = new (slot->storage) T(std::move(value));
}

// The object at `index` even when closed; raises when the value is none of `class_spec`'s objects
// (typically a method called with '.' instead of ':') or has been collected.
template <class T>
T& check_object(lua_State* L, int index, const ClassSpec& class_spec, const char* operation) {
  auto* slot = static_cast<Slot<T>*>(test_slot(L, index, class_spec));
  if (slot == nullptr) raise_not_object(L, index, class_spec, operation);
  if (slot->object == nullptr) raise_closed(L, class_spec, operation);
  return *slot->object;
}

// As check_object, and raises when the object has been closed.
template <class T>
T& check_open(lua_State* L, int index, const ClassSpec& class_spec, const char* operation) {
  T& object = check_object<T>(L, index, class_spec, operation);
  if (!object.is_open()) raise_closed(L, class_spec, operation);
  return object;
}

// __gc: releases the device and everything the object owns. Harmless when called again. The
// metatable's __gc checks that argument 1 is an object of the class before calling it.
template <class T>
int collect(lua_State* L) {
  auto* slot = static_cast<Slot<T>*>(lua_touserdata(L, 1));
  if (slot->object != nullptr) {
    T* object = slot->object;
    slot->object = nullptr;
    object->~T();
  }
  return 0;
}

}  // namespace varnok::periphery::lua
