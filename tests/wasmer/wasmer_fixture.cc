// The `wasmer` module as a Lua runner preloads it, for running test scripts against it.
#include "wasmer_fixture.h"

#include <fstream>
#include <iterator>

#include "varnok/lua/state.h"
#include "varnok/wasmer/wasmer.h"

namespace varnok::testing {

namespace {

// wasm_bytes(name): the bytes of data/<name>.wasm.
int wasm_bytes(lua_State* L) {
  // Appended piece by piece: GCC 12 warns falsely (-Warray-bounds) about the
  // temporaries of a chain of + on a long literal.
  std::string path = VARNOK_WASMER_DATA_DIR;
  path.append("/").append(luaL_checkstring(L, 1)).append(".wasm");
  std::ifstream file(path, std::ios::binary);
  if (!file) return luaL_error(L, "cannot open %s", path.c_str());
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The length is passed because a WebAssembly binary contains zero bytes.
  lua_pushlstring(L, bytes.data(), bytes.size());
  return 1;
}

constexpr char kPrelude[] = R"lua(
  function instantiate(name, imports)
    local store = wasmer.Store()
    return wasmer.Instance(wasmer.Module(store, wasm_bytes(name)), imports)
  end
)lua";

LuaRunner with_prelude(const lua::CallStateOptions& options) {
  LuaRunner runner({{"wasmer", [](lua_State* L) { wasmer::open_wasmer(L); }},
                    {"wasm_bytes", [](lua_State* L) { lua_pushcfunction(L, wasm_bytes); }}},
                   options);
  EXPECT_EQ(runner.joined(kPrelude), "");
  return runner;
}

}  // namespace

LuaRunner wasmer_runner() {
  return with_prelude(lua::CallStateOptions{.allocator = lua::Allocator::kLuaJit});
}

LuaRunner wasmer_runner(size_t memory_limit) {
  return with_prelude(lua::CallStateOptions{.memory_limit = memory_limit});
}

}  // namespace varnok::testing
