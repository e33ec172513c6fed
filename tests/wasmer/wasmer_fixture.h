// The `wasmer` module as a Lua runner preloads it, for running test scripts against it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "varnok/testing/lua_state.h"

namespace varnok::testing {

// A runner with `wasmer` as a global and in package.loaded, `wasm_bytes(name)` returning the
// assembled fixture data/<name>.wasm, and `instantiate(name [, imports])` returning an instance
// of it in a fresh store. Its state uses LuaJIT's own allocator, which counts nothing.
LuaRunner wasmer_runner();
// The same in a state that counts its bytes, with this cap (0: none).
LuaRunner wasmer_runner(size_t memory_limit);

class WasmerTest : public ::testing::Test {
 protected:
  // The results of `code` joined by a blank, or "error: " and the error message.
  std::string run(std::string_view code) { return lua_.joined(code); }
  // Closes the state now, finalising every object in it.
  void close() { lua_.close(); }

  LuaRunner lua_ = wasmer_runner();
  lua_State* const L = lua_.get();
};

}  // namespace varnok::testing
