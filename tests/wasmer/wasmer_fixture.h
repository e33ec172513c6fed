// A Lua state with the `wasmer` module loaded, for running test scripts against it.
#pragma once

#include <gtest/gtest.h>

#include <lua.hpp>
#include <string>
#include <string_view>

#include "varnok/lua/state.h"

namespace varnok::wasmer {

// The state has the standard libraries, `wasmer` as a global and in package.loaded,
// `wasm_bytes(name)` returning the assembled fixture data/<name>.wasm, and
// `instantiate(name [, imports])` returning an instance of it in a fresh store.
class ScriptState {
 public:
  // A state of LuaJIT's own allocator, which counts nothing.
  ScriptState();
  // A call state that counts its bytes, with this cap (0: none).
  explicit ScriptState(size_t memory_limit);
  ~ScriptState();
  ScriptState(const ScriptState&) = delete;
  ScriptState& operator=(const ScriptState&) = delete;

  // Runs `code` as a chunk. Returns its results converted with tostring and joined by a
  // blank, or "error: " and the error message.
  std::string run(std::string_view code);

  // Closes the state now, finalising every object in it.
  void close();

  lua_State* L = nullptr;

 private:
  void load_prelude();

  lua::State owned_;
};

class WasmerTest : public ::testing::Test, public ScriptState {};

}  // namespace varnok::wasmer
