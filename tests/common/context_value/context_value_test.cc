// to_context_value: the kinds it converts, the keys it makes, the errors it raises, and
// input that must fail without bringing the process down.
#include "varnok/context_value/context_value.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "varnok/testing/case_name.h"
#include "varnok/testing/lua_state.h"

namespace varnok::context_value {
namespace {

using gotemplate::Kind;
using gotemplate::NumberKind;
using gotemplate::Value;
using varnok::testing::CaseName;

// A compact text of a value that shows number flavours: u3, i-2, d0.5.
std::string describe(const Value& value) {
  // Recurses into maps and joins entries in the order as_map() yields them. The expected strings
  // below list keys in byte order, for example "-3" before "0.1", so they hold only while that
  // order is kept.
  switch (value.kind()) {
    case Kind::kMap: {
      std::string text = "{";
      for (const auto& [key, item] : value.as_map()) {
        // At the first entry the text is just "{", of size 1, so no separator is written. An empty
        // map therefore comes out as "{}".
        if (text.size() > 1) text += ", ";
        text += "\"" + key + "\": " + describe(item);
      }
      return text + "}";
    }
    case Kind::kBool:
      return value.as_bool() ? "true" : "false";
    case Kind::kString:
      return "\"" + value.as_string() + "\"";
    case Kind::kNumber:
      switch (value.number_kind()) {
        case NumberKind::kUnsigned:
          return "u" + std::to_string(value.as_unsigned());
        case NumberKind::kSigned:
          return "i" + std::to_string(value.as_signed());
        case NumberKind::kDouble: {
          // 17 significant digits tell any two doubles apart, so 2^64 reads
          // 1.8446744073709552e+19. The longest such text, with sign and a three-digit exponent,
          // stays well under 40 characters.
          char buffer[40];
          std::snprintf(buffer, sizeof buffer, "d%.17g", value.as_double());
          return buffer;
        }
      }
      // Each case above returns, so this is reached only for a number kind the switch does not
      // list.
      return "?";
    default:
      return "<kind " + std::to_string(static_cast<int>(value.kind())) + ">";
  }
}

class ContextValueTest : public varnok::testing::LuaStateTest {
 protected:
  // Runs `code`, which returns one value, and converts that value. The stack must be as
  // before the conversion afterwards.
  lua::Result<Value> convert(std::string_view code) {
    // Taken before the chunk runs, because run() leaves the chunk's results on the stack; the
    // lua_settop below drops them by returning to this height.
    const int top = lua_gettop(L);
    absl::StatusOr<int> results = run(code);
    // A chunk that does not run is reported through the same error type, so its message shows up
    // in the comparison instead of a conversion of whatever is on the stack.
    if (!results.ok()) return lua::Error::lua(std::string(results.status().message()));
    // A second height, with the chunk's results already on the stack, so the check below covers
    // the conversion alone.
    const int before = lua_gettop(L);
    lua::Result<Value> value = to_context_value(L, -1);
    EXPECT_EQ(lua_gettop(L), before);
    lua_settop(L, top);
    return value;
  }

  // describe() of the result, or the error text.
  std::string converted(std::string_view code) {
    // Success and failure both become one string, so a case needs one expected text. An error text
    // is never quoted or braced by describe(), so it cannot pass for a converted map.
    lua::Result<Value> value = convert(code);
    return value.ok() ? describe(value.value()) : value.error().text();
  }
};

struct ConversionCase {
  const char* name;
  const char* code;
  const char* expected;  // describe() of the map, or the error text
};

// GoogleTest prints parameters through this overload. Without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const ConversionCase& c, std::ostream* out) { *out << c.name; }

// WithParamInterface adds the parameter to the existing fixture. TestWithParam would bring in a
// second ::testing::Test base.
class ConversionTest : public ContextValueTest,
                       public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(ConversionTest, GivesTheMapOrTheError) {
  EXPECT_EQ(converted(GetParam().code), GetParam().expected);
}

// The texts are compared whole, so the "runtime error: " that text() gives in front is part of
// them.
constexpr char kNotATable[] = "runtime error: Expected a service instance table";
constexpr char kUnsupported[] = "runtime error: Unsupported datatype in service instance";

// A Lua number has one type, so its value picks the flavour: 3 and 0 become unsigned, -2 signed,
// and 0.5 and -0.5 double. 2^53 is integral and stays exact as u9007199254740992, while 2^64 is
// one past the largest 64-bit unsigned value and stays a double. Keys turn into text, so the
// sequence {'a', 'b'} has the keys "1" and "2". A table reached twice side by side converts in
// both places; only one that is reached again inside itself is an error.
INSTANTIATE_TEST_SUITE_P(
    Values, ConversionTest,
    ::testing::Values(
        ConversionCase{"empty", "return {}", "{}"},
        ConversionCase{"sequence_becomes_map", "return {'a', 'b'}", "{\"1\": \"a\", \"2\": \"b\"}"},
        ConversionCase{"integral_and_fractional",
                       "return {replicas = 3, ratio = 0.5, neg = -2, negfrac = -0.5, zero = 0}",
                       "{\"neg\": i-2, \"negfrac\": d-0.5, \"ratio\": d0.5, \"replicas\": u3, "
                       "\"zero\": u0}"},
        ConversionCase{"large_numbers",
                       "return {exact = 2^53, beyond = 2^64, inf = math.huge, tiny = 1e-300}",
                       "{\"beyond\": d1.8446744073709552e+19, \"exact\": u9007199254740992, "
                       "\"inf\": dinf, \"tiny\": d1e-300}"},
        ConversionCase{"booleans", "return {enabled = false, on = true}",
                       "{\"enabled\": false, \"on\": true}"},
        ConversionCase{"nested", "return {a = {b = {c = 'd'}}, e = {}}",
                       "{\"a\": {\"b\": {\"c\": \"d\"}}, \"e\": {}}"},
        ConversionCase{"number_keys_as_tostring",
                       "return {[2.5] = 'x', [1e15] = 'y', [-3] = 'z', [0.1] = 'w'}",
                       "{\"-3\": \"z\", \"0.1\": \"w\", \"1e+15\": \"y\", \"2.5\": \"x\"}"},
        ConversionCase{"only_own_entries",
                       "return setmetatable({own = 1}, {__index = {inherited = 2}, "
                       "__pairs = function() error('not consulted') end})",
                       "{\"own\": u1}"},
        ConversionCase{"shared_table_in_two_places", "local s = {v = 1} return {a = s, b = s}",
                       "{\"a\": {\"v\": u1}, \"b\": {\"v\": u1}}"},
        ConversionCase{"utf8_and_empty_texts", "return {['ключ'] = 'значение', [''] = ''}",
                       "{\"\": \"\", \"ключ\": \"значение\"}"},
        ConversionCase{"nil", "return nil", kNotATable},
        ConversionCase{"string", "return 'values'", kNotATable},
        ConversionCase{"number", "return 3", kNotATable},
        ConversionCase{"boolean", "return true", kNotATable},
        ConversionCase{"function_value", "return {f = print}", kUnsupported},
        ConversionCase{"function_three_deep", "return {a = {b = {c = print}}}", kUnsupported},
        ConversionCase{"userdata_value", "return {out = io.stdout}", kUnsupported},
        ConversionCase{"coroutine_value", "return {co = coroutine.create(print)}", kUnsupported},
        ConversionCase{"boolean_key", "return {[true] = 1}",
                       "error converting Lua boolean to string (expected string or number)"},
        ConversionCase{"table_key", "return {a = {[{}] = 1}}",
                       "error converting Lua table to string (expected string or number)"},
        ConversionCase{"function_key", "return {[print] = 1}",
                       "error converting Lua function to string (expected string or number)"},
        ConversionCase{"non_utf8_key", "return {['\\255'] = 1}",
                       "error converting Lua string to string (invalid UTF-8)"},
        ConversionCase{"non_utf8_value_deep", "return {a = {b = 'ok', c = '\\192'}}",
                       "error converting Lua string to string (invalid UTF-8)"},
        ConversionCase{"contains_itself", "local t = {} t.self = t return t",
                       "runtime error: Service instance table contains itself"},
        ConversionCase{"contains_itself_further_down",
                       "local t = {a = {b = {}}} t.a.b.c = t return t",
                       "runtime error: Service instance table contains itself"}),
    CaseName());

TEST_F(ContextValueTest, MissingArgumentIsNotATable) {
  // The index one past the top holds no value at all, which Lua tells apart from a nil; both must
  // give the same error.
  lua::Result<Value> value = to_context_value(L, lua_gettop(L) + 1);
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error().text(), kNotATable);
}

TEST_F(ContextValueTest, JsonNullIsUnsupported) {
  lua_newtable(L);
  // The null is a value of its own. Storing nil would leave no entry, and the table would convert
  // to an empty map instead of failing.
  lua::push_null(L);
  lua_setfield(L, -2, "nothing");
  lua::Result<Value> value = to_context_value(L, -1);
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error().text(), kUnsupported);
}

// Number keys read exactly as `tostring` writes them (LuaJIT keeps 14 significant digits, rounded).
TEST_F(ContextValueTest, NumberKeysMatchTostring) {
  // Each text is pasted as Lua source both into tostring() and into the key, so Lua evaluates 1/3
  // or 2^70 itself and the two sides start from the same number.
  for (const char* number :
       {"1", "2.5", "-0.25", "1e15", "123456789012345", "1/3", "2^70", "-1e-7", "-(2^31)"}) {
    std::string tostring = eval(std::string("return tostring(") + number + ")");
    EXPECT_EQ(converted(std::string("return {[") + number + "] = true}"),
              "{\"" + tostring + "\": true}")
        << number;
  }
  // Pins the rounding without to_context_value: the 15 digits 123456789012345 are cut to 14, and
  // the final 5 rounds ...234 up to ...235.
  EXPECT_EQ(eval("return tostring(123456789012345)"), "1.2345678901235e+14");
}

// Lua gives no order; whichever entry `next` visits last is the one kept.
TEST_F(ContextValueTest, LaterDuplicateKeyReplacesEarlier) {
  // The number 1 and the string '1' are two keys in Lua but the same text. The table is a global
  // so that the loop below and the conversion walk the same object and meet its entries in the
  // same order.
  ASSERT_TRUE(run("t = {[1] = 'x', ['1'] = 'y'}").ok());
  const std::string last = eval(
      "local last for k, v in next, t do if tostring(k) == '1' then last = v end end "
      "return last");
  EXPECT_EQ(converted("return t"), "{\"1\": \"" + last + "\"}");
}

TEST_F(ContextValueTest, DepthLimit) {
  // Builds exactly `levels` tables: the leaf table is the first, and the loop from 2 wraps it once
  // per step. nested(3) gives {n = {n = {leaf = true}}}.
  const auto nested = [](int levels) {
    return "local t = {leaf = true} for i = 2, " + std::to_string(levels) +
           " do t = {n = t} end return t";
  };
  lua::Result<Value> deepest = convert(nested(kMaxContextValueDepth));
  ASSERT_TRUE(deepest.ok()) << deepest.error().text();
  Value walk = deepest.value();
  // The outermost table is level 1, so kMaxContextValueDepth - 1 steps reach the one with the
  // leaf.
  for (int level = 1; level < kMaxContextValueDepth; ++level) walk = walk.as_map().at("n");
  EXPECT_TRUE(walk.as_map().at("leaf").as_bool());

  constexpr char kTooDeep[] = "runtime error: Service instance tables nested too deeply";
  EXPECT_EQ(converted(nested(kMaxContextValueDepth + 1)), kTooDeep);
  // Far beyond the limit, the conversion must stop at the limit and not recurse through every
  // level, which could exhaust the C++ stack.
  EXPECT_EQ(converted(nested(200000)), kTooDeep);
}

// Tables shared by many entries are converted once: a 100-level lattice in which every
// table refers twice to the next one is 2^100 paths but 101 tables.
TEST_F(ContextValueTest, SharedTablesAreConvertedOnce) {
  lua::Result<Value> lattice =
      convert("local t = {v = 1} for i = 1, 100 do t = {a = t, b = t} end return t");
  ASSERT_TRUE(lattice.ok()) << lattice.error().text();
  Value walk = lattice.value();
  // Takes "b" and "a" in turn, so both references of a level are shown to lead on. Copying a Value
  // must share its children as well: a copy that spelled out every path would never finish.
  for (int level = 0; level < 100; ++level) walk = walk.as_map().at(level % 2 ? "a" : "b");
  EXPECT_EQ(walk.as_map().at("v").as_unsigned(), 1u);
}

// A shared table must also fit under the limit where it is reached the second time.
TEST_F(ContextValueTest, SharedTableReachedTooDeepFails) {
  // deep has 200 levels. Through x it ends at level 1 + 200 = 201, through y at 1 + 100 + 200 =
  // 301. A remembered conversion of deep must therefore still be checked against the depth at
  // which it is reused. The case shows this only while kMaxContextValueDepth lies from 201 to 300,
  // so a change of the limit needs new numbers here.
  EXPECT_EQ(converted("local deep = {} for i = 2, 200 do deep = {n = deep} end\n"
                      "local path = {leaf = deep} for i = 2, 100 do path = {n = path} end\n"
                      "return {x = deep, y = path}"),
            "runtime error: Service instance tables nested too deeply");
}

}  // namespace
}  // namespace varnok::context_value
