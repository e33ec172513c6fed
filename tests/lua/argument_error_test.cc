// The three wordings of argument errors, made by one helper and raised through host functions
// the way each library calls it.
#include "varnok/lua/argument_error.h"

#include <gtest/gtest.h>

#include <string>

#include "varnok/lua/host_function.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/lua_state.h"

namespace varnok::lua {
namespace {

// Refuses the first argument that is not a number, worded as `W`; returns nothing otherwise.
template <ArgumentWording W>
HostResult numbers_only(Args& args) {
  lua_State* L = args.state();
  // Positions are checked in order, so a call with two bad arguments reports the first. Arguments
  // after the second are ignored.
  for (int position = 1; position <= 2; ++position) {
    // The type is tested without conversion, so a numeric string such as `'1'` is refused too. A
    // missing argument has the type `LUA_TNONE` and is refused as well.
    if (lua_type(L, position) == LUA_TNUMBER) continue;
    const bool layer = W == ArgumentWording::kLayer;
    // `Meter read` shows up only in the named wording. The library wording takes the name from the
    // call site, so its cases expect `library`, `f` or `m`.
    const std::string function = layer ? args.function_name() : "Meter read";
    // The two helpers differ for an absent argument: the layer cases expect `nil`, while
    // `luaL_typename` gives `no value`.
    const char* given = layer ? type_name(L, position) : luaL_typename(L, position);
    // The named wording puts this text after `must be`, so the article has to come from here.
    const char* expected = W == ArgumentWording::kNamed ? "a number" : "number";
    return bad_argument(L, {W, position, function, "count"}, wrong_kind(W, expected, given));
  }
  return 0;
}

constexpr HostFunction kLayer{"layer", &numbers_only<ArgumentWording::kLayer>};
constexpr HostFunction kLuaLibrary{"library", &numbers_only<ArgumentWording::kLuaLibrary>};
constexpr HostFunction kNamed{"named", &numbers_only<ArgumentWording::kNamed>};

struct WordingCase {
  const char* name;
  const char* code;
  const char* error;  // up to the traceback
};

void PrintTo(const WordingCase& c, std::ostream* os) { *os << c.name; }

class ArgumentWordingTest : public varnok::testing::LuaStateTest,
                            public ::testing::WithParamInterface<WordingCase> {
 protected:
  void SetUp() override {
    LuaStateTest::SetUp();
    for (const HostFunction* function : {&kLayer, &kLuaLibrary, &kNamed}) {
      // `push_function` leaves the function on the stack and `lua_setglobal` pops it, so each
      // round leaves the stack as it was.
      push_function(L, *function);
      lua_setglobal(L, function->name);
    }
  }
};

TEST_P(ArgumentWordingTest, GivesTheLibrarysText) {
  EXPECT_EQ(error_of(GetParam().code), GetParam().error);
}

// The layer's messages carry no `[string "test"]:1:` position; the other two wordings do. In
// `t:m('x')` the table is argument 1, but self is not counted in a method call, so 1 becomes 0 and
// the text speaks of a bad self. In `t.m(1, 'x')` nothing is subtracted and the string stays
// argument 2.
INSTANTIATE_TEST_SUITE_P(
    Wordings, ArgumentWordingTest,
    ::testing::Values(
        WordingCase{"LayerWrongKind", "layer(1, {})",
                    "bad argument #2 to `layer`: error converting Lua table to number"},
        // The layer names a missing argument nil, as its conversions do.
        WordingCase{"LayerMissing", "layer(1)",
                    "bad argument #2 to `layer`: error converting Lua nil to number"},
        WordingCase{"LibraryWrongKind", "library(1, {})",
                    "[string \"test\"]:1: bad argument #2 to 'library' (number expected, got "
                    "table)"},
        WordingCase{"LibraryMissing", "library(1)",
                    "[string \"test\"]:1: bad argument #2 to 'library' (number expected, got no "
                    "value)"},
        // Named from the call site, like luaL_argerror: a local's name, a method without self.
        WordingCase{"LibraryThroughALocal", "local f = library\nf(true)",
                    "[string \"test\"]:2: bad argument #1 to 'f' (number expected, got boolean)"},
        WordingCase{"LibraryMethod", "local t = {m = library}\nt.m(1, 'x')",
                    "[string \"test\"]:2: bad argument #2 to 'm' (number expected, got string)"},
        WordingCase{"LibraryMethodCall", "local t = {m = library}\nt:m('x')",
                    "[string \"test\"]:2: calling 'm' on bad self (number expected, got table)"},
        WordingCase{"NamedWrongKind", "named(1, 'x')",
                    "[string \"test\"]:1: Meter read: count must be a number (got string)"},
        WordingCase{"NamedMissing", "named()",
                    "[string \"test\"]:1: Meter read: count must be a number (got no value)"}),
    varnok::testing::CaseName{});

// The kinds are passed as expected, then given; the layer's text names them the other way round.
// They come as plain text, so no Lua state is needed.
TEST(WrongKind, PhrasesTheCauseForEachWording) {
  EXPECT_EQ(wrong_kind(ArgumentWording::kLayer, "string", "nil"),
            "error converting Lua nil to string");
  EXPECT_EQ(wrong_kind(ArgumentWording::kLuaLibrary, "string", "nil"), "string expected, got nil");
  EXPECT_EQ(wrong_kind(ArgumentWording::kNamed, "a string", "nil"), "must be a string (got nil)");
}

}  // namespace
}  // namespace varnok::lua
