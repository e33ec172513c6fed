// What a call state's memory use is, and how host code counts memory it holds
// for a state outside the Lua heap (such as WebAssembly memories) toward the
// state's cap.
#pragma once

#include <cstddef>
#include <lua.hpp>
#include <optional>
#include <string_view>

namespace varnok::lua {

// The message of LuaJIT's own memory error, which a state meets past its cap.
inline constexpr std::string_view kNotEnoughMemory = "not enough memory";

struct MemoryUse {
  // Bytes of the Lua heap plus what host code charged, now.
  size_t in_use = 0;
  // The most `in_use` has been since the state was made.
  size_t peak = 0;
};

// The state's memory use; nullopt for a state that does not count (one made
// with LuaJIT's own allocator, or by someone else). Any thread of the state.
std::optional<MemoryUse> memory_use(lua_State* L);

// Counts `bytes` that host code is about to hold for the state. False, with
// nothing counted, when that would pass the state's cap: the host code then
// fails the way its operation fails without memory. Always true for a state
// without a cap. On the thread that runs the state.
bool charge_memory(lua_State* L, size_t bytes);

// Gives back bytes counted by charge_memory. Never fails.
void release_memory(lua_State* L, size_t bytes);

}  // namespace varnok::lua
