// Runs Lua code in a state under test and gives its results or its errors as text.
#pragma once

#include <gtest/gtest.h>

#include <lua.hpp>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "varnok/lua/state.h"

namespace varnok::testing {

// Runs `code` as a chunk named "test"; its results stay on the stack. A chunk that does not
// load or raises gives its error text (with the traceback) as an internal error.
absl::StatusOr<int> run_lua(lua_State* L, std::string_view code);

// Runs `code` and gives the text of its first result ("<none>" when it returns nothing), or
// its error text with the traceback. The stack is left as it was.
std::string eval_lua(lua_State* L, std::string_view code);

// The part of an error text before its stack traceback.
std::string up_to_traceback(std::string_view text);

// A fresh per-call state (make_call_state's defaults) for each test.
class LuaStateTest : public ::testing::Test {
 protected:
  void SetUp() override;

  absl::StatusOr<int> run(std::string_view code) { return run_lua(L, code); }
  std::string eval(std::string_view code) { return eval_lua(L, code); }
  // The error text of `code` up to its traceback; when `code` does not fail, the text of its
  // first result, so that a comparison shows what it gave instead.
  std::string error_of(std::string_view code) { return up_to_traceback(eval(code)); }

  // Makes global `name` the JSON null value.
  void set_global_null(const char* name);

  lua::State state_;
  lua_State* L = nullptr;
};

}  // namespace varnok::testing
