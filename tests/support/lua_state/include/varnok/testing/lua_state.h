// Runs Lua code in a state under test and gives its results or its errors as text: the one
// runner of the tests of every Lua-facing component, which preloads the modules it is given.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <lua.hpp>
#include <string>
#include <string_view>
#include <vector>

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

// One value a runner makes visible before test code runs: `push` pushes it (a module table or a
// class), and it becomes the global `name` and package.loaded[`name`].
struct LuaModule {
  std::string name;
  std::function<void(lua_State*)> push;
};

// A per-call state (make_call_state with `options`) with `modules` preloaded in their order.
// The chunks it runs are named "test"; an error text ends before its traceback.
class LuaRunner {
 public:
  explicit LuaRunner(const std::vector<LuaModule>& modules = {},
                     const lua::CallStateOptions& options = {});

  lua_State* get() const { return state_.get(); }
  // Closes the state now, finalising every object in it.
  void close() { state_.reset(); }

  void set_global(const char* name, std::string_view text);

  // Every result of `code` through `tostring`, or its error text as an internal error.
  absl::StatusOr<std::vector<std::string>> results(std::string_view code);

  // The results of `code`; a failure is reported and gives no values.
  std::vector<std::string> values(std::string_view code);
  // The first result of `code` ("(no value)" when there is none).
  std::string value(std::string_view code);
  // The error `code` raises; success is reported.
  std::string error(std::string_view code);
  // The results of `code` joined by a blank, or "error: " and its error text.
  std::string joined(std::string_view code);

 private:
  lua::State state_;
};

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
