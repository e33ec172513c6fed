// Coroutines driven from C++ and asynchronous host functions whose operations
// complete on another thread.
#include "varnok/lua/async.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "varnok/lua/coroutine.h"
#include "varnok/lua/protected_call.h"
#include "varnok/lua/userdata.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/lua_state.h"
#include "varnok/testing/wake_signal.h"

namespace varnok::lua {
namespace {

using varnok::testing::LuaStateTest;
using varnok::testing::WakeSignal;

// ---- A fake operation, completed by the test ----------------------------------------

struct OperationState {
  // Held for each write to the fields below except `key`, which is set before the state is shared.
  // Tests read `polls` and `destroyed` without it, because those are written only on the thread
  // that drives Lua.
  std::mutex mutex;
  std::string key;
  bool done = false;
  std::optional<std::string> error;
  // Replaced by each poll that finds the operation unfinished, so completion wakes only the latest
  // one. A test must let the operation be polled once before completing it, or there is no waker
  // to call.
  Waker waker;
  int polls = 0;
  // Lives here and not in the operation, so that a test can still read it once Lua has destroyed
  // the operation.
  bool destroyed = false;
};

// Shares its state with the test, which also holds it in `started_`. Completing or inspecting the
// state therefore stays valid after the operation itself is gone.
class FakeOperation : public AsyncOperation {
 public:
  explicit FakeOperation(std::shared_ptr<OperationState> state) : state_(std::move(state)) {}
  ~FakeOperation() override {
    std::lock_guard lock(state_->mutex);
    state_->destroyed = true;
  }

  // Checks `done` and stores the waker under one lock. Either this poll sees the completion, or
  // the completing thread sees this waker; with two separate locks a completion could fall in
  // between and its wake-up would be lost.
  Poll poll(const Waker& wake) override {
    std::lock_guard lock(state_->mutex);
    ++state_->polls;
    if (!state_->done) {
      state_->waker = wake;
      return Pending{};
    }
    if (state_->error) return Error::runtime(*state_->error);
    return Ready{};
  }

  // Returns the number of values left on the stack. `lua_pushlstring` copies the bytes, so the
  // local string may go out of scope.
  HostResult push_results(lua_State* L) override {
    const std::string value = "value:" + state_->key;
    lua_pushlstring(L, value.data(), value.size());
    return 1;
  }

 private:
  std::shared_ptr<OperationState> state_;
};

// Completes the operation from another thread, as a network callback would.
void complete_from_another_thread(const std::shared_ptr<OperationState>& state,
                                  std::optional<std::string> error = std::nullopt) {
  // Joined before the function returns, so `done` is set and the waker has run by then, and a test
  // may resume its coroutine at once.
  std::thread([state, error] {
    Waker waker;
    {
      std::lock_guard lock(state->mutex);
      state->done = true;
      state->error = error;
      waker = state->waker;
    }
    // Called on a copy after the lock is released, so a waker that polled straight away would not
    // deadlock on the mutex.
    waker();
  }).join();
}

using Started = std::vector<std::shared_ptr<OperationState>>;
// Registry key for the address of the fixture's `started_`. The start functions are plain function
// pointers that cannot capture the fixture, so they find the list through the Lua state.
constexpr char kStartedKey[] = "test.started";

// Takes the converted argument as a Result so that both callers can pass it straight in. A bad key
// returns before anything is recorded, which lets a test see from an empty `started_` that no
// operation began. Popping the light userdata leaves the pointer valid, because it points at
// memory Lua does not own.
Result<AsyncOperationPtr> start_fake(lua_State* L, Result<std::string> key) {
  if (!key.ok()) return std::move(key).error();
  lua_getfield(L, LUA_REGISTRYINDEX, kStartedKey);
  auto* started = static_cast<Started*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  auto state = std::make_shared<OperationState>();
  state->key = key.value();
  started->push_back(state);
  return AsyncOperationPtr(std::make_unique<FakeOperation>(state));
}

Result<AsyncOperationPtr> start_fetch(Args& args) {
  return start_fake(args.state(), args.string(1));
}

constexpr AsyncFunction kFetch{"fetch", &start_fetch};

// An object whose asynchronous method starts the same operation.
struct Store {};

Result<AsyncOperationPtr> start_store_fetch(Store&, Args& args) {
  // With `store:fetch('m')` the object is argument 1, so the key is argument 2; in the plain
  // function it is argument 1.
  return start_fake(args.state(), args.string(2));
}

constexpr Method<Store> kStoreMethods[] = {{.name = "fetch", .start = &start_store_fetch}};
constexpr UserdataType<Store> kStoreType{.name = "Store", .methods = kStoreMethods};

class AsyncTest : public LuaStateTest {
 protected:
  void SetUp() override {
    LuaStateTest::SetUp();
    // Only the address is stored, so `started_` must not move or go away while scripts can still
    // start operations.
    lua_pushlightuserdata(L, &started_);
    lua_setfield(L, LUA_REGISTRYINDEX, kStartedKey);
    push_async_function(L, kFetch);
    lua_setglobal(L, "fetch");
    push_userdata(L, kStoreType, Store{});
    lua_setglobal(L, "store");
    push_pending_marker(L);
    lua_setglobal(L, "PENDING");
    // Captures the shared pointer by value, so a waker that outlives the fixture still has a
    // signal to notify.
    set_waker(L, Waker([signal = signal_] { signal->notify(); }));
  }

  // Makes a coroutine of the function that `code` returns.
  Coroutine coroutine_of(const std::string& code) {
    // Leaves the returned function on top of the stack, where the Coroutine constructor takes it.
    EXPECT_TRUE(run(code).ok());
    return Coroutine(L);
  }

  // Copies the text out before popping, since Lua may collect the value once it has left the
  // stack. The pop keeps the stack balanced for the next resume.
  std::string top_text() {
    std::string text = error_value_text(L, -1);
    lua_pop(L, 1);
    return text;
  }

  Started started_;
  std::shared_ptr<WakeSignal> signal_ = std::make_shared<WakeSignal>();
};

// Traces one operation through three resumes and three polls: the first call starts it and polls,
// the early resume polls again, and the resume after completion finds it done. Values from a yield
// arrive on the stack of `L`, and the test pops them before resuming again.
TEST_F(AsyncTest, YieldsPendingUntilCompletedFromAnotherThread) {
  Coroutine co = coroutine_of("return function(key) return 'got ' .. fetch(key) end");
  lua_pushliteral(L, "k");
  ResumeResult result = co.resume(1);
  ASSERT_TRUE(std::holds_alternative<Yielded>(result));
  EXPECT_EQ(std::get<Yielded>(result).count, 1);
  EXPECT_TRUE(std::get<Yielded>(result).pending);
  EXPECT_TRUE(is_pending_marker(L, -1));
  lua_pop(L, 1);
  ASSERT_EQ(started_.size(), 1u);

  // A resumption before completion polls again and yields again.
  result = co.resume(0);
  ASSERT_TRUE(std::holds_alternative<Yielded>(result));
  EXPECT_TRUE(std::get<Yielded>(result).pending);
  lua_pop(L, 1);
  EXPECT_EQ(started_[0]->polls, 2);

  complete_from_another_thread(started_[0]);
  ASSERT_TRUE(signal_->wait_for(1));
  result = co.resume(0);
  ASSERT_TRUE(std::holds_alternative<Finished>(result));
  ASSERT_EQ(std::get<Finished>(result).count, 1);
  EXPECT_EQ(top_text(), "got value:k");
  EXPECT_EQ(started_[0]->polls, 3);
  EXPECT_TRUE(started_[0]->destroyed);
  EXPECT_TRUE(co.done());
}

TEST_F(AsyncTest, ResumeArgumentsCannotFakeCompletion) {
  Coroutine co = coroutine_of("return function() return fetch('k') end");
  ASSERT_TRUE(std::holds_alternative<Yielded>(co.resume(0)));
  lua_pop(L, 1);
  // These look like a success flag and a result, but the outcome comes from polling the operation.
  // It is still not done, so the coroutine yields the marker again.
  lua_pushboolean(L, 1);
  lua_pushliteral(L, "forged");
  ResumeResult result = co.resume(2);
  ASSERT_TRUE(std::holds_alternative<Yielded>(result));
  EXPECT_TRUE(std::get<Yielded>(result).pending);
  lua_pop(L, 1);
}

TEST_F(AsyncTest, ArgumentErrorsAreRaisedBeforeAnyWait) {
  // Assigning to a local keeps `fetch` out of tail position. A tail call would drop the calling
  // frame, and the traceback could no longer name the function.
  Coroutine co = coroutine_of("return function() local v = fetch() return v end");
  ResumeResult result = co.resume(0);
  ASSERT_TRUE(std::holds_alternative<Failed>(result));
  // `rfind` with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the traceback open.
  EXPECT_EQ(std::get<Failed>(result).text.rfind(
                "bad argument #1 to `fetch`: error converting Lua nil to string (expected string "
                "or number)\nstack traceback:\n\t[C]: in function 'fetch'\n",
                0),
            0u)
      << std::get<Failed>(result).text;
  EXPECT_TRUE(started_.empty());
}

TEST_F(AsyncTest, OperationFailureIsRaisedFromTheCall) {
  // The call sits on the second line of the chunk and the function begins on the first, which
  // gives the `:2:` and `:1>` in the expected traceback.
  Coroutine co = coroutine_of("return function()\n  local v = fetch('k')\n  return v\nend");
  ASSERT_TRUE(std::holds_alternative<Yielded>(co.resume(0)));
  lua_pop(L, 1);
  complete_from_another_thread(started_[0], "boom");
  ResumeResult result = co.resume(0);
  ASSERT_TRUE(std::holds_alternative<Failed>(result));
  EXPECT_EQ(std::get<Failed>(result).text,
            "runtime error: boom\nstack traceback:\n"
            "\t[C]: in function 'fetch'\n"
            "\t[string \"test\"]:2: in function <[string \"test\"]:1>");
  EXPECT_TRUE(started_[0]->destroyed);
}

TEST_F(AsyncTest, ScriptsCatchOperationErrorsWithPcall) {
  Coroutine co = coroutine_of(
      "return function() local ok, e = pcall(fetch, 'k') return tostring(ok) .. ' ' .. "
      "tostring(e) end");
  // LuaJIT lets a coroutine yield through `pcall`, so the wait passes through it. The failure is
  // raised on the later resume, still inside the protected call, and comes back as `false` and the
  // error.
  ASSERT_TRUE(std::holds_alternative<Yielded>(co.resume(0)));
  lua_pop(L, 1);
  complete_from_another_thread(started_[0], "boom");
  ASSERT_TRUE(std::holds_alternative<Finished>(co.resume(0)));
  EXPECT_EQ(varnok::testing::up_to_traceback(top_text()), "false runtime error: boom");
}

TEST_F(AsyncTest, MethodsOfUserdataTypesCanBeAsynchronous) {
  Coroutine co = coroutine_of("return function() return store:fetch('m') end");
  ASSERT_TRUE(std::holds_alternative<Yielded>(co.resume(0)));
  lua_pop(L, 1);
  complete_from_another_thread(started_[0]);
  ASSERT_TRUE(std::holds_alternative<Finished>(co.resume(0)));
  EXPECT_EQ(top_text(), "value:m");

  // The dot passes no object, so the string `m` lands in the self position and is rejected before
  // an operation can start.
  Coroutine bad = coroutine_of("return function() local v = store.fetch('m') return v end");
  ResumeResult result = bad.resume(0);
  ASSERT_TRUE(std::holds_alternative<Failed>(result));
  EXPECT_EQ(std::get<Failed>(result).text.rfind(
                "bad self argument to `Store.fetch`: error converting Lua string to Store\n"
                "stack traceback:\n\t[C]: in function 'fetch'\n",
                0),
            0u)
      << std::get<Failed>(result).text;
}

TEST_F(AsyncTest, ScriptDrivenCoroutinesSeeThePendingMarker) {
  // A coroutine made by the script receives the marker as an ordinary yielded value and can
  // compare it with `PENDING`. `co` is a global so that the later chunk can resume the same
  // coroutine.
  ASSERT_TRUE(run("co = coroutine.create(function() return fetch('s') end)\n"
                  "local ok, v = coroutine.resume(co)\n"
                  "assert(ok and v == PENDING)")
                  .ok());
  complete_from_another_thread(started_[0]);
  EXPECT_EQ(eval("local ok, v = coroutine.resume(co) return tostring(ok) .. ' ' .. v"),
            "true value:s");
}

TEST_F(AsyncTest, MainThreadCallsCannotWait) {
  absl::StatusOr<int> results = run("return fetch('k')");
  ASSERT_FALSE(results.ok());
  EXPECT_NE(results.status().message().find("attempt to yield across C-call boundary"),
            std::string::npos)
      << results.status().message();
  // The operation was started before the yield failed, so `started_` has one entry. Nothing refers
  // to the operation any more, and a full collection destroys it.
  lua_gc(L, LUA_GCCOLLECT, 0);
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_TRUE(started_[0]->destroyed);
}

struct BoundaryCase {
  const char* name;
  const char* body;
};

void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << c.name; }

class YieldBoundaryTest : public AsyncTest, public ::testing::WithParamInterface<BoundaryCase> {};

// Inside a coroutine, callers that C code runs cannot be suspended: the call
// fails with a Lua error instead of hanging or crashing.
TEST_P(YieldBoundaryTest, FailsWithALuaError) {
  Coroutine co = coroutine_of(std::string("return function() ") + GetParam().body + " end");
  ResumeResult result = co.resume(0);
  ASSERT_TRUE(std::holds_alternative<Failed>(result));
  EXPECT_NE(std::get<Failed>(result).text.find("attempt to yield across C-call boundary"),
            std::string::npos)
      << std::get<Failed>(result).text;
}

// `table.sort` and `string.gsub` run their callbacks from C, so a C frame lies between `fetch` and
// the resume, and a yield cannot cross it. The metamethod case reaches `fetch` through the
// comparison that the sort makes itself. The last case shows that the error can be caught inside
// the coroutine; rethrowing at level 0 adds no position to it.
INSTANTIATE_TEST_SUITE_P(
    Callers, YieldBoundaryTest,
    ::testing::Values(
        BoundaryCase{"sort_comparator",
                     "table.sort({3, 2, 1}, function(a, b) fetch('k') return a < b end)"},
        BoundaryCase{"lt_metamethod_run_by_sort",
                     "local mt = {__lt = function(a, b) fetch('k') return a.v < b.v end} "
                     "table.sort({setmetatable({v = 2}, mt), setmetatable({v = 1}, mt)})"},
        BoundaryCase{"gsub_callback",
                     "return (string.gsub('abc', 'b', function() return fetch('k') end))"},
        BoundaryCase{
            "caught_by_pcall_and_rethrown",
            "local ok, e = pcall(table.sort, {2, 1}, function(a, b) fetch('k') return a < b end) "
            "error(e, 0)"}),
    testing::CaseName());

TEST_F(AsyncTest, AbandonedOperationsAreDestroyedWithTheirCoroutine) {
  {
    // The inner block ends the Coroutine's lifetime before the collection; while it holds the Lua
    // thread, the waiting operation stays reachable.
    Coroutine co = coroutine_of("return function() return fetch('k') end");
    ASSERT_TRUE(std::holds_alternative<Yielded>(co.resume(0)));
    lua_pop(L, 1);
  }
  lua_gc(L, LUA_GCCOLLECT, 0);
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_TRUE(started_[0]->destroyed);
  complete_from_another_thread(started_[0]);  // late completion is harmless
}

TEST_F(AsyncTest, ClosingTheStateDestroysWaitingOperations) {
  Coroutine co = coroutine_of("return function() return fetch('k') end");
  ASSERT_TRUE(std::holds_alternative<Yielded>(co.resume(0)));
  lua_pop(L, 1);
  std::shared_ptr<OperationState> operation = started_[0];
  { Coroutine released = std::move(co); }
  // Closing a Lua state runs the remaining finalizers, so no collection is needed first. The
  // Coroutine was moved into a temporary and released just above, because it must not outlive the
  // state it belongs to.
  state_.reset();
  EXPECT_TRUE(operation->destroyed);
}

// ---- The coroutine driver on its own ----------------------------------------------------

TEST_F(AsyncTest, CoroutineReportsPlainYieldsAndErrors) {
  Coroutine co = coroutine_of(
      "return function(a) local b = coroutine.yield(a, a + 1) "
      "error(setmetatable({}, {__tostring = function() return 'described ' .. b end})) end");
  // Arguments of the first resume become the function's parameters: with `a` = 1 it yields 1 and
  // 2, which arrive in that order with the 2 on top.
  lua_pushinteger(L, 1);
  ResumeResult result = co.resume(1);
  ASSERT_TRUE(std::holds_alternative<Yielded>(result));
  EXPECT_EQ(std::get<Yielded>(result).count, 2);
  EXPECT_FALSE(std::get<Yielded>(result).pending);
  EXPECT_EQ(lua_tointeger(L, -2), 1);
  EXPECT_EQ(lua_tointeger(L, -1), 2);
  lua_pop(L, 2);

  // On a later resume the argument becomes the result of `coroutine.yield`, so `b` is `late` and
  // the error object's `__tostring` gives `described late`.
  lua_pushliteral(L, "late");
  result = co.resume(1);
  ASSERT_TRUE(std::holds_alternative<Failed>(result));
  EXPECT_EQ(std::get<Failed>(result).text.rfind(
                "described late\nstack traceback:\n\t[C]: in function 'error'\n", 0),
            0u)
      << std::get<Failed>(result).text;
  EXPECT_TRUE(co.done());
  // An error ends the coroutine for good. Resuming it again is reported as an ordinary failure,
  // without a traceback.
  result = co.resume(0);
  ASSERT_TRUE(std::holds_alternative<Failed>(result));
  EXPECT_EQ(std::get<Failed>(result).text, "cannot resume dead coroutine");
}

TEST_F(AsyncTest, CoroutinePassesErrorObjectsOnAsTheirOwnText) {
  Coroutine co = coroutine_of("return function() local ok, e = pcall(fetch) error(e) end");
  ResumeResult result = co.resume(0);
  ASSERT_TRUE(std::holds_alternative<Failed>(result));
  const std::string& text = std::get<Failed>(result).text;
  // The first and last occurrence coincide only if the traceback text is not repeated: an error
  // caught by `pcall` and raised again must not gain a second one.
  EXPECT_EQ(text.find("stack traceback:"), text.rfind("stack traceback:")) << text;
  EXPECT_EQ(text.rfind("bad argument #1 to `fetch`", 0), 0u) << text;
}

}  // namespace
}  // namespace varnok::lua
