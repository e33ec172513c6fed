// Checks of script-supplied values for the `wasmer` classes, with the texts Lua's own
// argument checks give ("bad argument #2 to 'read' (...)"), the conversions between Lua and
// WebAssembly values, and the classes' refusal texts. Every check returns its failure; the
// binding layer raises it.
#pragma once

#include <cstdint>
#include <lua.hpp>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "engine.h"
#include "varnok/lua/error.h"
#include "varnok/lua/userdata.h"

namespace varnok::wasmer::bindings {

// A failure text of these classes, with the script position in front.
lua::Error failure(std::string_view text);
lua::Error failure(const absl::Status& status);

// "bad argument #<position> to '<function>' (<message>)", as luaL_argerror words it (the
// Lua-library wording of lua/argument_error.h).
lua::Error bad_argument(lua_State* L, int position, std::string_view message);
// "<expected> expected, got <type>" as a bad argument.
lua::Error wrong_type(lua_State* L, int position, std::string_view expected);

// A whole number from 0 to `max`.
lua::Result<uint64_t> whole(lua_State* L, int position, uint64_t max);
// A string (or a number, as Lua converts it); stays valid while the value is on the stack.
lua::Result<std::string_view> bytes(lua_State* L, int position);

// The object of `type` at `position`, open, or the failure naming it as the argument.
template <class T>
lua::Result<T*> object(lua_State* L, int position, const lua::UserdataType<T>& type,
                       std::string_view released) {
  T* found = lua::to_userdata(L, position, type);
  if (found == nullptr) return wrong_type(L, position, type.name);
  if (type.is_open != nullptr && !type.is_open(*found)) return failure(released);
  return found;
}

// The WebAssembly value of kind `kind` for the Lua value at `index`: a number that the kind
// can hold exactly (integers in the signed or unsigned range; floats as is) or a Value of that
// kind; otherwise the reason.
lua::Result<WasmValue> to_wasm_value(lua_State* L, int index, ValueKind kind);
// Pushes a value as a Lua number (i64 beyond 2^53 loses precision).
void push_wasm_value(lua_State* L, const WasmValue& value);

// The refusals of the classes: a wrong self as a bad argument #1, a collected object as
// "the <noun> was released", an assignment to Exports as "exports are read-only" (the other
// types have no __newindex, so Lua raises its own error).
lua::Error refuse(lua_State* L, const lua::Refusal& refusal);

}  // namespace varnok::wasmer::bindings
