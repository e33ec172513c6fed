// The per-call state: its libraries, its safety restrictions and its
// registered values, with either allocator.
#include "varnok/lua/state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "varnok/testing/lua_state.h"

namespace varnok::lua {
namespace {

// Every TEST_P here runs once for each allocator, on a state and a directory of its own.
class CallStateTest : public ::testing::TestWithParam<Allocator> {
 protected:
  void SetUp() override {
    absl::StatusOr<State> state = make_call_state(GetParam());
    ASSERT_TRUE(state.ok()) << state.status();
    state_ = std::move(*state);
    // A borrowed pointer, valid as long as state_ holds the state.
    L = state_.get();
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/varnok-lua-state-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }

  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Runs `code` and gives the text of its first result or of its error.
  std::string eval(const std::string& code) { return varnok::testing::eval_lua(L, code); }

  // Both paths are replaced, not extended, so modules installed on the machine cannot change what
  // require finds.
  void set_search_paths() {
    const std::string dir = directory_.string();
    eval("package.path = '" + dir + "/?.lua'; package.cpath = '" + dir + "/?.so'");
  }

  State state_;
  lua_State* L = nullptr;
  std::filesystem::path directory_;
};

TEST_P(CallStateTest, OffersTheListedLibraries) {
  // Nine functions and then one table. A library that is absent makes the index raise an error,
  // whose text then fails the comparison.
  EXPECT_EQ(eval("return type(coroutine.create) .. type(require) .. type(table.concat) .. "
                 "type(io.open) .. type(os.time) .. type(string.format) .. type(math.floor) .. "
                 "type(bit.band) .. type(jit.status) .. type(package.loaded)"),
            "functionfunctionfunctionfunctionfunctionfunctionfunctionfunctionfunctiontable");
  EXPECT_EQ(eval("return (jit.status())"), "true");
}

// Short loops, the usual work of a call, stay interpreted (compiling them costs a state more
// than it saves); a long loop is still compiled. Trace 1 is the first trace compiled.
TEST_P(CallStateTest, CompilesLongLoopsButNotShortOnes) {
  // The short loop must come first, because a trace once compiled would still be there to be
  // found. traceinfo returns no value at all for an unknown trace, and the extra parentheses turn
  // that into nil so that type() accepts it.
  EXPECT_EQ(eval("local s = 0 for i = 1, 100 do s = s + i end "
                 "return type((require('jit.util').traceinfo(1)))"),
            "nil");
  EXPECT_EQ(eval("local s = 0 for i = 1, 100000 do s = s + i end "
                 "return type((require('jit.util').traceinfo(1)))"),
            "table");
}

TEST_P(CallStateTest, LeavesOutDebugAndFfi) {
  // package.preload counts too: LuaJIT normally registers ffi there, and with that entry left in
  // place require('ffi') would still load it.
  EXPECT_EQ(eval("return tostring(debug) .. tostring(ffi) .. tostring(package.loaded.debug) .. "
                 "tostring(package.loaded.ffi) .. tostring(package.preload.ffi)"),
            "nilnilnilnilnil");
  const std::string error = eval("return require('ffi')");
  EXPECT_NE(error.find("module 'ffi' not found"), std::string::npos) << error;
}

TEST_P(CallStateTest, LoadlibRaisesASafetyError) {
  // The error is a userdata and not a string. Its metatable is hidden by a __metatable field of
  // false, which is what getmetatable returns.
  EXPECT_EQ(eval("local ok, e = pcall(package.loadlib, 'libc.so.6', 'puts') "
                 "return tostring(ok) .. ' ' .. type(e) .. ' ' .. tostring(getmetatable(e))"),
            "false userdata false");
  const std::string error = eval("package.loadlib('libc.so.6', 'puts')");
  // rfind from position 0 matches only at the start, so the message and the first traceback entry
  // are fixed while the frames below may vary.
  EXPECT_EQ(error.rfind("safety error: package.loadlib is disabled in safe mode\n"
                        "stack traceback:\n\t[C]: in function 'loadlib'\n",
                        0),
            0u)
      << error;
}

TEST_P(CallStateTest, CSearchersAreReplacedAndRemoved) {
  EXPECT_EQ(eval("return #package.loaders .. ' ' .. tostring(package.loaders[4])"), "3 nil");
  // A searcher that finds nothing returns a text, which require appends to its "not found"
  // message; hence the leading newline and tab.
  EXPECT_EQ(eval("return package.loaders[3]('anything')"), "\n\tcan't load C modules in safe mode");
}

TEST_P(CallStateTest, RequireOfACOnlyModuleFails) {
  // A real shared object under the module's name: the stock searcher would
  // load it and fail looking for luaopen_cmod instead.
  std::filesystem::create_symlink("/usr/lib/x86_64-linux-gnu/libluajit-5.1.so.2",
                                  directory_ / "cmod.so");
  set_search_paths();
  const std::string error = eval("return require('cmod')");
  EXPECT_NE(error.find("module 'cmod' not found:"), std::string::npos) << error;
  EXPECT_NE(error.find("\n\tcan't load C modules in safe mode"), std::string::npos) << error;
  // The name luaopen_cmod would appear only if a searcher had opened the library and looked for
  // its entry point.
  EXPECT_EQ(error.find("luaopen_cmod"), std::string::npos) << error;
}

TEST_P(CallStateTest, LuaModulesOnThePathStillLoad) {
  // The temporary stream is closed at the end of this statement, so the module is fully written
  // before require reads it.
  std::ofstream(directory_ / "pure.lua") << "return { answer = 42 }\n";
  set_search_paths();
  EXPECT_EQ(eval("return require('pure').answer"), "42");
}

TEST_P(CallStateTest, RegistersTheNullSentinelAndArrayMarker) {
  push_array_marker(L);
  ASSERT_TRUE(lua_istable(L, -1));
  int fields = 0;
  lua_pushnil(L);
  // lua_next leaves the key at -2 and the value at -1. Only the value is popped, since the key is
  // needed for the next step. lua_tostring on the key is harmless because the key is already a
  // string; converting a number in place would confuse the walk.
  while (lua_next(L, -2) != 0) {
    ++fields;
    EXPECT_STREQ(lua_tostring(L, -2), "__metatable");
    EXPECT_TRUE(lua_isboolean(L, -1) && !lua_toboolean(L, -1));
    lua_pop(L, 1);
  }
  EXPECT_EQ(fields, 1);
  lua_newtable(L);
  set_array_marker(L, -1);
  EXPECT_TRUE(has_array_marker(L, -1));
  lua_setglobal(L, "marked");
  // The marker is the table's metatable, and its __metatable field of false is all that a script
  // gets to see of it.
  EXPECT_EQ(eval("return getmetatable(marked)"), "false");

  push_null(L);
  EXPECT_TRUE(is_null(L, -1));
  // lua_touserdata also gives nullptr for values that are no userdata, so this check means
  // something only together with is_null above.
  EXPECT_EQ(lua_touserdata(L, -1), nullptr);
  lua_pushboolean(L, 0);
  EXPECT_FALSE(is_null(L, -1));
  // The marker, the null and the boolean; the marked table already left the stack with
  // lua_setglobal.
  lua_pop(L, 3);
}

TEST_P(CallStateTest, StatesAreIndependent) {
  absl::StatusOr<State> other = make_call_state(GetParam());
  ASSERT_TRUE(other.ok());
  eval("shared = 1");
  // Read through the C API from the other state, where the global set in L must not exist.
  lua_getglobal(other->get(), "shared");
  EXPECT_TRUE(lua_isnil(other->get(), -1));
}

INSTANTIATE_TEST_SUITE_P(Allocators, CallStateTest,
                         ::testing::Values(Allocator::kSystem, Allocator::kLuaJit),
                         [](const ::testing::TestParamInfo<Allocator>& info) {
                           return info.param == Allocator::kSystem ? "System" : "LuaJit";
                         });

TEST(StateTest, ClosesOnResetAndOnDestruction) {
  // A finaliser run at close proves the state was closed.
  int finalised = 0;
  auto add_finaliser = [&](lua_State* L) {
    // A lua_CFunction cannot capture, so the userdata carries the counter's address to the
    // finaliser.
    void* box = lua_newuserdata(L, sizeof(int*));
    *static_cast<int**>(box) = &finalised;
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, [](lua_State* L) -> int {
      ++**static_cast<int**>(lua_touserdata(L, 1));
      return 0;
    });
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_setglobal(L, "box");
  };
  {
    State state = std::move(make_call_state()).value();
    add_finaliser(state.get());
    State moved = std::move(state);
    // The move must leave the source empty. If both objects closed the state, it would be closed
    // twice at the end of the block.
    EXPECT_FALSE(state);
    EXPECT_EQ(finalised, 0);
  }
  EXPECT_EQ(finalised, 1);
  State state = std::move(make_call_state()).value();
  add_finaliser(state.get());
  state.reset();
  // The count is checked while `state` is still in scope, so it is reset() that closed it and not
  // the destructor.
  EXPECT_EQ(finalised, 2);
  EXPECT_FALSE(state);
}

TEST(StateTest, ALoopInAFinalizerCannotHoldTheClose) {
  // A script's finalizer still pending at close runs then, after the call's deadline could
  // stop it: the close stops it at its first instruction.
  State state = std::move(make_call_state()).value();
  // The global `keep` holds the proxy until the close, so no earlier collection can run its
  // finalizer.
  ASSERT_EQ(luaL_dostring(state.get(),
                          "local p = newproxy(true) "
                          "getmetatable(p).__gc = function() while true do end end keep = p"),
            0);
  // The close runs on a second thread so that this one can give up waiting. Until the future is
  // ready, `state` belongs to that thread and must not be touched here.
  std::future<void> closed = std::async(std::launch::async, [&state] { state.reset(); });
  if (closed.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the close ran the finalizer's endless loop";
    std::fflush(nullptr);
    // Returning would hang, because the destructor of a future from std::async waits for its task.
    // _Exit skips destructors but also leaves stdio unflushed, hence the fflush before it to keep
    // the failure message.
    std::_Exit(EXIT_FAILURE);
  }
  EXPECT_FALSE(state);
}

}  // namespace
}  // namespace varnok::lua
