// What a call state's memory use is, and how host code counts memory it holds
// for a state outside the Lua heap (such as WebAssembly memories) toward the
// state's cap.
#pragma once

#include <cstddef>
#include <lua.hpp>
#include <optional>
#include <string_view>

namespace varnok::lua {

namespace internal {
struct MemoryAccount;
}  // namespace internal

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
// nothing counted, when that would pass the state's cap (after a refusal, of
// the script's or of a charge, the cap and the 64 KiB that scripts get to
// answer with, as for script code): the host code then fails the way its
// operation fails without memory. Always true for a state without a cap. On
// the thread that runs the state.
bool charge_memory(lua_State* L, size_t bytes);

// Gives back bytes counted by charge_memory. Never fails.
void release_memory(lua_State* L, size_t bytes);

// The state's count as a host object sees it that holds memory for the state
// and may outlive the coroutine that made it, though not the state: its
// finalizers run before the count goes. For a state that does not count it
// admits everything.
class HostMemory {
 public:
  explicit HostMemory(lua_State* L);

  // Bytes that may still be charged; nullopt when nothing caps the state.
  std::optional<size_t> available() const;
  // As charge_memory.
  bool charge(size_t bytes);
  // As release_memory.
  void release(size_t bytes);

 private:
  internal::MemoryAccount* account_;
};

}  // namespace varnok::lua
