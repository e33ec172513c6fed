// The Lua module `wasmer`: a WebAssembly runtime for lambda scripts, built on wabt's interpreter.
#pragma once

struct lua_State;

namespace varnok::wasmer {

// Pushes a new module table holding the classes `Exports`, `Imports`, `Instance`, `Memory`,
// `Module`, `Store`, `Value` and `WasmPtr_u8`; returns 1 (usable as a lua_CFunction).
// Everything it creates belongs to this Lua state and is released with it.
int open_wasmer(lua_State* L);

}  // namespace varnok::wasmer
