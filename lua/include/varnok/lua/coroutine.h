// Running a Lua function as a coroutine driven from C++, and the pending
// marker that asynchronous host functions yield while they wait.
#pragma once

#include <lua.hpp>
#include <string>
#include <variant>

namespace varnok::lua {

// The pending marker: a light userdata at a fixed, non-zero address, the same
// in every state. An async host function (async.h) yields exactly this one
// value while its operation has not ended.
void push_pending_marker(lua_State* L);
bool is_pending_marker(lua_State* L, int index);

// The function returned; its `count` results are on top of the owner's stack.
struct Finished {
  int count;
};
// The coroutine yielded `count` values, now on top of the owner's stack.
// `pending` is true when they are exactly the pending marker.
struct Yielded {
  int count;
  bool pending;
};
// The coroutine raised an error: its text (error_value_text rules) followed by
// the traceback of the coroutine's stack at the point of error; an error
// object is reported as its own text, which has its traceback already.
struct Failed {
  std::string text;
};
using ResumeResult = std::variant<Finished, Yielded, Failed>;

// A coroutine owned by C++. It is anchored in the registry of its owner state
// until destroyed, so it must be destroyed before that state is closed.
class Coroutine {
 public:
  // Pops the function on top of `owner` and makes a coroutine that runs it.
  // May raise a Lua memory error, like any Lua API call.
  explicit Coroutine(lua_State* owner);
  Coroutine(Coroutine&& other) noexcept;
  Coroutine& operator=(Coroutine&&) = delete;
  Coroutine(const Coroutine&) = delete;
  ~Coroutine();

  lua_State* thread() const { return thread_; }
  // True once the function has returned or failed; resuming again fails.
  bool done() const { return done_; }

  // Moves `nargs` values from the top of the owner's stack into the coroutine
  // and runs it until it returns, yields or fails.
  ResumeResult resume(int nargs);

 private:
  lua_State* owner_;
  lua_State* thread_;
  int reference_;
  bool done_ = false;
};

}  // namespace varnok::lua
