// The owning handle of a LuaJIT state, the factory of the per-call state, and
// the two values every state carries: the JSON null sentinel and the array marker.
#pragma once

#include <cstddef>
#include <lua.hpp>
#include <utility>

#include "absl/status/statusor.h"

namespace varnok::lua {

// Owns one lua_State and closes it when destroyed (or reset). Move-only.
class State {
 public:
  State() noexcept = default;
  explicit State(lua_State* state) noexcept : state_(state) {}
  State(State&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  State& operator=(State&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { reset(); }

  lua_State* get() const noexcept { return state_; }
  explicit operator bool() const noexcept { return state_ != nullptr; }
  // Closes the state now (finalising every userdata in it).
  void reset() noexcept;

 private:
  lua_State* state_ = nullptr;
};

enum class Allocator {
  kLuaJit,  // luaL_newstate: LuaJIT's built-in allocator
  kSystem,  // lua_newstate with malloc/realloc/free
};

// Chosen by bench/lua/lua_state_bench (the system allocator makes a state with
// its libraries and closes it several times faster; LuaJIT maps and unmaps
// fresh arenas for every state).
inline constexpr Allocator kDefaultAllocator = Allocator::kSystem;

// Holds a fresh state with the whole script environment, with room to spare.
inline constexpr size_t kDefaultSmallBlockRegion = size_t{256} << 10;

struct CallStateOptions {
  Allocator allocator = kDefaultAllocator;
  // Bytes the state may hold (its Lua heap and what host code charges, see
  // memory.h); 0: no cap. Past it, script code meets LuaJIT's own memory
  // error; after that error it may use 64 KiB more (enough to answer) until
  // a collection makes room again. Needs the system allocator, which counts;
  // LuaJIT's does not.
  size_t memory_limit = 0;
  // Bytes of one region the system allocator carves the state's small blocks from, made
  // with the state and freed with it in one piece (see lua/src/small_block_region.h); past
  // it, small blocks come from malloc. 0: every block from malloc.
  size_t small_block_region = kDefaultSmallBlockRegion;
};

// Makes the state of one lambda call: the base library (with `coroutine`),
// `package`, `table`, `io`, `os`, `string`, `math`, `bit` and `jit`; neither
// `debug` nor `ffi`. `package.loadlib` raises a safety error, the C-library
// searcher is replaced by one that only explains that C modules cannot be
// loaded, and the all-in-one C searcher is removed. The JIT compiler is on.
// The array marker and the null sentinel are registered.
// Scripts cannot end the process: `os.exit` raises "os.exit is not available
// to lambdas", and `load`, `loadstring`, `loadfile`, `dofile` and the Lua-file
// searcher of `require` load text chunks only (LuaJIT's bytecode loader trusts
// its input; crafted bytecode crashes the process).
// A state of the system allocator counts its bytes (memory.h); closing one
// that grew large hands the freed memory back to the system.
// Fails with INTERNAL when the state cannot be made (out of memory), and with
// INVALID_ARGUMENT for a memory limit with LuaJIT's allocator.
absl::StatusOr<State> make_call_state(const CallStateOptions& options);
absl::StatusOr<State> make_call_state(Allocator allocator = kDefaultAllocator);

// JSON null: the light userdata with address zero.
void push_null(lua_State* L);
bool is_null(lua_State* L, int index);

// The one array-marker table of the state (made on first use when the state
// did not come from make_call_state): a table whose only field is
// `__metatable` = false, used as the metatable of tables that are JSON arrays.
void push_array_marker(lua_State* L);
// Whether the value at `index` is a table whose metatable is the array marker.
bool has_array_marker(lua_State* L, int index);
// Makes the array marker the metatable of the table at `index`.
void set_array_marker(lua_State* L, int index);

}  // namespace varnok::lua
