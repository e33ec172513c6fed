// Stopping a running script from another thread: once asked, every Lua
// instruction the state runs raises the stop error (a script's own pcall
// catches one raise, the next instruction raises again), until the thread that
// runs the state clears it. That holds in __gc finalizers, jit.attach
// callbacks and error handlers too, and the long C loops of LuaJIT's
// libraries (pattern matching, reading a line) stop as well. Once the request
// is repeated while the script still runs (the service repeats it every
// millisecond), an allocation that script code makes in a counting state fails
// (LuaJIT's "not enough memory"), so any C loop that allocates ends too.
#pragma once

#include <lua.hpp>
#include <string_view>

namespace varnok::lua {

// The error text a stopped script meets.
inline constexpr std::string_view kStopMessage = "the call was stopped: its caller is gone";

// Asks the script running in `L` (or the next one to run there) to stop. Safe
// from any thread while `L` is open; the caller guarantees that the state is
// not closed concurrently. LuaJIT's hook fields are written without a lock by
// design, so a request may also come from a signal handler. Our LuaJIT build
// checks for the hook inside compiled traces too, so compiled loops stop. A
// request that lands while the running thread switches LuaJIT's dispatch
// (starting or ending a trace recording) can be overwritten; a caller that must
// be sure asks again until the script has returned.
void request_stop(lua_State* L);

// Whether a stop has been asked for and not cleared. On the thread that runs `L`.
bool stop_requested(lua_State* L);

// Raises the stop error in `L` (from a host function that noticed the request
// while it ran, such as a long WebAssembly call). Never returns.
[[noreturn]] void raise_stop(lua_State* L);

// Forgets the request; on the thread that runs `L`, once the script has
// returned to C++. A hook left set would slow every compiled loop down.
void clear_stop(lua_State* L);

// Keeps the stop error's text alive in the state, so that raising it needs no
// allocation (which fails once the stop is requested). Once, when the state is
// set up.
void keep_stop_message(lua_State* L);

}  // namespace varnok::lua
