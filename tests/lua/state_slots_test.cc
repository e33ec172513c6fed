// States restored in slots: each call sees the environment as built, whatever the call before
// changed; finalizers run at the end of a call and what it held outside the region is freed;
// the cap and the stop hold in restored states; past the bound states are built; and an
// environment holding something outside the region refuses the image.
#include "varnok/lua/state_slots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "varnok/lua/memory.h"
#include "varnok/lua/stop.h"
#include "varnok/testing/build_kind.h"
#include "varnok/testing/lua_state.h"

namespace varnok::lua {
namespace {

using varnok::testing::eval_lua;

// A small environment: a global table, a function and a string.
absl::Status small_environment(lua_State* L) {
  // luaL_dostring gives nonzero when the chunk fails to parse or run and leaves the message on top
  // of the stack, which becomes the status text. On success the chunk returns nothing, so the
  // stack is as it was.
  return luaL_dostring(L,
                       "env = {answer = 42, name = 'env'} function greet(n) return 'hi ' .. n end")
             ? absl::InternalError(lua_tostring(L, -1))
             : absl::OkStatus();
}

// The iterator's own descriptor on the directory is counted too. As that adds the same one to
// every count, two counts can be compared, but a single one is not exact.
size_t open_descriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

class StateSlotsTest : public ::testing::Test {
 protected:
  // With a single slot, calls made one after another share it, so anything a call leaves behind
  // would meet the next one.
  StateSlots slots_{small_environment, {.slots = 1}};

  // One call: `code` run in a state from the slots; its first result as text.
  std::string call(std::string_view code, size_t memory_limit = 0) {
    // The state lives only as long as this function, so its slot is free again before the caller
    // goes on. The result is text, which outlives the state. A state that could not be made shows
    // up as its status message in place of a result.
    absl::StatusOr<State> state = slots_.make_state(memory_limit);
    if (!state.ok()) return std::string(state.status().message());
    return eval_lua(state->get(), code);
  }
};

// The probe ends with the collector's count, so a restored heap must match in size as well as in
// values.
TEST_F(StateSlotsTest, EachCallSeesTheEnvironmentAsBuiltInOneSlot) {
  const std::string probe =
      "return tostring(env.answer) .. ' ' .. tostring(extra) .. ' ' .. greet('x') .. ' ' .. "
      "tostring(getmetatable('').__index == string) .. ' ' .. collectgarbage('count')";
  const std::string fresh = call(probe);
  // Each entry disturbs something different: plain globals, the metatables of strings and of _G, a
  // stopped collector with 20,000 live tables, and one string of 300,001 bytes. If the metatable
  // on _G survived, for example, the probe would print 1 for `extra` where it expects nil.
  const std::vector<std::string> changes = {
      "env.answer = 7 extra = true greet = nil",
      "getmetatable('').__index = {} setmetatable(_G, {__index = function() return 1 end})",
      "collectgarbage('stop') local t = {} for i = 1, 20000 do t[i] = {i} end keep = t",
      "big = string.rep('y', 300000) .. 'z'",
  };
  for (const std::string& change : changes) {
    call(change);
    EXPECT_EQ(call(probe), fresh) << "after: " << change;
  }
  EXPECT_EQ(slots_.slots_made(), 1u);
  EXPECT_EQ(slots_.slots_in_use(), 0u);
  EXPECT_TRUE(slots_.image_refusal().ok());
}

TEST_F(StateSlotsTest, AStateHeldKeepsItsSlotAndTheNextOneIsBuilt) {
  absl::StatusOr<State> first = slots_.make_state(0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(slots_.slots_in_use(), 1u);
  eval_lua(first->get(), "env.answer = 1");
  // The only slot is taken by `first`, so this state comes from outside the slots, and
  // slots_made() is still 1 below.
  absl::StatusOr<State> second = slots_.make_state(0);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(first->get(), second->get());
  EXPECT_EQ(eval_lua(second->get(), "return env.answer"), "42");
  EXPECT_EQ(eval_lua(first->get(), "return env.answer"), "1");
  EXPECT_EQ(slots_.slots_made(), 1u);
  // Taken before the reset, after which `first` no longer gives the pointer. It is only compared
  // later, not used as a state.
  lua_State* in_slot = first->get();
  first->reset();
  EXPECT_EQ(slots_.slots_in_use(), 0u);
  absl::StatusOr<State> third = slots_.make_state(0);
  EXPECT_EQ(third->get(), in_slot) << "the slot's state comes back in the same place";
}

TEST_F(StateSlotsTest, FinalizersRunAndOutsideBlocksGoAtTheEndOfACall) {
  const std::string path = ::testing::TempDir() + "/slot_finalizer_" + std::to_string(getpid());
  // Without this call, descriptors first opened while the image is made would look like a leak in
  // round one.
  call("return 1");  // the image, and the library's own descriptors, exist before counting
  const size_t descriptors = open_descriptors();
  for (int round = 0; round < 3; ++round) {
    // A file left open, a block far past the region, a coroutine and a table that grew.
    call("f = io.open('" + path +
         "', 'w') f:write('data') big = string.rep('x', 2000000) "
         "co = coroutine.create(function() coroutine.yield() end) coroutine.resume(co) "
         "t = {} for i = 1, 100000 do t[i] = i end");
    // Nothing in the script closes `f` or drops the global, so only the end of the call can bring
    // the count back.
    EXPECT_EQ(open_descriptors(), descriptors) << "the file was closed by its finalizer";
  }
  std::error_code ignored;
  // Mode 'w' truncates, so three rounds leave the 4 bytes of "data" and not 12. If the file is
  // missing, the error_code overload returns the largest uintmax_t, which fails the comparison
  // without throwing.
  EXPECT_EQ(std::filesystem::file_size(path, ignored), 4u) << "and flushed";
  std::filesystem::remove(path, ignored);
}

TEST_F(StateSlotsTest, TheCapHoldsInARestoredStateForItsCallOnly) {
  call("return 1");
  // The cap is 4 << 20 = 4,194,304 bytes, far too little for ten million live tables. The error
  // must be one that pcall can catch, so the script itself reports it.
  const std::string capped = call(
      "local ok, err = pcall(function() local t = {} for i = 1, 1e7 do t[i] = {} end end) "
      "return tostring(ok) .. ' ' .. tostring(err)",
      size_t{4} << 20);
  EXPECT_EQ(capped, "false not enough memory");
  // This call asks for limit 0 and must not inherit the cap before it: 200,000 live tables at even
  // 32 bytes each make 6,400,000 bytes.
  EXPECT_EQ(call("local t = {} for i = 1, 200000 do t[i] = {} end return #t"), "200000");
}

TEST_F(StateSlotsTest, TheMemoryCountIsTheFreshStatesAgainAfterEveryCall) {
  absl::StatusOr<State> built = make_call_state();
  ASSERT_TRUE(small_environment(built->get()).ok());
  // The reference is a state built directly with the same environment and read before any script
  // runs in it.
  const MemoryUse fresh = memory_use(built->get()).value();
  for (int round = 0; round < 3; ++round) {
    absl::StatusOr<State> state = slots_.make_state(0);
    EXPECT_EQ(memory_use(state->get())->in_use, fresh.in_use);
    // The peak must be reset as well. Otherwise the 50,000 tables of one round would show in the
    // next round's peak although they are gone.
    EXPECT_EQ(memory_use(state->get())->peak, fresh.peak);
    eval_lua(state->get(), "t = {} for i = 1, 50000 do t[i] = {} end");
  }
}

TEST_F(StateSlotsTest, AStopRequestReachesARestoredStateAndEndsWithIt) {
  call("return 1");
  {
    absl::StatusOr<State> state = slots_.make_state(0);
    // The stop is requested before any code runs, so even a script as short as `return 1` must end
    // with the stop message.
    request_stop(state->get());
    EXPECT_EQ(varnok::testing::up_to_traceback(eval_lua(state->get(), "return 1")), kStopMessage);
  }
  // The inner block has given the slot back by now. Were the state still held, this call would get
  // one from outside the slot and would prove nothing about restoring.
  EXPECT_EQ(call("return greet('again')"), "hi again");
}

TEST_F(StateSlotsTest, CompiledLoopsRunCompiledInEveryRestoredState) {
  const std::string loop =
      "local s = 0 for i = 1, 200000 do s = (s + i * 7) % 1000003 end "
      "return tostring(s) .. ' ' .. tostring(require('jit.util').traceinfo(1) ~= nil)";
  const std::string first = call(loop);
  EXPECT_EQ(first.substr(first.find(' ')), " true");
  for (int round = 0; round < 3; ++round) {
    // This has to come before the loop runs again, since the loop compiles a new trace 1. The call
    // after it then shows that compiling still works in a restored state and gives the same sum.
    EXPECT_EQ(call("return tostring(require('jit.util').traceinfo(1) ~= nil)"), "false")
        << "no trace is left from the call before";
    EXPECT_EQ(call(loop), first);
  }
}

TEST_F(StateSlotsTest, UnderAddressSanitizerARestoredRegionHoldsOnlyTheImageAsLive) {
  if (!varnok::testing::kAddressSanitizer) GTEST_SKIP() << "needs AddressSanitizer";
  call("return 1");
  volatile char* block = nullptr;
  {
    absl::StatusOr<State> state = slots_.make_state(0);
    block = static_cast<volatile char*>(lua_newuserdata(state->get(), 100));
    // Writing the last of the 100 bytes shows the block is usable while its state lives, so the
    // later death comes from the restore and not from a bad block.
    block[99] = 1;
  }
  absl::StatusOr<State> restored = slots_.make_state(0);
  EXPECT_DEATH(block[0] = 1, "use-after-poison") << "the last call's block is free again";
  EXPECT_EQ(eval_lua(restored->get(), "return greet('live')"), "hi live");
}

// The finalizer does nothing, as its presence alone matters here. The global keeps the userdata
// reachable, so it is still part of the environment when an image is tried.
int leave_finalizable_userdata(lua_State* L) {
  lua_newuserdata(L, 8);
  lua_newtable(L);
  lua_pushcfunction(L, [](lua_State*) { return 0; });
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  lua_setglobal(L, "host_object");
  return 0;
}

TEST(StateSlotsRefusalTest, AnEnvironmentWithAFinalizableObjectIsBuiltForEveryCall) {
  // Declared before `slots`, whose callback holds a reference to it, so it is destroyed after
  // them.
  std::vector<std::string> refusals;
  StateSlots slots(
      [](lua_State* L) {
        lua_pushcfunction(L, leave_finalizable_userdata);
        lua_call(L, 0, 0);
        return absl::OkStatus();
      },
      {.slots = 2,
       .on_refusal = [&](const absl::Status& why) { refusals.emplace_back(why.message()); }});
  for (int round = 0; round < 3; ++round) {
    absl::StatusOr<State> state = slots.make_state(0);
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(eval_lua(state->get(), "return type(host_object)"), "userdata");
  }
  // Three calls, one report: the refusal is remembered, and later calls build their state without
  // reporting it again.
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_NE(refusals[0].find("finalizer"), std::string::npos) << refusals[0];
  EXPECT_FALSE(slots.image_refusal().ok());
}

TEST(StateSlotsRefusalTest, AFailingEnvironmentFailsTheCallAndLeavesTheSlotFree) {
  int builds = 0;
  StateSlots slots(
      [&](lua_State*) {
        // Only the first build fails, so the second make_state shows whether the failure left
        // anything behind.
        return ++builds == 1 ? absl::InternalError("broken once") : absl::OkStatus();
      },
      {.slots = 1});
  absl::StatusOr<State> failed = slots.make_state(0);
  EXPECT_EQ(failed.status().message(), "broken once");
  absl::StatusOr<State> state = slots.make_state(0);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(slots.slots_made(), 1u);
  // A failed build is an error of that call, not a refusal of the image, so the slots stay in use
  // for later calls.
  EXPECT_TRUE(slots.image_refusal().ok());
}

}  // namespace
}  // namespace varnok::lua
