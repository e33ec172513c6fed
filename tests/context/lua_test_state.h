// A per-call Lua state for the context tests, with helpers that run Lua code in it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "varnok/lua/protected_call.h"
#include "varnok/lua/state.h"
#include "varnok/testing/case_name.h"

namespace varnok::lambda_server::testing {

// Names parameterised cases after their `name` member.
using varnok::testing::CaseName;

// The part of an error text before its stack traceback.
inline std::string up_to_traceback(const std::string& text) {
  return text.substr(0, text.find("\nstack traceback:"));
}

class LuaStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    absl::StatusOr<lua::State> state = lua::make_call_state();
    ASSERT_TRUE(state.ok()) << state.status();
    state_ = std::move(*state);
    L = state_.get();
  }

  // Runs `code` as a chunk named "test"; its results stay on the stack.
  absl::StatusOr<int> run(std::string_view code) {
    if (luaL_loadbuffer(L, code.data(), code.size(), "test") != 0) {
      std::string text = lua_tostring(L, -1);
      lua_pop(L, 1);
      return absl::InternalError(text);
    }
    return lua::pcall_with_traceback(L, 0, LUA_MULTRET);
  }

  // Runs `code`, which returns one value, and gives that value's text, or the error text
  // without its traceback. The stack is left as it was.
  std::string eval(std::string_view code) {
    const int top = lua_gettop(L);
    absl::StatusOr<int> results = run(code);
    if (!results.ok()) return up_to_traceback(std::string(results.status().message()));
    std::string text = *results > 0 ? lua::error_value_text(L, top + 1) : "<none>";
    lua_settop(L, top);
    return text;
  }

  lua::State state_;
  lua_State* L = nullptr;
};

}  // namespace varnok::lambda_server::testing
