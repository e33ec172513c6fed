// Steps 5 to 13 of a RunLambda call, and the driver of the handler coroutine.
#include "lambda_server/v1/lambda_run.h"

#include "lambda_server/v1/context.h"
#include "lambda_server/v1/parse_returned_event.h"
#include "lambda_server/v1/run_lambda_log.h"
#include "varnok/lua/async.h"
#include "varnok/lua/chunk.h"
#include "varnok/lua/protected_call.h"
#include "varnok/lua/source_position.h"
#include "varnok/lua_preload/lua_preload.h"

namespace varnok::lambda_server::v1 {
namespace {

absl::Status fail(log::Level level, std::string_view record, absl::Status status) {
  log_run_lambda_failure(level, record, status.message());
  return absl::InternalError(status.message());
}

absl::Status conversion_error(lua_State* L, int index, std::string_view expected) {
  return absl::InternalError(std::string("error converting Lua ") + luaL_typename(L, index) +
                             " to " + std::string(expected));
}

// Runs the loaded chunk; leaves its first result (nil when none) on the stack.
absl::Status run_module_chunk(lua_State* L) {
  // The slot just below the chunk, so the chunk's first result lands at base + 1. A chunk at slot
  // 1 that returns three values fills slots 1 to 3, and the cut to base + 1 drops slots 2 and 3.
  int base = lua_gettop(L) - 1;
  absl::StatusOr<int> results = lua::pcall_with_traceback(L, 0, LUA_MULTRET);
  if (!results.ok()) return results.status();
  if (*results == 0) lua_pushnil(L);
  lua_settop(L, base + 1);
  if (!lua_istable(L, -1)) return conversion_error(L, -1, "table");
  return absl::OkStatus();
}

// Runs under a protected call because the lookup may trigger the module's __index metamethod, and
// an error raised there outside such a call would reach Lua's panic handler.
int index_handler(lua_State* L) {
  lua_getfield(L, 1, "handler");
  return 1;
}

// Leaves the module's handler on the stack in place of the module.
absl::Status locate_handler(lua_State* L) {
  lua_pushcfunction(L, index_handler);
  lua_insert(L, -2);
  absl::StatusOr<int> found = lua::pcall_with_traceback(L, 1, 1);
  if (!found.ok()) return found.status();
  if (!lua_isfunction(L, -1)) return conversion_error(L, -1, "function");
  return absl::OkStatus();
}

}  // namespace

LambdaRun::LambdaRun(lua::JsonDocument event, std::shared_ptr<grpc::Channel> store_channel,
                     exec::WorkerPool* workers, RunLambdaDone done, size_t memory_limit)
    : event_(std::move(event)),
      store_channel_(std::move(store_channel)),
      workers_(workers),
      done_(std::move(done)),
      memory_limit_(memory_limit) {}

LambdaRun::~LambdaRun() {
  handler_.reset();
  state_.reset();
}

void LambdaRun::start(const std::string& script) {
  absl::Status prepared = prepare(script);
  if (!prepared.ok()) {
    finish(prepared);
    return;
  }
  // The two arguments are the event and the context, which prepare() pushed in that order.
  resume(2);
}

absl::Status LambdaRun::prepare(const std::string& script) {
  absl::StatusOr<lua::State> state = lua::make_call_state({.memory_limit = memory_limit_});
  if (!state.ok()) return state.status();
  state_ = *std::move(state);
  lua_State* L = state_.get();

  absl::Status preloaded = lua_preload::preload(L);
  if (!preloaded.ok()) {
    return fail(log::Level::kError, "Failed preloading embedded Lua modules", preloaded);
  }

  absl::Status loaded = lua::load_script(L, script, lua::source_position());
  if (loaded.ok()) loaded = run_module_chunk(L);
  if (!loaded.ok()) return fail(log::Level::kWarn, "Failed loading Lambda Lua module", loaded);

  absl::Status located = locate_handler(L);
  if (!located.ok()) {
    return fail(log::Level::kWarn, "Failed locating a handler function in the Lua module", located);
  }
  // Must happen while the handler is on top of the stack, before the event and the context are
  // pushed over it.
  handler_.emplace(L);

  // A weak pointer, since the run owns the state that holds its waker: a shared one would form a
  // cycle that keeps both alive for good. A wake-up that comes after the run is gone finds nothing
  // to lock and does nothing.
  std::weak_ptr<LambdaRun> weak = weak_from_this();
  exec::WorkerPool* workers = workers_;
  // Posted, not run here: wake-ups come from gRPC's threads, and only workers touch Lua.
  lua::set_waker(L, lua::Waker([weak, workers] {
                   workers->post([weak] {
                     if (std::shared_ptr<LambdaRun> run = weak.lock()) run->wake();
                   });
                 }));

  absl::Status converted = lua::push_json(L, event_);
  if (!converted.ok()) {
    return fail(log::Level::kError, "Failed converting event to a Lua value", converted);
  }
  push_context(L, store_channel_);
  return absl::OkStatus();
}

void LambdaRun::resume(int arguments) {
  lua_State* L = state_.get();
  lua::ResumeResult outcome = handler_->resume(arguments);
  if (const auto* yielded = std::get_if<lua::Yielded>(&outcome)) {
    lua_pop(L, yielded->count);
    if (yielded->pending) {
      // Nothing may touch Lua after this: once parked, another worker may already be resuming the
      // handler on the same state.
      park();
      return;
    }
    // A plain yield has no one to return to: the handler is a function call.
    std::string message = "attempt to yield from outside a coroutine";
    luaL_traceback(L, handler_->thread(), message.c_str(), 0);
    message = lua_tostring(L, -1);
    lua_pop(L, 1);
    finish(
        fail(log::Level::kWarn, "Failed calling handler function", absl::InternalError(message)));
    return;
  }
  if (const auto* failed = std::get_if<lua::Failed>(&outcome)) {
    finish(fail(log::Level::kWarn, "Failed calling handler function",
                absl::InternalError(failed->text)));
    return;
  }
  int count = std::get<lua::Finished>(outcome).count;
  if (count == 0) lua_pushnil(L);
  // The index of the first returned value: with the top at 3 and three values it is 3 - 2 = 1.
  // With no values it is the nil just pushed.
  int result = lua_gettop(L) - (count == 0 ? 0 : count - 1);
  absl::StatusOr<lambda_v1::RunLambdaResponse> response = parse_returned_event(L, result);
  lua_settop(L, 0);
  finish(std::move(response));
}

void LambdaRun::park() {
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    // Checked under the lock that wake() takes, so a wake-up between the yield and this point is
    // not lost: it has either set the flag already or will find parked_self_ set.
    if (!woken_) {
      parked_self_ = shared_from_this();
      return;
    }
    woken_ = false;
  }
  // Woken while it ran: poll again at once, after other queued calls had their turn.
  workers_->post([self = shared_from_this()] { self->resume(0); });
}

void LambdaRun::wake() {
  std::shared_ptr<LambdaRun> self;
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    if (!parked_self_) {
      // The handler is running or has already finished. Several wake-ups in this span fold into
      // one flag, hence one extra poll.
      woken_ = true;
      return;
    }
    // Empties the member, which ends the self-reference and lets only one wake-up resume this
    // pause; the local copy keeps the run alive. The lock is released before resume(), since
    // park() may take the same mutex again.
    self = std::move(parked_self_);
  }
  resume(0);
}

void LambdaRun::finish(absl::StatusOr<lambda_v1::RunLambdaResponse> outcome) {
  if (!done_) return;
  RunLambdaDone done = std::move(done_);
  // A moved-from std::function may still hold a target, so it is cleared by hand; the check above
  // then makes a second finish() do nothing.
  done_ = nullptr;
  done(std::move(outcome));
}

}  // namespace varnok::lambda_server::v1
