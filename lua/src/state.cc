// The per-call LuaJIT state: its allocator, libraries and safety restrictions,
// and the null sentinel and array marker.
#include "varnok/lua/state.h"

#include <cstdio>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "memory_account.h"
#include "registry.h"
#include "script_safety.h"
#include "state_slot.h"
#include "varnok/lua/error.h"
#include "varnok/lua/host_function.h"
#include "varnok/lua/stop.h"

namespace varnok::lua {
namespace {

// Reached only by an error outside any protected call, which this layer never
// makes; LuaJIT aborts the process after this returns.
int on_panic(lua_State* L) {
  const char* message = lua_tostring(L, -1);
  std::fprintf(stderr, "unprotected error in a Lua state: %s\n", message ? message : "?");
  return 0;
}

// ---- Safety restrictions --------------------------------------------------

HostResult refuse_loadlib(Args&) {
  return Error::safety("package.loadlib is disabled in safe mode");
}

constexpr HostFunction kRefusedLoadlib{"loadlib", &refuse_loadlib};

// Takes the place of the C-library searcher: a searcher returns a text to say
// why it found nothing, and `require` lists it in its "module not found" error.
int refuse_c_modules(lua_State* L) {
  lua_pushliteral(L, "\n\tcan't load C modules in safe mode");
  return 1;
}

void restrict_package(lua_State* L) {
  lua_getglobal(L, LUA_LOADLIBNAME);
  push_function(L, kRefusedLoadlib);
  lua_setfield(L, -2, "loadlib");
  lua_getfield(L, -1, "loaders");
  lua_pushcfunction(L, refuse_c_modules);
  lua_rawseti(L, -2, 3);
  lua_pushnil(L);
  lua_rawseti(L, -2, 4);
  lua_pop(L, 2);
}

// ---- Set-up, run protected ------------------------------------------------

struct Library {
  const char* name;
  lua_CFunction open;
};

// luaL_openlibs would also open `debug` and make `ffi` loadable; LuaJIT wants
// each library opened by a call with its name as the argument.
constexpr Library kCallLibraries[] = {
    {"", luaopen_base},
    {LUA_LOADLIBNAME, luaopen_package},
    {LUA_TABLIBNAME, luaopen_table},
    {LUA_IOLIBNAME, luaopen_io},
    {LUA_OSLIBNAME, luaopen_os},
    {LUA_STRLIBNAME, luaopen_string},
    {LUA_MATHLIBNAME, luaopen_math},
    {LUA_BITLIBNAME, luaopen_bit},
    {LUA_JITLIBNAME, luaopen_jit},
};

int set_up_call_state(lua_State* L) {
  for (const Library& library : kCallLibraries) {
    lua_pushcfunction(L, library.open);
    lua_pushstring(L, library.name);
    lua_call(L, 1, 0);
  }
  restrict_package(L);
  internal::restrict_exit(L);
  internal::restrict_loading_to_text(L);
  luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_ON);
  // A call's state is short-lived: compiling its 100-iteration loops costs more (a machine
  // code area mapped, protected and unmapped per state) than it saves. bench/lua
  // jit_params_bench, one run: the `work` handler body in a fresh state 1,167 us CPU with
  // the default hotloop=56, 98 us with 1000 (0.08 x); a 3-million-iteration loop 22.5 ms
  // with either (1.00 x; 51 ms interpreted), so long loops are still compiled.
  lua_getglobal(L, LUA_JITLIBNAME);
  lua_getfield(L, -1, "opt");
  lua_getfield(L, -1, "start");
  lua_pushliteral(L, "hotloop=1000");
  lua_call(L, 1, 0);
  lua_pop(L, 2);
  push_array_marker(L);
  lua_pop(L, 1);
  push_null(L);
  internal::set_registered(L, &internal::kNullKey);
  keep_stop_message(L);
  return 0;
}

// ---- Allocation -----------------------------------------------------------

lua_State* new_state(const CallStateOptions& options) {
  if (options.allocator == Allocator::kSystem) {
    auto heap =
        std::make_unique<internal::StateHeap>(options.memory_limit, options.small_block_region);
    if (lua_State* L = lua_newstate(internal::counting_allocate, heap.get())) {
      heap.release();  // closed with the state, in State::reset
      return L;
    }
    // LuaJIT builds without GC64 refuse custom allocators on 64-bit hosts
    // (lua_newstate gives NULL); fall back to the built-in one there, which
    // cannot count.
    if (options.memory_limit != 0) return nullptr;
  }
  return luaL_newstate();
}

}  // namespace

namespace internal {

absl::Status set_up_new_state(lua_State* L) {
  lua_atpanic(L, on_panic);
  if (lua_cpcall(L, set_up_call_state, nullptr) != 0) {
    const char* message = lua_tostring(L, -1);
    return absl::InternalError(std::string("failed to set up a Lua state: ") +
                               (message ? message : "unknown error"));
  }
  return absl::OkStatus();
}

}  // namespace internal

void State::reset() noexcept {
  if (state_ == nullptr) return;
  lua_State* L = std::exchange(state_, nullptr);
  // The heap outlives the close: freeing the state's blocks still counts.
  internal::StateHeap* heap = internal::heap_of(L);
  // Finalizers still pending run at the close: a script's own would run with no deadline
  // left to stop them, so they are stopped at their first instruction (C finalizers, which
  // release what host functions opened, run to their end).
  request_stop(L);
  if (heap != nullptr && heap->slot != nullptr) {
    heap->slot->end(L);
    return;
  }
  lua_close(L);
  if (heap != nullptr) internal::close_heap(heap);
}

absl::StatusOr<State> make_call_state(Allocator allocator) {
  return make_call_state(CallStateOptions{.allocator = allocator});
}

absl::StatusOr<State> make_call_state(const CallStateOptions& options) {
  if (options.memory_limit != 0 && options.allocator != Allocator::kSystem) {
    return absl::InvalidArgumentError("a memory limit needs the system allocator, which counts");
  }
  State state(new_state(options));
  if (!state) return absl::InternalError("failed to create a Lua state: out of memory");
  if (absl::Status set_up = internal::set_up_new_state(state.get()); !set_up.ok()) return set_up;
  return state;
}

void push_null(lua_State* L) { lua_pushlightuserdata(L, nullptr); }

bool is_null(lua_State* L, int index) {
  return lua_type(L, index) == LUA_TLIGHTUSERDATA && lua_touserdata(L, index) == nullptr;
}

void push_array_marker(lua_State* L) {
  internal::push_registered(L, &internal::kArrayMarkerKey);
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 1);
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_pushvalue(L, -1);
  internal::set_registered(L, &internal::kArrayMarkerKey);
}

bool has_array_marker(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TTABLE || !lua_getmetatable(L, index)) return false;
  internal::push_registered(L, &internal::kArrayMarkerKey);
  const bool marked = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return marked;
}

void set_array_marker(lua_State* L, int index) {
  index = internal::absolute_index(L, index);
  push_array_marker(L);
  lua_setmetatable(L, index);
}

}  // namespace varnok::lua
