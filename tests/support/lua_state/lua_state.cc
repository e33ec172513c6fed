// Running Lua code in a state under test.
#include "varnok/testing/lua_state.h"

#include <utility>

#include "absl/strings/str_join.h"
#include "varnok/lua/protected_call.h"

namespace varnok::testing {

absl::StatusOr<int> run_lua(lua_State* L, std::string_view code) {
  if (luaL_loadbuffer(L, code.data(), code.size(), "test") != 0) {
    // Lua owns the message, so it is copied before the pop that may free it; the pop also removes
    // the only value a failed load pushed.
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
  // Results start right above the old top: with top 2 and three results they sit at 3, 4 and 5,
  // and the text comes from 3. The count is checked first because index 3 holds nothing when the
  // chunk returns no value.
  std::string text = *results > 0 ? lua::error_value_text(L, top + 1) : "<none>";
  lua_settop(L, top);
  return text;
}

std::string up_to_traceback(std::string_view text) {
  // Without a traceback find gives npos, and substr then keeps the whole text.
  return std::string(text.substr(0, text.find("\nstack traceback:")));
}

LuaRunner::LuaRunner(const std::vector<LuaModule>& modules, const lua::CallStateOptions& options) {
  absl::StatusOr<lua::State> state = lua::make_call_state(options);
  if (!state.ok()) {
    // A plain state keeps the test running to report what it can.
    ADD_FAILURE() << "no call state: " << state.status();
    // Storing the plain state in the StatusOr replaces its error, so both cases go on through the
    // same move below.
    state = lua::State(luaL_newstate());
    luaL_openlibs(state->get());
  }
  state_ = *std::move(state);
  lua_State* L = state_.get();
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaded");
  for (const LuaModule& module : modules) {
    module.push(L);
    // The stack now holds package, loaded, the module and this copy, which puts loaded at -3.
    // Setting the field pops the copy and setting the global pops the original, so each round ends
    // with loaded on top again, provided that push leaves exactly one value.
    lua_pushvalue(L, -1);
    lua_setfield(L, -3, module.name.c_str());
    lua_setglobal(L, module.name.c_str());
  }
  lua_pop(L, 2);
}

void LuaRunner::set_global(const char* name, std::string_view text) {
  // The explicit length keeps zero bytes inside the text.
  lua_pushlstring(get(), text.data(), text.size());
  lua_setglobal(get(), name);
}

absl::StatusOr<std::vector<std::string>> LuaRunner::results(std::string_view code) {
  lua_State* L = get();
  const int base = lua_gettop(L);
  absl::StatusOr<int> count = run_lua(L, code);
  if (!count.ok())
    return absl::InternalError(up_to_traceback(std::string(count.status().message())));
  std::vector<std::string> texts;
  // Each round pops what it pushed, so the top read again by the loop condition still marks the
  // last result.
  for (int i = base + 1; i <= lua_gettop(L); ++i) {
    lua_getglobal(L, "tostring");
    lua_pushvalue(L, i);
    // A __tostring metamethod can raise or return something other than a string, so both cases
    // become errors. The reported position counts from 1: with base 0 and i 2 it is "result 2".
    if (lua_pcall(L, 1, 1, 0) != 0 || lua_type(L, -1) != LUA_TSTRING) {
      std::string why = lua::error_value_text(L, -1);
      lua_settop(L, base);
      return absl::InternalError("tostring of result " + std::to_string(i - base) + ": " + why);
    }
    size_t size = 0;
    const char* text = lua_tolstring(L, -1, &size);
    texts.emplace_back(text, size);
    lua_pop(L, 1);
  }
  lua_settop(L, base);
  return texts;
}

std::vector<std::string> LuaRunner::values(std::string_view code) {
  absl::StatusOr<std::vector<std::string>> texts = results(code);
  EXPECT_TRUE(texts.ok()) << code << "\n  failed with: " << texts.status().message();
  return texts.ok() ? *std::move(texts) : std::vector<std::string>{};
}

std::string LuaRunner::value(std::string_view code) {
  // After a failure values() has already reported it, and the empty list turns into "(no value)"
  // here.
  std::vector<std::string> texts = values(code);
  return texts.empty() ? "(no value)" : texts.front();
}

std::string LuaRunner::error(std::string_view code) {
  absl::StatusOr<std::vector<std::string>> texts = results(code);
  EXPECT_FALSE(texts.ok()) << code << "\n  unexpectedly succeeded";
  return texts.ok() ? "" : std::string(texts.status().message());
}

std::string LuaRunner::joined(std::string_view code) {
  absl::StatusOr<std::vector<std::string>> texts = results(code);
  if (!texts.ok()) return "error: " + std::string(texts.status().message());
  return absl::StrJoin(*texts, " ");
}

void LuaStateTest::SetUp() {
  absl::StatusOr<lua::State> state = lua::make_call_state();
  ASSERT_TRUE(state.ok()) << state.status();
  state_ = std::move(*state);
  L = state_.get();
}

void LuaStateTest::set_global_null(const char* name) {
  lua::push_null(L);
  lua_setglobal(L, name);
}

}  // namespace varnok::testing
