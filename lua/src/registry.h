// Keys of the values that the binding layer keeps in a state's Lua registry.
// Each key is the address of a distinct constant, used as a light userdata, so
// it cannot collide with string or integer keys that anyone else uses.
#pragma once

#include <lua.hpp>

namespace varnok::lua::internal {

struct RegistryKey {
  char unused = 0;
};

inline constexpr RegistryKey kArrayMarkerKey{};
inline constexpr RegistryKey kNullKey{};
inline constexpr RegistryKey kErrorMetatableKey{};
inline constexpr RegistryKey kAsyncFactoryKey{};
inline constexpr RegistryKey kOperationMetatableKey{};
inline constexpr RegistryKey kWakerKey{};
inline constexpr RegistryKey kStopMessageKey{};
// Never stored: its address is the pending marker that async host functions yield.
inline constexpr RegistryKey kPendingMarker{};

inline void* key_address(const void* key) { return const_cast<void*>(key); }

// Lua 5.1 has no lua_absindex.
inline int absolute_index(lua_State* L, int index) {
  return (index > 0 || index <= LUA_REGISTRYINDEX) ? index : lua_gettop(L) + index + 1;
}

// Pushes registry[key] (nil when unset).
void push_registered(lua_State* L, const void* key);
// Pops the top value into registry[key].
void set_registered(lua_State* L, const void* key);

}  // namespace varnok::lua::internal
