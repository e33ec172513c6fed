// A Lua state with the `wasmer` module loaded, for running test scripts against it.
#include "wasmer_fixture.h"

#include <fstream>
#include <iterator>

#include "varnok/wasmer/wasmer.h"

namespace varnok::wasmer {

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
  package.loaded.wasmer = wasmer
  function instantiate(name, imports)
    local store = wasmer.Store()
    return wasmer.Instance(wasmer.Module(store, wasm_bytes(name)), imports)
  end
)lua";

}  // namespace

ScriptState::ScriptState() : owned_(luaL_newstate()) {
  L = owned_.get();
  luaL_openlibs(L);
  load_prelude();
}

ScriptState::ScriptState(size_t memory_limit) {
  // A failure here is recorded without ending the test, so a plain state takes its place:
  // load_prelude() and the test body need a non-null L.
  absl::StatusOr<lua::State> state =
      lua::make_call_state(lua::CallStateOptions{.memory_limit = memory_limit});
  EXPECT_TRUE(state.ok()) << state.status();
  if (!state.ok()) state = lua::State(luaL_newstate());
  owned_ = *std::move(state);
  L = owned_.get();
  load_prelude();
}

// L must be set before this runs. Both globals come before the prelude, which copies `wasmer` into
// package.loaded as it runs; it returns no values, so success reads as an empty string.
void ScriptState::load_prelude() {
  open_wasmer(L);
  lua_setglobal(L, "wasmer");
  lua_pushcfunction(L, wasm_bytes);
  lua_setglobal(L, "wasm_bytes");
  std::string prelude = run(kPrelude);
  EXPECT_EQ(prelude, "");
}

ScriptState::~ScriptState() = default;

// L becomes null, so run() must not be called afterwards.
void ScriptState::close() {
  owned_.reset();
  L = nullptr;
}

// Leaves the Lua stack at the height it found, on success and on error. For example, "return 1,
// nil" gives "1 nil", and a chunk without results gives an empty string.
std::string ScriptState::run(std::string_view code) {
  int base = lua_gettop(L);
  if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != 0 ||
      lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
    // Copied before lua_settop drops the Lua string that owns these characters.
    std::string message = std::string("error: ") + lua_tostring(L, -1);
    lua_settop(L, base);
    return message;
  }
  std::string text;
  for (int i = base + 1; i <= lua_gettop(L); ++i) {
    lua_getglobal(L, "tostring");
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    if (!text.empty()) text += " ";
    text += lua_tostring(L, -1);
    lua_pop(L, 1);
  }
  lua_settop(L, base);
  return text;
}

}  // namespace varnok::wasmer
