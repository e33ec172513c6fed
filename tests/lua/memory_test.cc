// The byte count of call states and the opt-in cap: what scripts meet past it,
// that host code outside scripts is never refused, and memory charged by host code.
#include "varnok/lua/memory.h"

#include <gtest/gtest.h>

#include <string>

#include "varnok/lua/coroutine.h"
#include "varnok/lua/json.h"
#include "varnok/lua/state.h"
#include "varnok/lua/stop.h"
#include "varnok/testing/lua_state.h"

namespace varnok::lua {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Allocates strings of about 1 KiB until memory runs out; `keep` holds them.
constexpr std::string_view kAllocateForever =
    "local t = keep or {} keep = t local i = 0 "
    "while true do i = i + 1 t[i] = string.rep('x', 1000) .. i end";

class MemoryTest : public ::testing::Test {
 protected:
  void make(size_t limit) {
    absl::StatusOr<State> state = make_call_state(CallStateOptions{.memory_limit = limit});
    ASSERT_TRUE(state.ok()) << state.status();
    state_ = std::move(*state);
    L = state_.get();
  }

  // The text of the chunk's first result, or of its error.
  std::string eval(std::string_view code) { return varnok::testing::eval_lua(L, code); }

  MemoryUse use() { return memory_use(L).value(); }

  State state_;
  lua_State* L = nullptr;
};

TEST_F(MemoryTest, CountsTheHeapAndItsPeak) {
  make(0);
  const MemoryUse start = use();
  EXPECT_GT(start.in_use, 0u);
  EXPECT_GE(start.peak, start.in_use);
  EXPECT_EQ(eval("big = {} for i = 1, 20000 do big[i] = string.rep('y', 100) .. i end "
                 "return #big"),
            "20000");
  const MemoryUse grown = use();
  EXPECT_GT(grown.in_use, start.in_use + 2 * kMiB);
  eval("big = nil collectgarbage() collectgarbage()");
  const MemoryUse collected = use();
  EXPECT_LT(collected.in_use, start.in_use + kMiB);
  EXPECT_GE(collected.peak, grown.in_use);
  // LuaJIT keeps the same books.
  EXPECT_NEAR(static_cast<double>(collected.in_use),
              static_cast<double>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024, 1024);
}

TEST_F(MemoryTest, NoCapAllowsLargeAllocations) {
  make(0);
  EXPECT_EQ(eval("local t = {} for i = 1, 100000 do t[i] = string.rep('z', 1000) .. i end "
                 "return #t"),
            "100000");
  EXPECT_GT(use().peak, 100 * kMiB);
}

TEST_F(MemoryTest, PastTheCapScriptsMeetLuaJitsMemoryError) {
  make(16 * kMiB);
  const std::string error = eval(kAllocateForever);
  EXPECT_EQ(error.rfind(std::string(kNotEnoughMemory), 0), 0u) << error;
  EXPECT_LE(use().peak, 16 * kMiB);
  // The state goes on working once the memory is free again.
  EXPECT_EQ(eval("keep = nil collectgarbage() return 1 + 1"), "2");
}

TEST_F(MemoryTest, AScriptCanCatchTheMemoryError) {
  make(16 * kMiB);
  EXPECT_EQ(eval("local ok, e = pcall(function() " + std::string(kAllocateForever) +
                 " end) keep = nil collectgarbage() return tostring(ok) .. ' ' .. e"),
            "false not enough memory");
}

// LuaJIT has no emergency collection: right after the error the state is still full of the
// garbage that filled it. A handler that caught the error must still be able to answer.
TEST_F(MemoryTest, AfterCatchingTheMemoryErrorAScriptCanStillAnswer) {
  make(16 * kMiB);
  EXPECT_EQ(eval("local ok, e = pcall(function() local t = {} local i = 0 "
                 "while true do i = i + 1 t[i] = string.rep('x', 1000) .. i end end) "
                 "local answer = {ok = ok, e = e, notes = {}} "
                 "for i = 1, 100 do answer.notes[i] = 'note ' .. i end "
                 "return answer.e .. ' ' .. #answer.notes"),
            "not enough memory 100");
  // The reserve is no way around the cap: a script that keeps allocating meets it again.
  EXPECT_EQ(eval("local t = {} local i = 0 while true do i = i + 1 t[i] = string.rep('y', 1000) "
                 ".. i end"),
            "not enough memory");
  EXPECT_LE(use().peak, 16 * kMiB + 64 * 1024);
}

TEST_F(MemoryTest, CoroutinesMeetTheCapToo) {
  make(16 * kMiB);
  ASSERT_EQ(luaL_loadbuffer(L, kAllocateForever.data(), kAllocateForever.size(), "forever"), 0);
  Coroutine coroutine(L);
  ResumeResult outcome = coroutine.resume(0);
  const auto* failed = std::get_if<Failed>(&outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->text.rfind(std::string(kNotEnoughMemory), 0), 0u) << failed->text;
}

TEST_F(MemoryTest, HostCodeOutsideScriptsIsNotRefused) {
  // A script fills the state to its cap and keeps what it got; the host's own
  // unprotected calls after it must still get memory, or the process would end.
  make(16 * kMiB);
  EXPECT_EQ(eval("pcall(function() " + std::string(kAllocateForever) + " end) return 'full'"),
            "full");
  const std::string big(4 * kMiB, 'h');
  lua_pushlstring(L, big.data(), big.size());
  lua_newtable(L);
  EXPECT_GT(use().in_use, 16 * kMiB);
  lua_pop(L, 2);
}

TEST_F(MemoryTest, ChargedMemoryCountsTowardTheCap) {
  make(16 * kMiB);
  const size_t before = use().in_use;
  ASSERT_TRUE(charge_memory(L, 8 * kMiB));
  EXPECT_EQ(use().in_use, before + 8 * kMiB);
  EXPECT_FALSE(charge_memory(L, 8 * kMiB));
  EXPECT_EQ(use().in_use, before + 8 * kMiB);
  // Scripts have less room now.
  EXPECT_EQ(eval("local t = {} for i = 1, 10000 do t[i] = string.rep('c', 1000) .. i end "
                 "return #t"),
            "not enough memory");
  release_memory(L, 8 * kMiB);
  eval("collectgarbage() collectgarbage()");
  EXPECT_LE(use().in_use, before + kMiB);
  EXPECT_EQ(eval("local t = {} for i = 1, 10000 do t[i] = string.rep('c', 1000) .. i end "
                 "return #t"),
            "10000");
}

// What a host object may still charge is what the cap leaves, never less than nothing.
TEST_F(MemoryTest, HostMemoryTellsWhatTheCapLeaves) {
  make(16 * kMiB);
  HostMemory memory(L);
  ASSERT_TRUE(memory.available().has_value());
  EXPECT_EQ(*memory.available(), 16 * kMiB - use().in_use);
  ASSERT_TRUE(memory.charge(*memory.available()));
  EXPECT_EQ(memory.available(), size_t{0});
  EXPECT_FALSE(memory.charge(1));
  // A Lua allocation outside script code may pass the cap; what is left stays zero.
  lua_pushlstring(L, std::string(kMiB, 'x').data(), kMiB);
  EXPECT_EQ(memory.available(), size_t{0});
  lua_pop(L, 1);
}

TEST_F(MemoryTest, WithoutACapChargesAlwaysSucceed) {
  make(0);
  EXPECT_EQ(HostMemory(L).available(), std::nullopt);
  const size_t before = use().in_use;
  ASSERT_TRUE(charge_memory(L, size_t{1} << 40));
  EXPECT_EQ(use().peak, before + (size_t{1} << 40));
  release_memory(L, size_t{1} << 40);
  EXPECT_EQ(use().in_use, before);
}

TEST(MemoryOptionsTest, LuaJitsAllocatorDoesNotCount) {
  State state = std::move(make_call_state(Allocator::kLuaJit)).value();
  EXPECT_FALSE(memory_use(state.get()).has_value());
  EXPECT_TRUE(charge_memory(state.get(), 1024));
  EXPECT_EQ(HostMemory(state.get()).available(), std::nullopt);
  absl::StatusOr<State> capped =
      make_call_state(CallStateOptions{.allocator = Allocator::kLuaJit, .memory_limit = kMiB});
  EXPECT_EQ(capped.status().code(), absl::StatusCode::kInvalidArgument) << capped.status();
}

// JSON both ways under a cap: the text, member lists and parsed documents count while they
// exist and are given back after; past the cap the conversion is refused as a value, before
// the process holds much more than the cap; a stop asked for ends it.
TEST_F(MemoryTest, JsonConversionsCountTowardTheCap) {
  make(16 * kMiB);
  ASSERT_EQ(eval("s = string.rep('x', 3e6) wide = {a = s, b = s, c = s, d = s, e = s, f = s} "
                 "text = '[' .. string.rep('1,', 2e6) .. '1]' return #text"),
            "4000003");
  const size_t before = use().in_use;

  lua_getglobal(L, "wide");
  absl::StatusOr<std::optional<std::string>> encoded = lua_to_json(L, -1);
  EXPECT_EQ(encoded.status().code(), absl::StatusCode::kResourceExhausted) << encoded.status();
  EXPECT_EQ(std::string(encoded.status().message()), kNotEnoughMemory);
  lua_pop(L, 1);
  // A few bytes of Lua garbage aside (the protected call's own).
  EXPECT_LE(use().in_use, before + 4096) << "the encoder's charges outlived it";
  EXPECT_LE(use().peak, 16 * kMiB);

  // Two million numbers: a 16 MB table, built straight from the 4 MB text.
  lua_getglobal(L, "text");
  const std::string text = lua_tostring(L, -1);
  lua_pop(L, 1);
  absl::Status decoded = json_to_lua(L, text);
  EXPECT_EQ(decoded.code(), absl::StatusCode::kResourceExhausted) << decoded;
  EXPECT_LE(use().in_use, before + kMiB) << "the decode's charges outlived it";
  EXPECT_LE(use().peak, 16 * kMiB + kMiB);

  // Within the cap both work, and give everything back.
  ASSERT_EQ(eval("small = {a = string.rep('y', 1e5)} return 1"), "1");
  lua_getglobal(L, "small");
  encoded = lua_to_json(L, -1);
  lua_pop(L, 1);
  ASSERT_TRUE(encoded.ok()) << encoded.status();
  ASSERT_TRUE(json_to_lua(L, **encoded).ok());
  lua_pop(L, 1);
  eval("collectgarbage() collectgarbage()");
  EXPECT_LE(use().in_use, before + kMiB);
}

TEST_F(MemoryTest, AStopEndsJsonConversions) {
  make(0);
  ASSERT_EQ(eval("s = string.rep('x', 3e6) wide = {a = s, b = s, c = s, d = s, e = s, f = s} "
                 "text = '[' .. string.rep('1,', 1e6) .. '1]' return #text"),
            "2000003");
  lua_getglobal(L, "text");
  const std::string text = lua_tostring(L, -1);
  lua_pop(L, 1);
  request_stop(L);
  lua_getglobal(L, "wide");
  absl::StatusOr<std::optional<std::string>> encoded = lua_to_json(L, -1);
  lua_pop(L, 1);
  EXPECT_EQ(encoded.status().code(), absl::StatusCode::kCancelled) << encoded.status();
  absl::Status decoded = json_to_lua(L, text);
  EXPECT_EQ(decoded.code(), absl::StatusCode::kCancelled) << decoded;
  clear_stop(L);
  ASSERT_TRUE(json_to_lua(L, "[1,2]").ok());
}

}  // namespace
}  // namespace varnok::lua
