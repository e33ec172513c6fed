// What raising Lua errors from C++ relies on: LuaJIT's unwinding runs the destructors of C++
// frames it passes and is not caught as a std::exception; and the binding layer's path, which
// raises only after a host function's objects are gone, with plain-string errors as Lua's own.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "varnok/lua/error.h"
#include "varnok/lua/host_function.h"
#include "varnok/lua/stop.h"
#include "varnok/testing/lua_state.h"

namespace varnok::lua {
namespace {

using varnok::testing::LuaStateTest;

// Counts its destructions, and whether each came while the raised value was already on the stack.
struct Destructions {
  int count = 0;
};

class Sentinel {
 public:
  explicit Sentinel(Destructions& destructions) : destructions_(destructions) {}
  ~Sentinel() { ++destructions_.count; }
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;

 private:
  Destructions& destructions_;
};

Destructions& destructions_of(lua_State* L) {
  return *static_cast<Destructions*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// A C++ frame that raises while its own object lives.
[[noreturn]] void raise_from_nested_frame(lua_State* L, Destructions& destructions) {
  Sentinel inner(destructions);
  std::string text = "raised with " + std::to_string(destructions.count) + " destructions";
  luaL_error(L, "%s", text.c_str());
  __builtin_unreachable();
}

// Raises through two C++ frames with objects alive and a try block that catches std::exception.
int raise_through_cpp_frames(lua_State* L) {
  Destructions& destructions = destructions_of(L);
  Sentinel outer(destructions);
  try {
    raise_from_nested_frame(L, destructions);
  } catch (const std::exception&) {
    lua_pushstring(L, "caught as a std::exception");
    return 1;
  }
}

int count_destructions(lua_State* L) {
  lua_pushinteger(L, destructions_of(L).count);
  return 1;
}

class UnwindingTest : public LuaStateTest {
 protected:
  void SetUp() override {
    LuaStateTest::SetUp();
    for (auto [name, function] : {std::pair{"raise_through", &raise_through_cpp_frames},
                                  std::pair{"destructions", &count_destructions}}) {
      lua_pushlightuserdata(L, &destructions_);
      lua_pushcclosure(L, function, 1);
      lua_setglobal(L, name);
    }
  }

  Destructions destructions_;
};

// Lua API calls inside host functions may raise (out of memory, a metamethod); this is why that
// is harmless on x86-64 LuaJIT, and why the layer's guard may catch std::exception only.
TEST_F(UnwindingTest, LuaErrorsRunDestructorsOfTheCppFramesTheyCross) {
  EXPECT_EQ(eval("local ok, e = pcall(function() raise_through() end) "
                 "return tostring(ok) .. ' | ' .. e .. ' | ' .. destructions()"),
            "false | [string \"test\"]:1: raised with 0 destructions | 2");
  EXPECT_EQ(eval("for i = 1, 100 do pcall(raise_through) end return destructions()"), "202");
}

// ---- The layer's path -----------------------------------------------------------------

// Fails with the error its upvalue 1 names, while a Sentinel lives in its frame.
HostResult fail_holding(Destructions& destructions, const Error& error) {
  Sentinel held(destructions);
  return error;
}

Destructions g_layer_destructions;  // constant HostFunctions cannot carry state otherwise

HostResult fail_with_message(Args&) {
  return fail_holding(g_layer_destructions, Error::message("device is gone"));
}
HostResult fail_with_stop(Args&) { return fail_holding(g_layer_destructions, Error::stop()); }

constexpr HostFunction kFailWithMessage{"fail_with_message", &fail_with_message};
constexpr HostFunction kFailWithStop{"fail_with_stop", &fail_with_stop};

// Written by hand around settle, as libraries with their own C functions do.
HostResult checked_step(lua_State* L) {
  Sentinel held(g_layer_destructions);
  if (lua_type(L, 1) != LUA_TNUMBER) return Error::message("expected a number");
  lua_pushnumber(L, lua_tonumber(L, 1) * 2);
  return 1;
}

int checked(lua_State* L) {
  const int results = settle(L, checked_step(L));
  return results < 0 ? lua_error(L) : results;
}

class LayerRaiseTest : public LuaStateTest {
 protected:
  void SetUp() override {
    LuaStateTest::SetUp();
    g_layer_destructions = {};
    push_function(L, kFailWithMessage);
    lua_setglobal(L, "fail_with_message");
    push_function(L, kFailWithStop);
    lua_setglobal(L, "fail_with_stop");
    lua_pushcfunction(L, checked);
    lua_setglobal(L, "checked");
  }
};

TEST_F(LayerRaiseTest, MessageErrorsArePlainStringsWithThePosition) {
  EXPECT_EQ(eval("local x = 1\nlocal ok, e = pcall(function() fail_with_message() end)\n"
                 "return type(e) .. ' ' .. e"),
            "string [string \"test\"]:2: device is gone");
  EXPECT_EQ(eval("local ok, e = pcall(function() local v = checked('x') return v end) return e"),
            "[string \"test\"]:1: expected a number");
  EXPECT_EQ(eval("return checked(21)"), "42");
  EXPECT_EQ(g_layer_destructions.count, 3);
}

TEST_F(LayerRaiseTest, StopErrorIsTheStopTextVerbatim) {
  EXPECT_EQ(eval("local ok, e = pcall(fail_with_stop) return e"), std::string(kStopMessage));
  EXPECT_EQ(g_layer_destructions.count, 1);
}

}  // namespace
}  // namespace varnok::lua
