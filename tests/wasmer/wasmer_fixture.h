// A Lua state with the `wasmer` module loaded, for running test scripts against it.
#pragma once

#include <gtest/gtest.h>

#include <lua.hpp>
#include <string>
#include <string_view>

namespace varnok::wasmer {

class WasmerTest : public testing::Test {
 protected:
  // The state has the standard libraries, `wasmer` as a global and in package.loaded,
  // `wasm_bytes(name)` returning the assembled fixture data/<name>.wasm, and
  // `instantiate(name [, imports])` returning an instance of it in a fresh store.
  WasmerTest();
  ~WasmerTest() override;

  // Runs `code` as a chunk. Returns its results converted with tostring and joined by a
  // blank, or "error: " and the error message.
  std::string run(std::string_view code);

  lua_State* L = nullptr;
};

}  // namespace varnok::wasmer
