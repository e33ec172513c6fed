// A per-call Lua state for tests, with helpers to run Lua code in it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "varnok/lua/chunk.h"
#include "varnok/lua/protected_call.h"
#include "varnok/lua/state.h"
#include "varnok/testing/case_name.h"

namespace varnok::lua::testing {

// Names parameterised cases after their `name` member.
using varnok::testing::CaseName;

class LuaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    absl::StatusOr<State> state = make_call_state();
    ASSERT_TRUE(state.ok()) << state.status();
    state_ = std::move(*state);
    L = state_.get();
  }

  // Runs `code` as a chunk named "test"; the results stay on the stack.
  absl::StatusOr<int> run(std::string_view code) {
    if (luaL_loadbuffer(L, code.data(), code.size(), "test") != 0) {
      std::string text = lua_tostring(L, -1);
      lua_pop(L, 1);
      return absl::InternalError(text);
    }
    return pcall_with_traceback(L, 0, LUA_MULTRET);
  }

  // Runs `code`, which returns one value, and gives that value's text (or the
  // error text when it fails). The stack is left as it was.
  std::string eval(std::string_view code) {
    const int top = lua_gettop(L);
    absl::StatusOr<int> results = run(code);
    if (!results.ok()) return std::string(results.status().message());
    std::string text = *results > 0 ? error_value_text(L, top + 1) : "<none>";
    lua_settop(L, top);
    return text;
  }

  void set_global_null(const char* name) {
    push_null(L);
    lua_setglobal(L, name);
  }

  State state_;
  lua_State* L = nullptr;
};

}  // namespace varnok::lua::testing
