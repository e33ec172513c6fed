// The objects of the `wasmer` Lua module: their payloads, their userdata types and the
// functions that put their class tables into the module table.
#pragma once

#include <cstdint>
#include <lua.hpp>
#include <memory>

#include "engine.h"
#include "varnok/lua/userdata.h"

namespace varnok::wasmer::bindings {

// The Lua table of an instance's host functions, by registry reference; dropped (set to
// LUA_NOREF) when the instance is collected.
struct HostTable {
  int ref = LUA_NOREF;
};

// Payloads. Collection leaves an object empty (its type's `collect`), which the type reports
// as "the ... was released" to a finalizer that still reaches it.
struct StoreObject {
  std::shared_ptr<Store> store;
};
struct ModuleObject {
  std::shared_ptr<Module> module;
};
struct MemoryObject {
  std::shared_ptr<Memory> memory;
};
// Its environment: {module = Module, imports = Imports or nil, exports = Exports}.
struct InstanceObject {
  std::shared_ptr<Instance> instance;
  std::shared_ptr<HostTable> hosts;
};
// Their environments hold everything; see lua_instance.cc.
struct ImportsObject {};
struct ExportsObject {};
struct ValueObject {
  WasmValue value;
};
struct WasmPtrObject {
  uint32_t offset = 0;
};

extern const lua::UserdataType<StoreObject> kStoreType;
extern const lua::UserdataType<ModuleObject> kModuleType;
extern const lua::UserdataType<MemoryObject> kMemoryType;
extern const lua::UserdataType<InstanceObject> kInstanceType;
extern const lua::UserdataType<ImportsObject> kImportsType;
extern const lua::UserdataType<ExportsObject> kExportsType;
extern const lua::UserdataType<ValueObject> kValueType;
extern const lua::UserdataType<WasmPtrObject> kWasmPtrType;

// Each sets its class tables into the table on top of the stack.
void set_store_and_module_classes(lua_State* L);
void set_memory_class(lua_State* L);
void set_value_and_pointer_classes(lua_State* L);
void set_instance_classes(lua_State* L);

}  // namespace varnok::wasmer::bindings
