// The `Context` userdata type and its two asynchronous file methods.
#include "lambda_server/v1/context.h"

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "absl/status/statusor.h"
#include "lambda_server/v1/context_value.h"
#include "lambda_server/v1/file_info.h"
#include "lambda_server/v1/status_text.h"
#include "varnok/file_generation/generate_file_from_contents.h"
#include "varnok/file_generation/generate_file_from_helm_template.h"
#include "varnok/lua/userdata.h"

namespace varnok::lambda_server::v1 {
namespace {

struct Context {
  std::shared_ptr<grpc::Channel> store_channel;
};

// ---- The operation behind both methods ------------------------------------------------

// What the generation's callback (on a gRPC thread) shares with the Lua side.
struct Outcome {
  std::mutex mutex;
  std::optional<absl::StatusOr<store_v1::FileInfo>> result;
  lua::Waker waker;  // the one given to the latest poll
  // The Lua thread while it starts the generation: a result delivered on it then (a
  // template that failed) is known before any Store exchange.
  std::thread::id starting_thread;
  bool immediate = false;
  bool polled = false;
};

// One file generation as seen from Lua: poll() reports whether the Store has answered;
// destroying it (the script abandoned the call, or the state closed) cancels the generation.
//
// A Store exchange always waits at the first poll, even when the answer has already
// arrived (the Lua thread may have been descheduled since the start): the call then wakes
// its driver at once. So whether a call can complete never depends on timing: where the
// caller cannot be suspended, every call that reaches the Store fails alike.
class FileOperation final : public lua::AsyncOperation {
 public:
  FileOperation() : outcome_(std::make_shared<Outcome>()) {
    outcome_->starting_thread = std::this_thread::get_id();
  }

  ~FileOperation() override {
    // A late answer has nobody left to wake. The generation is cancelled after this, as
    // generation_ goes; its callback may still run, outside this object.
    std::lock_guard lock(outcome_->mutex);
    outcome_->waker = lua::Waker();
  }

  // Stores the result and wakes the state's driver. Never touches Lua.
  store::Callback<store_v1::FileInfo> callback() const {
    return [outcome = outcome_](absl::StatusOr<store_v1::FileInfo> result) {
      lua::Waker wake;
      {
        std::lock_guard lock(outcome->mutex);
        outcome->result = std::move(result);
        outcome->immediate = std::this_thread::get_id() == outcome->starting_thread;
        wake = outcome->waker;
      }
      wake();
    };
  }

  // Takes over the started generation; the start is over.
  void hold(file_generation::GenerationHandle generation) {
    generation_ = std::move(generation);
    std::lock_guard lock(outcome_->mutex);
    outcome_->starting_thread = std::thread::id();
  }

  lua::Poll poll(const lua::Waker& wake) override {
    std::unique_lock lock(outcome_->mutex);
    const bool first = !std::exchange(outcome_->polled, true);
    if (!outcome_->result || (first && !outcome_->immediate)) {
      outcome_->waker = wake;
      if (outcome_->result) {
        lock.unlock();
        wake();
      }
      return lua::Pending{};
    }
    if (!outcome_->result->ok()) {
      return lua::Error::runtime(status_text(outcome_->result->status()));
    }
    return lua::Ready{};
  }

  lua::HostResult push_results(lua_State* L) override {
    store_v1::FileInfo record;
    {
      std::lock_guard lock(outcome_->mutex);
      record = std::move(**outcome_->result);
    }
    push_file_info(L, std::move(record));
    return 1;
  }

 private:
  std::shared_ptr<Outcome> outcome_;
  file_generation::GenerationHandle generation_;
};

// ---- The methods ----------------------------------------------------------------------

// Arguments: self, file name, contents.
lua::Result<lua::AsyncOperationPtr> start_generate_file_from_contents(Context& self,
                                                                      lua::Args& args) {
  lua::Result<std::string> filename = args.string(2);
  if (!filename.ok()) return std::move(filename).error();
  lua::Result<std::string> contents = args.string(3);
  if (!contents.ok()) return std::move(contents).error();

  auto operation = std::make_unique<FileOperation>();
  operation->hold(file_generation::generate_file_from_contents(
      self.store_channel, filename.value(), contents.value(), operation->callback()));
  return lua::AsyncOperationPtr(std::move(operation));
}

// Arguments: self, template text, values, file name. Both strings are converted before the
// values are looked at.
lua::Result<lua::AsyncOperationPtr> start_generate_file_from_helm_template(Context& self,
                                                                           lua::Args& args) {
  lua::Result<std::string> template_text = args.string(2);
  if (!template_text.ok()) return std::move(template_text).error();
  lua::Result<std::string> filename = args.string(4);
  if (!filename.ok()) return std::move(filename).error();
  lua::Result<gotemplate::Value> values = to_context_value(args.state(), 3);
  if (!values.ok()) return std::move(values).error();

  // Rendering happens here, on the Lua thread; a template failure reaches the callback
  // before this returns, and the first poll raises it without waiting.
  auto operation = std::make_unique<FileOperation>();
  operation->hold(file_generation::generate_file_from_helm_template(
      self.store_channel, filename.value(), template_text.value(), values.value(),
      operation->callback()));
  return lua::AsyncOperationPtr(std::move(operation));
}

constexpr lua::Method<Context> kContextMethods[] = {
    {.name = "generateFileFromContents", .start = &start_generate_file_from_contents},
    {.name = "generateFileFromHelmTemplate", .start = &start_generate_file_from_helm_template},
};

constexpr lua::UserdataType<Context> kContextType{.name = "Context", .methods = kContextMethods};

}  // namespace

void push_context(lua_State* L, std::shared_ptr<grpc::Channel> store_channel) {
  lua::push_userdata(L, kContextType, Context{std::move(store_channel)});
}

}  // namespace varnok::lambda_server::v1
