// Shared pieces of the `wasmer` Lua bindings: the userdata kinds, class registration, errors
// and the conversion between Lua values and WebAssembly values.
#pragma once

#include <cstdint>
#include <lua.hpp>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine.h"

namespace varnok::wasmer {

// Registry names of the metatables, one per class.
inline constexpr char kStoreType[] = "wasmer.Store";
inline constexpr char kModuleType[] = "wasmer.Module";
inline constexpr char kImportsType[] = "wasmer.Imports";
inline constexpr char kInstanceType[] = "wasmer.Instance";
inline constexpr char kExportsType[] = "wasmer.Exports";
inline constexpr char kMemoryType[] = "wasmer.Memory";
inline constexpr char kValueType[] = "wasmer.Value";
inline constexpr char kWasmPtrType[] = "wasmer.WasmPtr_u8";

// Registry reference to the Lua table holding an instance's host functions; dropped (set to
// LUA_NOREF) when the instance is collected.
struct HostTable {
  int ref = LUA_NOREF;
};

// Userdata payloads. __gc resets a payload to its empty state rather than leaving it
// destroyed, so a finalizer that touches an already finalized object finds "released".
struct StoreObject {
  std::shared_ptr<Store> store;
};
struct ModuleObject {
  std::shared_ptr<Module> module;
};
struct MemoryObject {
  std::shared_ptr<Memory> memory;
};
struct InstanceObject {
  std::shared_ptr<Instance> instance;
  std::shared_ptr<HostTable> hosts;
};
struct ValueObject {
  WasmValue value;
};
struct WasmPtrObject {
  uint32_t offset = 0;
};

// Makes a userdata of payload T with the metatable `type`.
template <class T, class... Args>
T* push_object(lua_State* L, const char* type, Args&&... args) {
  static_assert(alignof(T) <= alignof(double), "userdata memory is only double-aligned");
  void* memory = lua_newuserdata(L, sizeof(T));
  T* object = new (memory) T{std::forward<Args>(args)...};
  luaL_getmetatable(L, type);
  lua_setmetatable(L, -2);
  return object;
}

template <class T>
T* check_object(lua_State* L, int index, const char* type) {
  return static_cast<T*>(luaL_checkudata(L, index, type));
}

template <class T>
T* test_object(lua_State* L, int index, const char* type) {
  void* data = lua_touserdata(L, index);
  if (data == nullptr || !lua_getmetatable(L, index)) return nullptr;
  luaL_getmetatable(L, type);
  bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same ? static_cast<T*>(data) : nullptr;
}

// The __gc of payload T.
template <class T>
int release_object(lua_State* L) {
  T* object = static_cast<T*>(lua_touserdata(L, 1));
  if (object != nullptr) *object = T{};
  return 0;
}

// Raises `message` as a Lua error, prefixed with the calling script's position.
[[noreturn]] void raise_error(lua_State* L, std::string_view message);
[[noreturn]] void raise_status(lua_State* L, const absl::Status& status);

// Argument `index` as a whole number from 0 to `max`.
uint64_t check_whole(lua_State* L, int index, uint64_t max);

// The WebAssembly value of kind `kind` for the Lua value at `index`: a number that the kind
// can hold exactly (integers in the signed or unsigned range; floats as is) or a Value of that
// kind. Otherwise nullopt and `problem` says why.
std::optional<WasmValue> to_wasm_value(lua_State* L, int index, ValueKind kind,
                                       std::string* problem);
// Pushes a value as a Lua number (i64 beyond 2^53 loses precision).
void push_wasm_value(lua_State* L, const WasmValue& value);

// "i32", ... for Lua's type names of the value at `index` ("Value(i64)" for Values).
std::string describe_lua_value(lua_State* L, int index);

// Registers a class: a metatable `type` (with `metamethods`, methods as __index unless one is
// given, and a hidden __metatable), and in the table at `module_index` a class table `name`
// holding the methods, the `statics` and `new`, callable as a constructor.
void define_class(lua_State* L, int module_index, const char* name, const char* type,
                  const luaL_Reg* methods, const luaL_Reg* metamethods, const luaL_Reg* statics,
                  lua_CFunction constructor);

// Counts nested entries into WebAssembly for one Lua state (shared by its coroutines).
class NestingGuard {
 public:
  // Enters one level unless the nesting limit is reached (see entered()).
  explicit NestingGuard(lua_State* L);
  ~NestingGuard() {
    if (entered_) --*depth_;
  }
  bool entered() const { return entered_; }
  // The error text for a call that could not enter.
  static std::string too_deep();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  int* depth_;
  bool entered_ = false;
};

// The live memory of the Memory argument at `index` (raises for anything else or a released one).
Memory& check_memory(lua_State* L, int index);

// Class registration, one per file.
void register_store_and_module(lua_State* L, int module_index);
void register_memory(lua_State* L, int module_index);
void register_value_and_pointer(lua_State* L, int module_index);
void register_instance(lua_State* L, int module_index);

}  // namespace varnok::wasmer
