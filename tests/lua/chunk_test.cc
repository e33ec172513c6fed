// Script loading: bytecode, a single expression, or a block.
#include "varnok/lua/chunk.h"

#include <gtest/gtest.h>

#include <string>

#include "varnok/lua/protected_call.h"
#include "varnok/testing/lua_state.h"

namespace varnok::lua {
namespace {

using varnok::testing::LuaStateTest;

class ChunkTest : public LuaStateTest {
 protected:
  // Loads `source` as a script and runs it; the text of its first result.
  std::string load_and_run(const std::string& source) {
    absl::Status loaded = load_script(L, source, "main.lua:3:7");
    if (!loaded.ok()) return "load failed: " + std::string(loaded.message());
    // One result is requested, so Lua pads a chunk that returns nothing with nil; the value read
    // and popped below is there in that case too.
    absl::StatusOr<int> results = pcall_with_traceback(L, 0, 1);
    if (!results.ok()) return "run failed: " + std::string(results.status().message());
    std::string text = error_value_text(L, -1);
    lua_pop(L, 1);
    return text;
  }
};

TEST_F(ChunkTest, ExpressionNeedsNoReturn) {
  // This is the message of a block parse, where a statement cannot start with '{'; behind a
  // `return` the complaint would be about the '.' instead. The parentheses in the next check make
  // it a valid expression.
  EXPECT_EQ(load_and_run("{ answer = 42 }.answer"),
            "load failed: [string \"main.lua:3:7\"]:1: "
            "unexpected symbol near '{'");
  EXPECT_EQ(load_and_run("({ answer = 42 }).answer"), "42");
  EXPECT_EQ(load_and_run("{ answer = 42 }").rfind("table: ", 0), 0u);
  EXPECT_EQ(load_and_run("'just a string'"), "just a string");
}

TEST_F(ChunkTest, BlocksRunAsTheyAre) {
  EXPECT_EQ(load_and_run("local t = { answer = 42 }\nreturn t.answer"), "42");
  EXPECT_EQ(load_and_run("function handler() end"), "nil");
}

TEST_F(ChunkTest, ChunkNameIsUsedWithoutPrefix) {
  const std::string failure = load_and_run("local x = 1\nerror('boom')");
  EXPECT_EQ(failure.rfind("run failed: [string \"main.lua:3:7\"]:2: boom\n", 0), 0u) << failure;
  EXPECT_EQ(load_and_run("local = 1"),
            "load failed: [string \"main.lua:3:7\"]:1: '<name>' expected near '='");
}

TEST_F(ChunkTest, PrecompiledBytecodeIsLoaded) {
  ASSERT_TRUE(run("return string.dump(function() return 'from bytecode' end)").ok());
  size_t length = 0;
  const char* data = lua_tolstring(L, -1, &length);
  // Copied by length because bytecode may hold zero bytes, and before the pop, after which Lua may
  // free the string.
  const std::string bytecode(data, length);
  lua_pop(L, 1);
  ASSERT_EQ(bytecode.substr(0, 3), "\x1bLJ");
  EXPECT_EQ(load_and_run(bytecode), "from bytecode");
  EXPECT_EQ(load_and_run(bytecode.substr(0, 8)).rfind("load failed: ", 0), 0u);
}

}  // namespace
}  // namespace varnok::lua
