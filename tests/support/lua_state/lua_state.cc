// Running Lua code in a state under test.
#include "varnok/testing/lua_state.h"

#include <utility>

#include "varnok/lua/protected_call.h"

namespace varnok::testing {

// Loads text into a Lua state, runs it and turns results or failures into something a test can
// compare. eval_lua builds on run_lua, which leaves results on the stack, and then restores the
// stack.
absl::StatusOr<int> run_lua(lua_State* L, std::string_view code) {
  if (luaL_loadbuffer(L, code.data(), code.size(), "test") != 0) {
    std::string text = lua_tostring(L, -1);
    lua_pop(L, 1);
    return absl::InternalError(text);
  }
  return lua::pcall_with_traceback(L, 0, LUA_MULTRET);
}

std::string eval_lua(lua_State* L, std::string_view code) {
  const int top = lua_gettop(L);
  absl::StatusOr<int> results = run_lua(L, code);
  if (!results.ok()) return std::string(results.status().message());
  // Results start just above the old top, so with top 2 the first is at index 3.
  std::string text = *results > 0 ? lua::error_value_text(L, top + 1) : "<none>";
  lua_settop(L, top);
  return text;
}

std::string up_to_traceback(std::string_view text) {
  // Without the marker, find gives npos and substr keeps the whole text.
  return std::string(text.substr(0, text.find("\nstack traceback:")));
}

void LuaStateTest::SetUp() {
  absl::StatusOr<lua::State> state = lua::make_call_state();
  // A fatal failure here ends SetUp before L is set, and gtest then skips the test body.
  ASSERT_TRUE(state.ok()) << state.status();
  state_ = std::move(*state);
  L = state_.get();
}

void LuaStateTest::set_global_null(const char* name) {
  lua::push_null(L);
  lua_setglobal(L, name);
}

}  // namespace varnok::testing
