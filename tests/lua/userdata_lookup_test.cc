// Userdata types whose class table holds their methods, with their own
// equality, whose keys are looked up in the object first, whose Lua values
// live in their environment, and whose collection empties them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "varnok/testing/lua_state.h"
#include "varnok/lua/userdata.h"

namespace varnok::lua {
namespace {

using varnok::testing::LuaStateTest;

// A shelf: its environment holds the items put on it by name; `name` is
// served before the methods, so an item called "put" hides the method.
struct Shelf {
  // Each new shelf gets its own counter, starting at 0. A null pointer is what shelf_is_open takes
  // for a closed shelf.
  std::shared_ptr<int> puts = std::make_shared<int>(0);
};

HostResult put(Shelf& shelf, Args& args) {
  lua_State* L = args.state();
  // Only real strings pass; a number is refused and not converted.
  if (lua_type(L, 2) != LUA_TSTRING) return Error::message("Shelf put: name must be a string");
  push_environment(L, 1);
  lua_pushvalue(L, 2);
  lua_pushvalue(L, 3);
  // With key and value on top, the environment is at -3. The raw write runs no metamethods and
  // pops both.
  lua_rawset(L, -3);
  // Counts calls, not items: putting the same name twice adds two.
  ++*shelf.puts;
  return 0;
}

HostResult count(Shelf& shelf, Args& args) {
  lua_pushinteger(args.state(), *shelf.puts);
  return 1;
}

// Runs before the methods are searched. Returning 0 means "not here" and lets the search go on;
// returning 1 ends it with the value on top of the stack.
HostResult find_item(Shelf&, Args& args) {
  lua_State* L = args.state();
  push_environment(L, 1);
  lua_pushvalue(L, 2);
  lua_rawget(L, -2);
  if (lua_isnil(L, -1)) {
    // Drops the nil and the environment, so a miss leaves the stack as it was.
    lua_pop(L, 2);
    return 0;
  }
  // Takes the environment out from under the value, leaving the item alone on top.
  lua_remove(L, -2);
  return 1;
}

// Compares the counts and not the identity, so two different shelves that were never used are
// equal.
bool same_count(const Shelf& a, const Shelf& b) { return *a.puts == *b.puts; }

bool shelf_is_open(const Shelf& shelf) { return shelf.puts != nullptr; }

// Rewords only the closed case; every other reason keeps the standard text.
Error shelf_refusal(lua_State* L, const Refusal& refusal) {
  if (refusal.reason == Refusal::Reason::kClosed) return Error::message("the shelf was released");
  return default_refusal(L, refusal);
}

constexpr Method<Shelf> kShelfMethods[] = {{.name = "put", .call = &put},
                                           {.name = "count", .call = &count}};
constexpr UserdataType<Shelf> kShelfType{.name = "Shelf",
                                         .methods = kShelfMethods,
                                         .is_open = &shelf_is_open,
                                         .refuse = &shelf_refusal,
                                         .lookup = &find_item,
                                         .equals = &same_count};

// The new table on top of the stack becomes the shelf's environment, so it has to be pushed first.
// One table per shelf keeps their items apart.
HostResult make_shelf(Args& args) {
  lua_newtable(args.state());
  push_userdata_with_environment(args.state(), kShelfType, Shelf{});
  return 1;
}

constexpr ClassTable kShelfClass{.name = "Shelf", .constructor = {"Shelf", &make_shelf}};

class UserdataLookupTest : public LuaStateTest {
 protected:
  void SetUp() override {
    LuaStateTest::SetUp();
    // Given the type as well, push_class puts its methods into the class table, which makes
    // Shelf.put(s, ...) work.
    push_class(L, kShelfClass, kShelfType);
    lua_setglobal(L, "Shelf");
  }
};

TEST_F(UserdataLookupTest, ClassTableHoldsTheMethods) {
  // One put through the class table and one through the object reach the same counter, giving 2.
  EXPECT_EQ(eval("local s = Shelf() Shelf.put(s, 'a', 1) s:put('b', 2) return Shelf.count(s)"),
            "2");
  const std::string refused = eval("return Shelf.count(5)");
  // Compares the text before the traceback. Without a traceback, find gives npos and the whole
  // text is compared.
  EXPECT_EQ(refused.substr(0, refused.find("\nstack traceback:")),
            "bad self argument to `Shelf.count`: error converting Lua number to Shelf");
}

TEST_F(UserdataLookupTest, LookupComesBeforeMethodsAndEnvironmentKeepsValues) {
  // After put returns, the inner table is held only by the shelf's environment, so it would be
  // lost in the two collections if that did not keep it alive.
  EXPECT_EQ(eval(R"(
    local s = Shelf()
    s:put('book', {title = 'x'})
    collectgarbage() collectgarbage()
    return s.book.title)"),
            "x");
  // The item hides the method on this object only when read through it; the next check still
  // reaches the methods through the class table.
  EXPECT_EQ(eval("local s = Shelf() s:put('put', 'item') return s.put"), "item");
  EXPECT_EQ(eval("local s = Shelf() s:put('put', 'item') return Shelf.count(s)"), "1");
  EXPECT_EQ(eval("local s = Shelf() return tostring(s.missing)"), "nil");
  EXPECT_EQ(eval("local s = Shelf() return type(s.put)"), "function");
  EXPECT_EQ(eval("local a, b = Shelf(), Shelf() a:put('k', 1) return tostring(b.k)"), "nil");
}

TEST_F(UserdataLookupTest, EqualityComparesObjects) {
  // `same` is taken while both counts are 0, hence true; after one put it is 1 against 0. Lua does
  // not call an equality metamethod for values of different types, so comparing with the number 0
  // is false.
  EXPECT_EQ(eval("local a, b = Shelf(), Shelf() local same = a == b a:put('x', 1) "
                 "return tostring(same) .. tostring(a == b) .. tostring(a == 0)"),
            "truefalsefalse");
}

// A box whose collection empties it instead of destroying it: a finalizer that
// still reaches it in the same collection finds it closed. Assigning to it
// raises Lua's own error.
struct Box {
  // Points at a counter the box does not own, which must therefore outlive every box that is still
  // to be collected.
  int* collections = nullptr;
  std::shared_ptr<int> content;
};

HostResult box_get(Box& box, Args& args) {
  // Needs content to be non-null. `get` is not marked runs_closed, so an emptied box is refused
  // before this line is reached.
  lua_pushinteger(args.state(), *box.content);
  return 1;
}

bool box_is_open(const Box& box) { return box.content != nullptr; }

// Leaves a valid Box with null content behind, which box_is_open reports as closed. The counter
// shows how often this ran.
void empty_box(lua_State*, Box& box) {
  ++*box.collections;
  box.content.reset();
}

constexpr Method<Box> kBoxMethods[] = {{.name = "get", .call = &box_get}};
constexpr UserdataType<Box> kBoxType{.name = "Box",
                                     .methods = kBoxMethods,
                                     .is_open = &box_is_open,
                                     .collect = &empty_box,
                                     .lua_refuses_assignment = true};

// Upvalue 1: the collection counter; upvalue 2: the content every box shares.
HostResult make_box(Args& args) {
  lua_State* L = args.state();
  // Copies the shared pointer, so each live box adds one to its use count.
  push_userdata(L, kBoxType,
                Box{static_cast<int*>(lua_touserdata(L, Args::upvalue(1))),
                    *static_cast<std::shared_ptr<int>*>(lua_touserdata(L, Args::upvalue(2)))});
  return 1;
}

// A type with nothing to read: indexing raises Lua's own error too.
struct Token {};
// Reading an unknown key raises Lua's error here, where the default gives nil, as Box shows.
constexpr UserdataType<Token> kTokenType{
    .name = "Token", .unknown_key = UnknownKey::kLuaError, .lua_refuses_assignment = true};

HostResult make_token(Args& args) {
  push_userdata(args.state(), kTokenType, Token{});
  return 1;
}

constexpr ClassTable kBoxClass{.name = "Box", .constructor = {"Box", &make_box}};
constexpr ClassTable kTokenClass{.name = "Token", .constructor = {"Token", &make_token}};
constexpr ClassTable kNoConstructorClass{.name = "Plain", .constructor = {"Plain", nullptr}};

class CollectedBoxTest : public LuaStateTest {
 protected:
  void SetUp() override {
    LuaStateTest::SetUp();
    // The order of the pushes fixes the upvalue numbers make_box relies on: the counter is 1, the
    // content is 2.
    lua_pushlightuserdata(L, &collections_);
    lua_pushlightuserdata(L, &content_);
    push_class(L, kBoxClass, kBoxType, 2);
    lua_setglobal(L, "Box");
    // Uses the type of Box under another name, so Plain has the methods but nothing to call.
    push_class(L, kNoConstructorClass, kBoxType);
    lua_setglobal(L, "Plain");
    push_class(L, kTokenClass);
    lua_setglobal(L, "Token");
  }

  int collections_ = 0;
  std::shared_ptr<int> content_ = std::make_shared<int>(7);
};

TEST_F(CollectedBoxTest, FinalizerReachingACollectedObjectFindsItClosed) {
  // Each box and the proxy whose finalizer uses it become garbage together, and either may be
  // finalized first. So both outcomes count: the value 7, or the closed error. With any other
  // error, match gives nil, nothing is added to `seen`, and its length stays below 20.
  EXPECT_EQ(eval(R"(
    seen = {}
    for i = 1, 20 do
      local box = Box()
      local proxy = newproxy(true)
      getmetatable(proxy).__gc = function()
        local ok, value = pcall(box.get, box)
        seen[#seen + 1] = ok and tostring(value) or tostring(value):match('used on a closed Box')
      end
    end
    collectgarbage() collectgarbage()
    local texts = {}
    for _, text in ipairs(seen) do texts[text] = true end
    return #seen == 20 and not texts[false] and not texts['nil'])"),
            "true");
  // Twenty for twenty boxes: the second collection emptied none of them again.
  EXPECT_EQ(collections_, 20);
  // Only the fixture's own reference is left, so every box gave up its share.
  EXPECT_EQ(content_.use_count(), 1);
}

TEST_F(CollectedBoxTest, AssignmentRaisesLuasOwnError) {
  // The inner function reaches `box` from outside, which is why Lua's message calls it an upvalue.
  EXPECT_EQ(eval("local box = Box() local ok, why = pcall(function() box.x = 1 end) return why"),
            "[string \"test\"]:1: attempt to index upvalue 'box' (a userdata value)");
}

TEST_F(CollectedBoxTest, ReadingATypeWithoutMembersRaisesLuasOwnError) {
  EXPECT_EQ(eval("local token = Token() local ok, why = pcall(function() return token.x end) "
                 "return why"),
            "[string \"test\"]:1: attempt to index upvalue 'token' (a userdata value)");
  EXPECT_EQ(eval("return Box().x == nil"), "true");
}

TEST_F(CollectedBoxTest, ClassTableWithoutConstructorIsNotCallable) {
  // Plain.get accepts an object made by Box because both class tables were built from kBoxType.
  // The three parts are the content 7, the missing `new`, and the table's own text.
  EXPECT_EQ(eval("return Plain.get(Box()) .. tostring(Plain.new) .. tostring(Plain)"),
            "7nilPlain class");
  EXPECT_NE(eval("return Plain()").find("attempt to call"), std::string::npos);
}

}  // namespace
}  // namespace varnok::lua
