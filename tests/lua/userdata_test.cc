// Userdata types: hidden metatables, methods, getters, unknown keys,
// refused assignment, bad self and finalisation.
#include "varnok/lua/userdata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "varnok/testing/lua_state.h"

namespace varnok::lua {
namespace {

using varnok::testing::LuaStateTest;

// A read-only record with getters (unknown keys are errors).
struct Record {
  std::string id;
  // The fixture stores 4294967295 here, the largest uint32_t, to check that big sizes reach Lua
  // without a change of sign.
  uint32_t size = 0;
  std::shared_ptr<int> lifetime;  // use_count shows whether Lua still holds it
};

// Passes the length explicitly, so an id with a zero byte inside would not be cut short. Lua
// copies the bytes, so the string stays valid after the record is gone.
void get_id(lua_State* L, const Record& record) {
  lua_pushlstring(L, record.id.data(), record.id.size());
}
// Pushed as a number and not as an integer: a double holds every uint32_t exactly, while
// lua_Integer may be only 32 bits wide and would turn 4294967295 negative.
void get_size(lua_State* L, const Record& record) { lua_pushnumber(L, record.size); }

// The object is argument 1, so the first argument a script writes is number 2. A failed conversion
// is returned before anything is pushed; on success the 1 is the count of results left on the
// stack.
HostResult describe(Record& record, Args& args) {
  Result<std::string> prefix = args.string(2);
  if (!prefix.ok()) return std::move(prefix).error();
  const std::string text = prefix.value() + record.id;
  lua_pushlstring(args.state(), text.data(), text.size());
  return 1;
}

constexpr Method<Record> kRecordMethods[] = {{.name = "describe", .call = &describe}};
constexpr Getter<Record> kRecordGetters[] = {{"id", &get_id}, {"size", &get_size}};
// Scripts see the name given here, not the C++ one: the expected errors below say FileInfo. The
// tables it refers to are namespace constants, so they outlive each test's Lua state.
constexpr UserdataType<Record> kRecordType{.name = "FileInfo",
                                           .methods = kRecordMethods,
                                           .getters = kRecordGetters,
                                           .unknown_key = UnknownKey::kError};

// A method-only type (unknown keys read as nil).
struct Counter {
  int count = 0;
};

// Changes the object in place and gives the new count, so two calls on a fresh counter give 1 and
// then 2.
HostResult increment(Counter& counter, Args& args) {
  lua_pushinteger(args.state(), ++counter.count);
  return 1;
}

constexpr Method<Counter> kCounterMethods[] = {{.name = "increment", .call = &increment}};
constexpr UserdataType<Counter> kCounterType{.name = "Counter", .methods = kCounterMethods};

// Gives each test a fresh record and counter as globals, and keeps a second owner of the record's
// shared pointer so that destruction inside Lua can be seen from outside.
class UserdataTest : public LuaStateTest {
 protected:
  void SetUp() override {
    LuaStateTest::SetUp();
    lifetime_ = std::make_shared<int>(0);
    // The copy of lifetime_ ends up in the object that Lua holds, which makes the use count 2: one
    // for the fixture, one for the userdata.
    push_userdata(L, kRecordType, Record{"file-1", 4294967295u, lifetime_});
    lua_setglobal(L, "record");
    push_userdata(L, kCounterType, Counter{});
    lua_setglobal(L, "counter");
  }

  std::shared_ptr<int> lifetime_;
};

// Lua's getmetatable gives nil for a value without a metatable, so "false" shows that one exists
// and is covered by a __metatable field.
TEST_F(UserdataTest, MetatableIsHidden) {
  EXPECT_EQ(eval("return getmetatable(record)"), "false");
  EXPECT_EQ(eval("return getmetatable(counter)"), "false");
  EXPECT_EQ(eval("return type(record)"), "userdata");
}

TEST_F(UserdataTest, GettersGiveFreshValues) {
  EXPECT_EQ(eval("return record.id"), "file-1");
  EXPECT_EQ(eval("return record.size"), "4294967295");
  EXPECT_EQ(eval("return record.size == 2^32 - 1"), "true");
  EXPECT_EQ(eval("local a = record.id a = a .. 'x' return record.id"), "file-1");
}

TEST_F(UserdataTest, MethodsComeBeforeGettersAndCountSelfAsFirst) {
  EXPECT_EQ(eval("return record:describe('id: ')"), "id: file-1");
  // The count is kept in the userdata between calls: 1 + 2 gives 3.
  EXPECT_EQ(eval("return counter:increment() + counter:increment()"), "3");
  EXPECT_EQ(error_of("return record:describe()"),
            "bad argument #2 to `FileInfo.describe`: error converting Lua nil to string "
            "(expected string or number)");
}

TEST_F(UserdataTest, UnknownKeysPerType) {
  EXPECT_EQ(error_of("local x = 1\nreturn record.created_at"),
            "[string \"test\"]:2: attempt to get an unknown field 'created_at'");
  EXPECT_EQ(error_of("return record[1]"),
            "[string \"test\"]:1: attempt to get an unknown field '1'");
  // Neither key is registered for Counter. The C++ field count exists but has no getter, so it
  // stays invisible to scripts.
  EXPECT_EQ(eval("return counter.anything"), "nil");
  EXPECT_EQ(eval("return counter.count"), "nil");
}

TEST_F(UserdataTest, AssignmentIsRefused) {
  EXPECT_EQ(error_of("record.id = 'other'"),
            "[string \"test\"]:1: attempt to set field 'id' of read-only FileInfo");
  EXPECT_EQ(error_of("record.extra = 1"),
            "[string \"test\"]:1: attempt to set field 'extra' of read-only FileInfo");
  EXPECT_EQ(error_of("counter.increment = nil"),
            "[string \"test\"]:1: attempt to set field 'increment' of read-only Counter");
  // The pcall swallows the error, so this shows that the refused assignment also left the value
  // alone.
  EXPECT_EQ(eval("pcall(function() record.id = 'other' end) return record.id"), "file-1");
}

// With a dot call the first written argument takes the place of self. Besides plain values, two
// userdata are tried: one of another registered type and one from newproxy with a foreign
// metatable, so being a userdata is not enough.
TEST_F(UserdataTest, BadSelfNamesTheTypeAndMethod) {
  EXPECT_EQ(error_of("return record.describe('x')"),
            "bad self argument to `FileInfo.describe`: error converting Lua string to FileInfo");
  EXPECT_EQ(error_of("return record.describe()"),
            "bad self argument to `FileInfo.describe`: error converting Lua nil to FileInfo");
  EXPECT_EQ(error_of("return record.describe(counter, 'x')"),
            "bad self argument to `FileInfo.describe`: error converting Lua userdata to FileInfo");
  EXPECT_EQ(error_of("return record.describe(newproxy(true), 'x')"),
            "bad self argument to `FileInfo.describe`: error converting Lua userdata to FileInfo");
  // Storing the result in a local keeps this from being a tail call, so the calling Lua frame
  // stays on the stack.
  const std::string text = eval("local v = record.describe('x') return v");
  EXPECT_NE(text.find("\nstack traceback:\n\t[C]: in function 'describe'\n"), std::string::npos)
      << text;
}

TEST_F(UserdataTest, ToUserdataChecksTheType) {
  lua_getglobal(L, "record");
  lua_getglobal(L, "counter");
  // An assertion, because the next line dereferences the pointer. At this point record is at -2
  // and counter at -1.
  ASSERT_NE(to_userdata(L, -2, kRecordType), nullptr);
  EXPECT_EQ(to_userdata(L, -2, kRecordType)->id, "file-1");
  EXPECT_EQ(to_userdata(L, -1, kRecordType), nullptr);
  EXPECT_EQ(to_userdata(L, -2, kCounterType), nullptr);
  push_null(L);
  EXPECT_EQ(to_userdata(L, -1, kRecordType), nullptr);
  lua_pop(L, 3);
}

TEST_F(UserdataTest, CollectionAndCloseDestroyTheObject) {
  EXPECT_EQ(lifetime_.use_count(), 2);
  // The first full collection finds the object unreachable and finalises it; the memory of a
  // finalised userdata is freed in a later cycle.
  ASSERT_TRUE(run("record = nil collectgarbage() collectgarbage()").ok());
  EXPECT_EQ(lifetime_.use_count(), 1);

  push_userdata(L, kRecordType, Record{"file-2", 0, lifetime_});
  lua_setglobal(L, "kept");
  EXPECT_EQ(lifetime_.use_count(), 2);
  // The global still refers to the object, so it is not garbage. The count can fall to 1 only
  // because closing the state finalises what is left.
  state_.reset();
  EXPECT_EQ(lifetime_.use_count(), 1);
}

}  // namespace
}  // namespace varnok::lua
