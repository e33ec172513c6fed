// Asynchronous host functions: functions that start an operation and wait
// until it has ended, then return its results or raise its error like an
// ordinary call.
//
// On a fiber with a wait scope (exec/wait_scope.h: every call of the service)
// the wait parks the fiber, whatever Lua or C frames lie between the handler
// and the function: coroutines of the script, pcall, a table.sort comparator.
// Elsewhere the function yields the pending marker from the calling coroutine
// while the operation has not ended, and every resumption polls it again; the
// Lua side is then a small wrapper closure around three C functions (start,
// poll, results), since LuaJIT's C functions cannot continue after a yield,
// and where the caller cannot be suspended (the main thread, a table.sort
// comparator, a gsub callback) the yield fails with LuaJIT's error "attempt to
// yield across C-call boundary", raised from the call.
#pragma once

#include <functional>
#include <lua.hpp>
#include <memory>
#include <utility>
#include <variant>

#include "varnok/lua/error.h"
#include "varnok/lua/host_function.h"

namespace varnok::lua {

// Tells whoever drives the coroutine that an operation may make progress
// when polled again. Callable from any thread, any number of times, also
// while the coroutine is running; the driver has to coalesce wake-ups, and a
// spurious resumption is harmless (the operation is polled and yields again).
class Waker {
 public:
  Waker() = default;
  explicit Waker(std::function<void()> wake) : wake_(std::move(wake)) {}
  void operator()() const {
    if (wake_) wake_();
  }

 private:
  std::function<void()> wake_;
};

struct Pending {};
struct Ready {};
using Poll = std::variant<Pending, Ready, Error>;

// One started operation. poll() and push_results() run on the thread that runs
// the Lua state; the operation's own work may complete on any thread.
class AsyncOperation {
 public:
  virtual ~AsyncOperation() = default;
  // Advances the operation without blocking. Pending: the operation keeps a
  // copy of `wake` when it needs one and calls it when polling again is worth
  // it. Ready: push_results() follows. Error: raised to the caller.
  virtual Poll poll(const Waker& wake) = 0;
  // Called once, after poll() gave Ready: pushes the results, returns their count.
  virtual HostResult push_results(lua_State* L) = 0;
};
using AsyncOperationPtr = std::unique_ptr<AsyncOperation>;

// An operation dropped before it ended (the coroutine was abandoned and
// collected, or the state closed) is destroyed: it must cancel or detach its
// work in its destructor.

// Sets the waker that operations of this state receive (replacing an earlier
// one). Without one they get a waker that does nothing.
void set_waker(lua_State* L, Waker waker);

struct AsyncFunction {
  const char* name;
  // Converts the arguments and starts the operation; an error is raised at
  // once, before anything waits.
  Result<AsyncOperationPtr> (*start)(Args& args);
};

// Pushes `function` as a Lua function. Errors are raised as error objects whose
// traceback begins at the function as the script called it
// ("[C]: in function '<name>'"). The AsyncFunction must outlive the state.
void push_async_function(lua_State* L, const AsyncFunction& function);

namespace detail {

// Replaces the C "start" function on top of the stack (which returns an
// operation handle, see push_operation) with the Lua wrapper that drives it.
void wrap_async_start(lua_State* L);
// Pushes the handle that owns `operation`; its "start" function returns it.
void push_operation(lua_State* L, AsyncOperationPtr operation);
// Settles a "start" call like detail::settle: 1 after pushing the handle, or
// -1 after pushing the error object (traceback from the wrapper's frame).
int settle_start(lua_State* L, Result<AsyncOperationPtr>&& started);

}  // namespace detail
}  // namespace varnok::lua
