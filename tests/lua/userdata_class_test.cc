// Userdata types with settable fields, failing getters, string forms, objects
// that close and their own refusal texts; class tables.
#include <gtest/gtest.h>

#include <string>

#include "varnok/lua/userdata.h"
#include "varnok/testing/lua_state.h"

namespace varnok::lua {
namespace {

using varnok::testing::LuaStateTest;

// A valve: `level` is settable (0..10), `pressure` cannot be read at level 7,
// and after close() only `label`, `close` and tostring still work.
struct Valve {
  std::string label;
  // Aggregate defaults let Valve{"v1"} start at level 0 and open, with only the label given.
  int level = 0;
  // Cleared by close_valve and never set again, so a closed valve stays closed.
  bool open = true;
};

void get_label(lua_State* L, const Valve& valve) {
  // The length is passed explicitly, so a label with a NUL byte would reach the script whole.
  lua_pushlstring(L, valve.label.data(), valve.label.size());
}
void get_level(lua_State* L, const Valve& valve) { lua_pushinteger(L, valve.level); }

// Uses the getter form that can fail: it returns an Error, or the number of values it pushed.
// get_label and get_level return nothing and so have no way to refuse. Level 3 reads as 300; level
// 7 can be set, but then this read raises.
HostResult read_pressure(Valve& valve, Args& args) {
  if (valve.level == 7) return Error::message("Valve pressure: sensor fault");
  lua_pushinteger(args.state(), valve.level * 100);
  return 1;
}

Status set_level(Valve& valve, Args& args) {
  lua_State* L = args.state();
  // Index 3 is the assigned value, after the object and the key. The type is compared first
  // because lua_tonumber would also convert a numeric string such as '4', which has to be refused
  // here. Both ends, 0 and 10, are accepted.
  if (lua_type(L, 3) != LUA_TNUMBER || lua_tonumber(L, 3) < 0 || lua_tonumber(L, 3) > 10) {
    return Error::message("Valve level: must be 0 to 10");
  }
  // Stored only after the check has passed, so a refused assignment leaves the old level in place.
  valve.level = static_cast<int>(lua_tointeger(L, 3));
  return {};
}

// Closing twice has the same effect as closing once. The 0 means that the script gets no return
// value.
HostResult close_valve(Valve& valve, Args&) {
  valve.open = false;
  return 0;
}

std::string valve_text(const Valve& valve) {
  return "Valve " + valve.label + (valve.open ? "" : " (closed)");
}

// The type's is_open hook: once it returns false, members not marked runs_closed are refused
// instead of run.
bool valve_is_open(const Valve& valve) { return valve.open; }

// Without runs_closed, a second valve:close() would be refused as use of a closed object.
constexpr Method<Valve> kValveMethods[] = {
    {.name = "close", .call = &close_valve, .runs_closed = true}};
// `get` takes getters that cannot fail, `read` those that can. Only label stays readable after
// close().
constexpr Getter<Valve> kValveGetters[] = {
    {.name = "label", .get = &get_label, .runs_closed = true},
    {.name = "level", .get = &get_level},
    {.name = "pressure", .read = &read_pressure}};
// label and pressure have getters but no setter here, which makes assigning to them an error.
constexpr Setter<Valve> kValveSetters[] = {{.name = "level", .set = &set_level}};
// Sets no `refuse`, so refusals on this type carry the library's default texts.
constexpr UserdataType<Valve> kValveType{.name = "Valve",
                                         .methods = kValveMethods,
                                         .getters = kValveGetters,
                                         .setters = kValveSetters,
                                         .tostring = &valve_text,
                                         .is_open = &valve_is_open};

// The same type with its own refusal texts, raised as plain strings.
Error gate_refusal(lua_State* L, const Refusal& refusal) {
  // An owned copy, so that it can be joined with the string literals below.
  const std::string member(refusal.member);
  switch (refusal.reason) {
    case Refusal::Reason::kNotSelf:
      // Index 1 is whatever the script passed as self: gate.close(5) gives "number", gate.close()
      // gives "no value".
      return Error::message("Gate " + member + ": self is " + luaL_typename(L, 1));
    case Refusal::Reason::kClosed:
      return Error::message("Gate " + member + ": closed");
    case Refusal::Reason::kReadOnly:
      return Error::message("Gate: '" + member + "' is read-only");
    case Refusal::Reason::kNoSuchField:
      return Error::message("Gate: no '" + member + "'");
  }
  // Reached only if reason holds none of the four values above; the function has to return
  // something on that path too.
  return Error::message("unreachable");
}

// Shares the member tables and the Valve object type with kValveType; the name and the refusal
// texts differ, and there is no tostring.
constexpr UserdataType<Valve> kGateType{.name = "Gate",
                                        .methods = kValveMethods,
                                        .getters = kValveGetters,
                                        .setters = kValveSetters,
                                        .is_open = &valve_is_open,
                                        .refuse = &gate_refusal};

// Valve(label) with the label's prefix as the constructor's upvalue.
HostResult make_valve(Args& args) {
  // Valve('a') and Valve.new('b') both arrive here with the label as argument 1, so one
  // constructor serves both forms.
  lua_State* L = args.state();
  Result<std::string> label = args.string(1);
  if (!label.ok()) return std::move(label).error();
  if (label.value().empty()) return Error::message("Valve: empty label");
  // The prefix is the string pushed just before push_class in SetUp: "main/" and 'a' give the
  // label "main/a".
  push_userdata(L, kValveType, Valve{lua_tostring(L, Args::upvalue(1)) + label.value()});
  return 1;
}

// A function of the class table, called as Valve.count() without an object.
HostResult valve_count(Args& args) {
  lua_pushinteger(args.state(), 2);
  return 1;
}

constexpr HostFunction kValveFunctions[] = {{"count", &valve_count}};
constexpr ClassTable kValveClass{.name = "Valve",
                                 .constructor = {"Valve", &make_valve},
                                 .functions = kValveFunctions,
                                 .with_new = true};
// Leaves out with_new, so Plain can only be called directly and Plain.new is nil.
constexpr ClassTable kPlainClass{.name = "Plain", .constructor = {"Plain", &make_valve}};

class UserdataClassTest : public LuaStateTest {
 protected:
  void SetUp() override {
    LuaStateTest::SetUp();
    push_userdata(L, kValveType, Valve{"v1"});
    lua_setglobal(L, "valve");
    push_userdata(L, kGateType, Valve{"g1"});
    lua_setglobal(L, "gate");
    // The prefix must be on top of the stack when push_class is told to take 1 upvalue; make_valve
    // reads it back on each call.
    lua_pushliteral(L, "main/");
    push_class(L, kValveClass, 1);
    lua_setglobal(L, "Valve");
    lua_pushliteral(L, "plain/");
    push_class(L, kPlainClass, 1);
    lua_setglobal(L, "Plain");
  }
};

TEST_F(UserdataClassTest, SettersChangeTheObjectOrRefuse) {
  EXPECT_EQ(eval("valve.level = 4 return valve.level"), "4");
  EXPECT_EQ(error_of("valve.level = 11"), "[string \"test\"]:1: Valve level: must be 0 to 10");
  // The error is swallowed by pcall so that the level can be read afterwards: still the 4 set by
  // the first line.
  EXPECT_EQ(eval("pcall(function() valve.level = 'x' end) return valve.level"), "4");
  EXPECT_EQ(error_of("valve.label = 'x'"),
            "[string \"test\"]:1: attempt to set field 'label' of read-only Valve");
  // A method name and a key that does not exist are refused with the same text as a getter without
  // a setter.
  EXPECT_EQ(error_of("valve.close = 1"),
            "[string \"test\"]:1: attempt to set field 'close' of read-only Valve");
  EXPECT_EQ(error_of("valve[1] = 1"),
            "[string \"test\"]:1: attempt to set field '1' of read-only Valve");
}

TEST_F(UserdataClassTest, FailingGetterRaisesAtTheReader) {
  EXPECT_EQ(eval("valve.level = 3 return valve.pressure"), "300");
  EXPECT_EQ(error_of("valve.level = 7\nlocal p = valve.pressure"),
            "[string \"test\"]:2: Valve pressure: sensor fault");
  // Reading an unknown field gives nil, while writing one raises.
  EXPECT_EQ(eval("return valve.nothing"), "nil");
}

TEST_F(UserdataClassTest, ToStringAndClosedObjects) {
  EXPECT_EQ(eval("return tostring(valve)"), "Valve v1");
  // The chunk returns two values but the comparison sees only the first, so the label gets its own
  // check below. The valve stays closed for the rest of the test.
  EXPECT_EQ(eval("valve:close() valve:close() return tostring(valve), valve.label"),
            "Valve v1 (closed)");
  EXPECT_EQ(eval("return valve.label"), "v1");
  // The default refusal for closed objects has no script position in front, unlike the errors
  // returned by the getters and setters themselves.
  EXPECT_EQ(error_of("return valve.level"), "runtime error: `Valve.level` used on a closed Valve");
  EXPECT_EQ(error_of("valve.level = 1"), "runtime error: `Valve.level` used on a closed Valve");
  EXPECT_EQ(error_of("return valve.pressure"),
            "runtime error: `Valve.pressure` used on a closed Valve");
}

TEST_F(UserdataClassTest, TypeGivesItsOwnRefusalTexts) {
  EXPECT_EQ(error_of("gate.close(5)"), "[string \"test\"]:1: Gate close: self is number");
  EXPECT_EQ(error_of("gate.close()"), "[string \"test\"]:1: Gate close: self is no value");
  EXPECT_EQ(error_of("gate.label = 'x'"), "[string \"test\"]:1: Gate: 'label' is read-only");
  // An unknown field and a read-only one are separate reasons, so a type with its own texts can
  // tell them apart.
  EXPECT_EQ(error_of("gate.speed = 1"), "[string \"test\"]:1: Gate: no 'speed'");
  EXPECT_EQ(error_of("gate:close()\nlocal l = gate.level"),
            "[string \"test\"]:2: Gate level: closed");
  // 2 is a valid level, so this refusal comes from the closed state and not from set_level.
  EXPECT_EQ(error_of("gate.level = 2"), "[string \"test\"]:1: Gate level: closed");
  // The metatable is hidden: scripts get false and cannot change the type through it.
  EXPECT_EQ(eval("return getmetatable(gate)"), "false");
}

TEST_F(UserdataClassTest, ClassTablesConstruct) {
  // Only the first of the three results is compared; the next two lines check the others.
  EXPECT_EQ(eval("return Valve('a').label, Valve.new('b').label, Plain('c').label"), "main/a");
  EXPECT_EQ(eval("return Valve.new('b').label"), "main/b");
  EXPECT_EQ(eval("return Plain('c').label .. tostring(Plain.new)"), "plain/cnil");
  EXPECT_EQ(eval("return tostring(Valve) .. ' ' .. Valve.count()"), "Valve class 2");
  EXPECT_EQ(eval("return getmetatable(Valve)"), "false");
  EXPECT_EQ(error_of("local v = Valve('')"), "[string \"test\"]:1: Valve: empty label");
  EXPECT_EQ(error_of("local v = Valve.new('')"), "[string \"test\"]:1: Valve: empty label");
  // This text comes from the failed args.string(1), which make_valve passes on unchanged, and not
  // from its own empty-label check.
  EXPECT_EQ(error_of("local v = Valve({})"),
            "bad argument #1 to `Valve`: error converting Lua table to string "
            "(expected string or number)");
}

}  // namespace
}  // namespace varnok::lua
