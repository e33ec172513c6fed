// Asynchronous host functions: the operation handle, the poll and results
// functions, the per-state wrapper factory and the waker.
#include "varnok/lua/async.h"

#include <new>
#include <string>
#include <utility>

#include "registry.h"
#include "varnok/exec/wait_scope.h"
#include "varnok/lua/coroutine.h"
#include "varnok/lua/error_object.h"
#include "varnok/lua/state.h"

namespace varnok::lua {
namespace {

// ---- The wrapper ----------------------------------------------------------

// Called with the C functions start, poll and results, it returns the function
// that scripts call. `poll` yields the pending marker itself (a C function may
// end with a yield); a resumption makes that call return whatever the resumer
// passed, so only the handle itself, which scripts never see, means "ended".
constexpr char kWrapperFactorySource[] = R"lua(
local start, poll, results = ...
return function(...)
  local operation = start(...)
  while poll(operation) ~= operation do end
  return results(operation)
end
)lua";

// The factory as stripped bytecode, made once per process. Loaded under the
// chunk name "=[C]" and without line information, the wrapper's frame reads
// "[C]: in function '<name>'" in tracebacks, like any other host function.
std::string dump_wrapper_factory() {
  State state(luaL_newstate());
  lua_State* L = state.get();
  lua_pushcfunction(L, luaopen_string);
  lua_pushstring(L, LUA_STRLIBNAME);
  lua_call(L, 1, 0);
  lua_getglobal(L, LUA_STRLIBNAME);
  lua_getfield(L, -1, "dump");
  luaL_loadbuffer(L, kWrapperFactorySource, sizeof(kWrapperFactorySource) - 1, "=[C]");
  lua_pushboolean(L, 1);
  lua_call(L, 2, 1);
  size_t length = 0;
  const char* data = lua_tolstring(L, -1, &length);
  return std::string(data, length);
}

const std::string& wrapper_factory_bytecode() {
  static const std::string bytecode = dump_wrapper_factory();
  return bytecode;
}

void push_wrapper_factory(lua_State* L) {
  internal::push_registered(L, &internal::kAsyncFactoryKey);
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);
  const std::string& bytecode = wrapper_factory_bytecode();
  if (luaL_loadbufferx(L, bytecode.data(), bytecode.size(), "=[C]", "b") != 0) {
    lua_error(L);  // only out of memory
  }
  lua_pushvalue(L, -1);
  internal::set_registered(L, &internal::kAsyncFactoryKey);
}

// ---- The operation handle ---------------------------------------------------

struct OperationSlot {
  AsyncOperationPtr operation;
  bool ready = false;
};

int operation_gc(lua_State* L) {
  static_cast<OperationSlot*>(lua_touserdata(L, 1))->~OperationSlot();
  return 0;
}

void push_operation_metatable(lua_State* L) {
  internal::push_registered(L, &internal::kOperationMetatableKey);
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 2);
  lua_pushcfunction(L, operation_gc);
  lua_setfield(L, -2, "__gc");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_pushvalue(L, -1);
  internal::set_registered(L, &internal::kOperationMetatableKey);
}

OperationSlot* to_slot(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return nullptr;
  push_operation_metatable(L);
  const bool is_slot = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return is_slot ? static_cast<OperationSlot*>(lua_touserdata(L, index)) : nullptr;
}

const Waker& state_waker(lua_State* L) {
  static const Waker kNoWaker;
  internal::push_registered(L, &internal::kWakerKey);
  const auto* waker = static_cast<const Waker*>(lua_touserdata(L, -1));
  lua_pop(L, 1);  // the registry keeps it alive
  return waker != nullptr ? *waker : kNoWaker;
}

int waker_gc(lua_State* L) {
  static_cast<Waker*>(lua_touserdata(L, 1))->~Waker();
  return 0;
}

// ---- poll and results -------------------------------------------------------

constexpr int kYield = -2;

// All C++ objects of a poll live here; the caller yields or raises after.
int poll_step(lua_State* L) {
  OperationSlot* slot = to_slot(L, 1);
  if (slot == nullptr || slot->operation == nullptr) {
    push_error_object(L, Error::runtime("the operation has already ended"), kTraceFromCaller);
    return -1;
  }
  const Waker& waker = state_waker(L);
  Poll poll = detail::guard([&]() -> Poll { return slot->operation->poll(waker); });
  // On a fiber with waits (a service call), the operation parks the fiber
  // rather than yielding the coroutine: the wait then passes through every
  // coroutine of the script, and through C functions that cannot yield.
  if (exec::WaitScope* waits = exec::WaitScope::current()) {
    while (std::holds_alternative<Pending>(poll)) {
      if (waits->park() == exec::WaitEnd::kStopped) {
        poll = Error::stop();
        break;
      }
      poll = detail::guard([&]() -> Poll { return slot->operation->poll(waker); });
    }
  }
  if (std::holds_alternative<Pending>(poll)) {
    push_pending_marker(L);
    return kYield;
  }
  if (std::holds_alternative<Ready>(poll)) {
    slot->ready = true;
    lua_pushvalue(L, 1);
    return 1;
  }
  slot->operation.reset();
  push_error_object(L, std::get<Error>(std::move(poll)), kTraceFromCaller);
  return -1;
}

int poll_operation(lua_State* L) {
  const int results = poll_step(L);
  if (results == kYield) return lua_yield(L, 1);
  if (results < 0) return lua_error(L);
  return results;
}

int results_step(lua_State* L) {
  OperationSlot* slot = to_slot(L, 1);
  if (slot == nullptr || slot->operation == nullptr || !slot->ready) {
    push_error_object(L, Error::runtime("the operation has not ended"), kTraceFromCaller);
    return -1;
  }
  const int results = detail::settle(
      L, detail::guard([&]() -> HostResult { return slot->operation->push_results(L); }),
      kTraceFromCaller);
  slot->operation.reset();
  return results;
}

int operation_results(lua_State* L) {
  const int results = results_step(L);
  if (results < 0) return lua_error(L);
  return results;
}

// ---- Plain async functions --------------------------------------------------

int start_step(lua_State* L) {
  const auto* function = static_cast<const AsyncFunction*>(lua_touserdata(L, lua_upvalueindex(1)));
  Args args(L, {}, function->name);
  return detail::settle_start(
      L, detail::guard([&]() -> Result<AsyncOperationPtr> { return function->start(args); }));
}

int start_async_function(lua_State* L) {
  const int results = start_step(L);
  if (results < 0) return lua_error(L);
  return results;
}

}  // namespace

void set_waker(lua_State* L, Waker waker) {
  void* memory = lua_newuserdata(L, sizeof(Waker));
  new (memory) Waker(std::move(waker));
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, waker_gc);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  internal::set_registered(L, &internal::kWakerKey);
}

void push_async_function(lua_State* L, const AsyncFunction& function) {
  lua_pushlightuserdata(L, const_cast<AsyncFunction*>(&function));
  lua_pushcclosure(L, start_async_function, 1);
  detail::wrap_async_start(L);
}

namespace detail {

void wrap_async_start(lua_State* L) {
  push_wrapper_factory(L);
  lua_insert(L, -2);
  lua_pushcfunction(L, poll_operation);
  lua_pushcfunction(L, operation_results);
  lua_call(L, 3, 1);
}

void push_operation(lua_State* L, AsyncOperationPtr operation) {
  push_operation_metatable(L);
  void* memory = lua_newuserdata(L, sizeof(OperationSlot));
  new (memory) OperationSlot{std::move(operation)};
  lua_insert(L, -2);
  lua_setmetatable(L, -2);
}

int settle_start(lua_State* L, Result<AsyncOperationPtr>&& started) {
  if (!started.ok()) {
    push_error_object(L, std::move(started).error(), kTraceFromCaller);
    return -1;
  }
  push_operation(L, std::move(started).value());
  return 1;
}

}  // namespace detail
}  // namespace varnok::lua
