// The stages of one RunLambda call and the driver of its handler coroutine.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lambda_server/metrics/lua_memory.h"
#include "lambda_server/v1/context/context.h"
#include "lambda_server/v1/run_lambda/parse_event.h"
#include "lambda_server/v1/run_lambda/parse_returned_event.h"
#include "lambda_server/v1/run_lambda/run_lambda.h"
#include "lambda_server/v1/run_lambda/run_lambda_log.h"
#include "lambda_server/v1/run_lambda/script.h"
#include "varnok/exec/child_processes.h"
#include "varnok/exec/fiber.h"
#include "varnok/exec/wait_scope.h"
#include "varnok/exec/worker_pool.h"
#include "varnok/logging/log.h"
#include "varnok/lua/async.h"
#include "varnok/lua/coroutine.h"
#include "varnok/lua/json.h"
#include "varnok/lua/memory.h"
#include "varnok/lua/state.h"
#include "varnok/lua/stop.h"
#include "varnok/lua_preload/lua_preload.h"
#include "varnok/store_client/store_client.h"

namespace varnok::lambda_server::v1 {
namespace {

absl::Status cancelled_call() { return absl::CancelledError("the caller is gone"); }

// How long a stopped call may keep running on its worker before the worker
// counts as stuck.
constexpr auto kStuckAfterStop = std::chrono::seconds(1);

// One call from its parsed event to its outcome (the stages in run_lambda.h).
class LambdaExecution : public std::enable_shared_from_this<LambdaExecution> {
 public:
  LambdaExecution(lua::JsonDocument event, std::string lambda_id, const ServiceEnvironment& env,
                  exec::CancellationPtr cancellation, RunLambdaDone done);
  ~LambdaExecution();

  // Stage 2 on the calling thread; the rest follows on the workers.
  void fetch_lambda();

 private:
  // Where the call is; guarded by mutex_, since cancellation and wake-ups
  // come from other threads.
  // kRunning: the fiber runs on its worker; kParked: it waits, or its
  // continuation is queued.
  enum class Stage { kFetching, kRunning, kParked, kOver };

  void on_lambda_fetched(absl::StatusOr<wire::store_v1::FindLambdaResponse> answer);
  // The fiber's body: stages 3 to 5 up to the response.
  absl::StatusOr<wire::lambda_v1::RunLambdaResponse> run_script(const std::string& script);
  absl::Status prepare(const std::string& script);
  absl::StatusOr<wire::lambda_v1::RunLambdaResponse> run_handler();
  void continue_fiber();
  void continue_later();
  void on_cancel();
  void repeat_stop_request();
  void watch_for_stuck_worker();
  void finish(absl::StatusOr<wire::lambda_v1::RunLambdaResponse> outcome);

  // A failure of a step: logged, unless the step failed because the call was
  // stopped (finish logs that once), and returned as INTERNAL.
  absl::Status fail(log::Level level, std::string_view record, const absl::Status& status);
  bool stopped();

  lua::JsonDocument event_;
  const std::string lambda_id_;
  const ServiceEnvironment env_;
  const exec::CancellationPtr cancellation_;
  RunLambdaDone done_;
  // What the state's print does; the state points at it.
  const lua_preload::PrintOptions print_options_;
  std::chrono::steady_clock::time_point run_started_;

  std::mutex mutex_;
  Stage stage_ = Stage::kFetching;
  store::OperationHandle fetch_;
  // The cancellation reached a state that ran or was parked.
  bool stopped_ = false;
  // Set while parked: nothing else keeps the execution alive while it waits.
  std::shared_ptr<LambdaExecution> parked_self_;

  // The worker that runs the fiber; it alone may continue it.
  exec::WorkerPool::Pin pin_;
  exec::WaitScope waits_;
  exec::ChildProcesses children_;
  absl::StatusOr<wire::lambda_v1::RunLambdaResponse> outcome_ =
      absl::InternalError("the handler did not run");

  // Destroyed in reverse order: the coroutine is anchored in the state, and
  // the fiber has ended before either goes.
  lua::State state_;
  std::optional<lua::Coroutine> handler_;
  exec::FiberPtr fiber_;
};

// ---- Stage 2: the fetch ----------------------------------------------------

LambdaExecution::LambdaExecution(lua::JsonDocument event, std::string lambda_id,
                                 const ServiceEnvironment& env, exec::CancellationPtr cancellation,
                                 RunLambdaDone done)
    : event_(std::move(event)),
      lambda_id_(std::move(lambda_id)),
      env_(env),
      cancellation_(cancellation ? std::move(cancellation)
                                 : std::make_shared<exec::Cancellation>()),
      done_(std::move(done)),
      print_options_{.write = env_.lambda_print, .lambda_id = lambda_id_},
      waits_(*env.watcher, env.lookups, [this] { continue_later(); }),
      children_(*env.watcher) {}

LambdaExecution::~LambdaExecution() {
  handler_.reset();
  state_.reset();
}

void LambdaExecution::fetch_lambda() {
  store::StoreClient client(env_.store_channel);
  // The callback keeps the execution alive until the Store has answered.
  store::OperationHandle fetch = client.find_lambda(
      wire::store_v1::FindLambdaRequest{lambda_id_},
      [self =
           shared_from_this()](absl::StatusOr<wire::store_v1::FindLambdaResponse> answer) mutable {
        // Answers arrive on gRPC's threads; only workers touch Lua.
        exec::WorkerPool* workers = self->env_.workers;
        workers->post([self = std::move(self), answer = std::move(answer)]() mutable {
          self->on_lambda_fetched(std::move(answer));
        });
      });
  {
    std::lock_guard lock(mutex_);
    fetch_ = std::move(fetch);
  }
  // Weak: a cancellation that never fires must not keep the call alive.
  cancellation_->on_cancel([weak = weak_from_this()] {
    if (std::shared_ptr<LambdaExecution> self = weak.lock()) self->on_cancel();
  });
}

void LambdaExecution::on_lambda_fetched(absl::StatusOr<wire::store_v1::FindLambdaResponse> answer) {
  bool cancelled;
  {
    std::lock_guard lock(mutex_);
    fetch_ = {};
    // Decided once: a cancellation after this point finds the call running
    // and reaches the state as soon as it exists.
    cancelled = cancellation_->cancelled();
    stage_ = cancelled ? Stage::kOver : Stage::kRunning;
  }
  if (cancelled) {
    // Nobody waits for the outcome any more: the lambda must not run.
    finish(cancelled_call());
    return;
  }
  if (!answer.ok()) {
    finish(answer.status());
    return;
  }
  if (!answer->lambda.has_value()) {
    // An answer without a lambda names nothing to run.
    std::string message = "the store answered without a lambda for id '" + lambda_id_ + "'";
    log_run_lambda_failure(log::Level::kWarn, "Failed fetching the lambda", message);
    finish(absl::NotFoundError(message));
    return;
  }
  run_started_ = std::chrono::steady_clock::now();
  pin_ = env_.workers->pin_current();
  fiber_ = std::make_unique<exec::Fiber>(
      [this, script = std::move(answer->lambda->script)] { outcome_ = run_script(script); },
      &waits_);
  continue_fiber();
}

// ---- Stages 3 to 5, on the fiber --------------------------------------------

absl::StatusOr<wire::lambda_v1::RunLambdaResponse> LambdaExecution::run_script(
    const std::string& script) {
  absl::Status prepared = prepare(script);
  if (!prepared.ok()) return prepared;
  return run_handler();
}

absl::Status LambdaExecution::prepare(const std::string& script) {
  // The script environment, built or restored; then the call's own values.
  absl::StatusOr<lua::State> state = env_.states->make(env_.limits.memory_limit);
  if (!state.ok()) {
    return fail(log::Level::kError, "Failed preloading embedded Lua modules", state.status());
  }
  lua_State* L = state->get();
  {
    std::lock_guard lock(mutex_);
    state_ = *std::move(state);
    // Cancelled while the state was being made: the script must not get far.
    if (stopped_) lua::request_stop(L);
  }
  lua_preload::set_print_options(L, print_options_);

  // Operations that finish on other threads wake the parked fiber; one that
  // finishes after the call has ended finds nobody.
  lua::set_waker(L, lua::Waker([weak = weak_from_this()] {
                   if (std::shared_ptr<LambdaExecution> self = weak.lock()) self->waits_.wake();
                 }));

  absl::Status loaded = load_module(L, script);
  if (!loaded.ok()) return fail(log::Level::kWarn, "Failed loading Lambda Lua module", loaded);

  absl::Status located = locate_handler(L);
  if (!located.ok()) {
    return fail(log::Level::kWarn, "Failed locating a handler function in the Lua module", located);
  }
  handler_.emplace(L);

  absl::Status converted = lua::push_json(L, event_);
  if (!converted.ok()) {
    return fail(log::Level::kError, "Failed converting event to a Lua value", converted);
  }
  absl::Status context = push_context(L, env_.store_channel, env_.templates);
  if (!context.ok()) {
    return fail(log::Level::kError, "Failed making the handler's context", context);
  }
  return absl::OkStatus();
}

absl::StatusOr<wire::lambda_v1::RunLambdaResponse> LambdaExecution::run_handler() {
  lua_State* L = state_.get();
  lua::ResumeResult outcome = handler_->resume(2);
  if (const auto* yielded = std::get_if<lua::Yielded>(&outcome)) {
    // Waits park the fiber, so a yield is the script's own, and it has no
    // one to return to: the handler is a function call.
    lua_pop(L, yielded->count);
    std::string message = "attempt to yield from outside a coroutine";
    luaL_traceback(L, handler_->thread(), message.c_str(), 0);
    message = lua_tostring(L, -1);
    lua_pop(L, 1);
    return fail(log::Level::kWarn, "Failed calling handler function", absl::InternalError(message));
  }
  if (const auto* failed = std::get_if<lua::Failed>(&outcome)) {
    return fail(log::Level::kWarn, "Failed calling handler function",
                absl::InternalError(failed->text));
  }
  int count = std::get<lua::Finished>(outcome).count;
  if (count == 0) lua_pushnil(L);
  int result = lua_gettop(L) - (count == 0 ? 0 : count - 1);
  absl::StatusOr<wire::lambda_v1::RunLambdaResponse> response = parse_returned_event(L, result);
  lua_settop(L, 0);
  return response;
}

// ---- Running and parking the fiber ------------------------------------------

// On the pinned worker: runs the fiber until it parks or ends.
void LambdaExecution::continue_fiber() {
  std::shared_ptr<LambdaExecution> self = shared_from_this();
  {
    std::lock_guard lock(mutex_);
    parked_self_.reset();
    stage_ = Stage::kRunning;
  }
  bool ended;
  {
    exec::ChildProcesses::Bind bind(&children_);
    ended = fiber_->run();
  }
  if (ended) {
    finish(std::move(outcome_));
    return;
  }
  std::lock_guard lock(mutex_);
  stage_ = Stage::kParked;
  parked_self_ = std::move(self);
}

// From the thread that ended a wait: the fiber continues on its own worker,
// after the run that parked it has returned.
void LambdaExecution::continue_later() {
  std::shared_ptr<LambdaExecution> self = weak_from_this().lock();
  if (!self) return;
  exec::WorkerPool* workers = env_.workers;
  workers->post_to(pin_, [self = std::move(self)] { self->continue_fiber(); });
}

// Runs on whichever thread fired the cancellation.
void LambdaExecution::on_cancel() {
  bool running = false;
  {
    std::lock_guard lock(mutex_);
    switch (stage_) {
      case Stage::kFetching:
        // The answer still comes (CANCELLED) and finds the call cancelled.
        fetch_.cancel();
        return;
      case Stage::kRunning:
      case Stage::kParked:
        stopped_ = true;
        // Safe while parked too: the state is not running then.
        if (state_) lua::request_stop(state_.get());
        running = stage_ == Stage::kRunning;
        break;
      case Stage::kOver:
        return;
    }
  }
  // Ends the wait the fiber is parked in, and every later one, so that the
  // stop is met at the next instruction.
  waits_.stop();
  if (running) repeat_stop_request();
  watch_for_stuck_worker();
}

// A request that lands while the JIT switches the interpreter's dispatch can
// be overwritten, so it is made again every millisecond until the script has
// returned to the service.
void LambdaExecution::repeat_stop_request() {
  if (env_.timers == nullptr) return;
  env_.timers->schedule(exec::TimerQueue::Clock::now() + std::chrono::milliseconds(1),
                        [weak = weak_from_this()] {
                          std::shared_ptr<LambdaExecution> self = weak.lock();
                          if (!self) return;
                          {
                            std::lock_guard lock(self->mutex_);
                            if (self->stage_ == Stage::kOver) return;
                            if (self->state_) lua::request_stop(self->state_.get());
                          }
                          self->repeat_stop_request();
                        });
}

// The safety net for waits nobody can park (a FIFO opened with io.open, a
// device read without timeout, a long host function): a worker still inside
// the call a second after the stop is replaced, so the pool keeps its size.
void LambdaExecution::watch_for_stuck_worker() {
  if (env_.timers == nullptr) return;
  env_.timers->schedule(exec::TimerQueue::Clock::now() + kStuckAfterStop, [weak =
                                                                               weak_from_this()] {
    std::shared_ptr<LambdaExecution> self = weak.lock();
    if (!self) return;
    exec::WorkerPool::WorkerId worker;
    {
      std::lock_guard lock(self->mutex_);
      if (self->stage_ != Stage::kRunning) return;
      worker = self->pin_.worker();
    }
    switch (self->env_.workers->replace_stuck(worker)) {
      case exec::WorkerPool::Replaced::kReplaced:
        log::emit(log::Level::kWarn, kRunLambdaTarget,
                  "Replaced a worker stuck in a stopped lambda", {{"lambda_id", self->lambda_id_}});
        break;
      case exec::WorkerPool::Replaced::kLimitReached:
        log::emit(log::Level::kError, kRunLambdaTarget,
                  "A worker is stuck in a stopped lambda and no more can be replaced",
                  {{"lambda_id", self->lambda_id_}});
        break;
      case exec::WorkerPool::Replaced::kNotStuck:
        break;
    }
  });
}

// ---- Stage 5: the outcome -------------------------------------------------

absl::Status LambdaExecution::fail(log::Level level, std::string_view record,
                                   const absl::Status& status) {
  // A stopped script fails with the stop error: not the script's fault.
  if (!stopped()) log_run_lambda_failure(level, record, status.message());
  return absl::InternalError(status.message());
}

bool LambdaExecution::stopped() {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void LambdaExecution::finish(absl::StatusOr<wire::lambda_v1::RunLambdaResponse> outcome) {
  bool was_stopped;
  {
    std::lock_guard lock(mutex_);
    // From here on, nothing reaches the state from other threads.
    stage_ = Stage::kOver;
    was_stopped = stopped_;
  }
  if (was_stopped && !outcome.ok()) {
    auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - run_started_);
    log::emit(log::Level::kWarn, kRunLambdaTarget, "Stopped a lambda whose caller is gone",
              {{"lambda_id", lambda_id_}, {"ran_ms", std::to_string(ran.count())}});
    outcome = cancelled_call();
  }
  fiber_.reset();
  handler_.reset();
  if (env_.metrics && state_) {
    // The peak tells what a call needed; what is left at the end may be little.
    std::optional<lua::MemoryUse> use = lua::memory_use(state_.get());
    env_.metrics->lua_state_closed(use ? use->peak : metrics::lua_memory_bytes(state_.get()));
  }
  {
    // Finalizers of pipes the script left open hand their commands over.
    exec::ChildProcesses::Bind bind(&children_);
    state_.reset();
  }
  // Whatever the call started and left running ends with it.
  children_.end_all();
  pin_ = {};
  if (RunLambdaDone done = std::exchange(done_, nullptr)) done(std::move(outcome));
}

}  // namespace

// Stage 1 on the calling thread; an event that does not parse ends the call before the fetch.
void handle(wire::lambda_v1::RunLambdaRequest request, const ServiceEnvironment& env,
            exec::CancellationPtr cancellation, RunLambdaDone done) {
  log_run_lambda(log::Level::kTrace, "handle()");
  absl::StatusOr<lua::JsonDocument> event = parse_event(request);
  if (!event.ok()) {
    done(event.status());
    return;
  }
  auto execution =
      std::make_shared<LambdaExecution>(*std::move(event), std::move(request.lambda_id), env,
                                        std::move(cancellation), std::move(done));
  execution->fetch_lambda();
}

}  // namespace varnok::lambda_server::v1
