// The fake Store: a generic callback service whose calls answer from programmable handlers.
#include "varnok/testing/fake_store.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <set>

#include "varnok/grpc_buffers/grpc_buffers.h"
#include "varnok/grpc_buffers/reaction_order.h"

namespace varnok::testing {

// Runs a gRPC server on the loopback address that accepts any method and answers from handlers set
// by the test. The service makes one FakeCall per incoming call, which reads the request stream to
// its end, asks the handler, records the call, and then writes the answer or waits in the held set
// for a release or a cancel. The store and its calls share one State under a mutex, with a
// condition variable for the waiting methods. Reactions run on gRPC's threads, so members must be
// up to date before the next operation is started.
FakeAnswer FakeAnswer::message(std::string bytes) {
  FakeAnswer answer;
  answer.messages.push_back(std::move(bytes));
  return answer;
}

FakeAnswer FakeAnswer::error(grpc::StatusCode code, std::string text) {
  FakeAnswer answer;
  answer.status = grpc::Status(code, std::move(text));
  return answer;
}

FakeAnswer FakeAnswer::no_message() { return FakeAnswer{}; }

// Works on a copy, so the answer it is called on stays as it was and can be reused.
FakeAnswer FakeAnswer::held() const {
  FakeAnswer answer = *this;
  answer.hold = true;
  return answer;
}

namespace {
// Declared ahead because State keeps pointers to calls, while FakeCall itself needs State.
class FakeCall;
}

struct FakeStore::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, Handler, std::less<>> handlers;
  std::map<std::string, std::vector<ReceivedCall>, std::less<>> calls;
  // Calls waiting for their release, not owned. Whoever erases an entry under the mutex, release()
  // or OnCancel(), is the one that ends the call.
  std::set<FakeCall*> held;
  std::map<std::string, size_t, std::less<>> cancelled_held;

  // Returns a copy, so the handler runs without the mutex and may itself use the store.
  Handler handler_for(std::string_view method) const {
    std::lock_guard lock(mutex);
    auto it = handlers.find(method);
    if (it != handlers.end()) return it->second;
    if (method == FakeStore::kNoop) {
      return [](const ReceivedCall&) { return FakeAnswer::message(""); };
    }
    // Copies the name, since the view may be gone by the time the handler runs.
    return [method = std::string(method)](const ReceivedCall&) {
      return FakeAnswer::error(grpc::StatusCode::UNIMPLEMENTED,
                               "FakeStore has no answer for " + method);
    };
  }
};

namespace {

using grpc_buffers::adopt_published;
using grpc_buffers::publish_to_reactions;
using grpc_buffers::Reaction;
using grpc_buffers::to_byte_buffer;

// One call: reads the whole request stream, asks the handler, sends (or holds) the answer.
class FakeCall final : public grpc::ServerGenericBidiReactor {
 public:
  FakeCall(std::shared_ptr<FakeStore::State> state, grpc::GenericCallbackServerContext* context)
      : state_(std::move(state)), context_(context) {
    call_.method = context->method();
    for (const auto& [key, value] : context->client_metadata()) {
      call_.metadata.emplace(std::string(key.data(), key.size()),
                             std::string(value.data(), value.size()));
    }
    // gRPC reports a call without a deadline as the largest time point.
    call_.has_deadline = context->deadline() != std::chrono::system_clock::time_point::max();
    publish_to_reactions(this);
    StartRead(&read_buffer_);
  }

  void OnReadDone(bool ok) override {
    Reaction reaction(this);
    if (ok) {
      call_.messages.push_back(grpc_buffers::read_bytes(read_buffer_).value_or(std::string()));
      read_buffer_.Clear();
      publish_to_reactions(this);
      StartRead(&read_buffer_);
      return;
    }
    // A read fails both at the normal end of the stream and on a cancelled call; a call found
    // cancelled here is neither recorded nor shown to a handler.
    if (context_->IsCancelled()) {
      publish_to_reactions(this);
      Finish(grpc::Status::CANCELLED);
      return;
    }
    FakeAnswer answer = state_->handler_for(call_.method)(call_);
    const bool hold = answer.hold;
    {
      std::lock_guard lock(state_->mutex);
      // Recorded before the answer is sent, so a client that has its answer can already find the
      // call in calls().
      state_->calls[call_.method].push_back(call_);
      // Once in the held set, another thread may release the call at any moment.
      if (hold) {
        answer_ = std::move(answer);
        state_->held.insert(this);
      }
    }
    state_->changed.notify_all();
    if (!hold) send(std::move(answer));
  }

  void OnCancel() override {
    Reaction reaction(this);
    bool was_held;
    {
      std::lock_guard lock(state_->mutex);
      was_held = state_->held.erase(this) > 0;
      if (was_held) ++state_->cancelled_held[call_.method];
    }
    state_->changed.notify_all();
    if (was_held) {
      publish_to_reactions(this);
      Finish(grpc::Status::CANCELLED);
    }
  }

  void OnWriteDone(bool ok) override {
    Reaction reaction(this);
    // A failed write drops the remaining messages and goes straight to Finish.
    if (ok && next_ < outgoing_.size()) {
      write_next();
    } else {
      publish_to_reactions(this);
      Finish(answer_.status);
    }
  }

  void OnDone() override {
    adopt_published(this);
    // Pairs with the new in CreateReactor. OnDone is the last reaction gRPC runs on the object.
    delete this;
  }

  // Called with the call taken out of the held set.
  void release() { send(std::move(answer_)); }
  const std::string& method() const { return call_.method; }

 private:
  void send(FakeAnswer answer) {
    // Kept as a member because the status is needed after the last write.
    answer_ = std::move(answer);
    for (const std::string& message : answer_.messages) {
      // All buffers are made before the first write: StartWrite is given a pointer to an element,
      // which a growing vector would move.
      outgoing_.push_back(to_byte_buffer(message));
    }
    if (outgoing_.empty()) {
      publish_to_reactions(this);
      Finish(answer_.status);
      return;
    }
    write_next();
  }

  void write_next() {
    // next_ advances before StartWrite because OnWriteDone may run on another thread at once. With
    // two messages it is 1 after the first write, 1 < 2 starts the second, and at 2 the call
    // finishes.
    const grpc::ByteBuffer* message = &outgoing_[next_++];
    publish_to_reactions(this);
    StartWrite(message);
  }

  std::shared_ptr<FakeStore::State> state_;
  grpc::GenericCallbackServerContext* context_;
  ReceivedCall call_;
  grpc::ByteBuffer read_buffer_;
  FakeAnswer answer_;
  std::vector<grpc::ByteBuffer> outgoing_;
  size_t next_ = 0;
};

class FakeService final : public grpc::CallbackGenericService {
 public:
  // Built before the server starts and read by every call on gRPC's threads.
  explicit FakeService(std::shared_ptr<FakeStore::State> state) : state_(std::move(state)) {
    publish_to_reactions(this);
  }
  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    adopt_published(this);
    return new FakeCall(state_, context);
  }

 private:
  std::shared_ptr<FakeStore::State> state_;
};

}  // namespace

FakeStore::FakeStore() : state_(std::make_shared<State>()) {}

FakeStore::~FakeStore() { stop(); }

absl::Status FakeStore::start(int port) {
  if (server_) return absl::FailedPreconditionError("FakeStore is already running");
  // Declared before the server, so that after a failed start it is destroyed later than the server
  // that points to it.
  auto service = std::make_unique<FakeService>(state_);
  int selected_port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &selected_port);
  builder.RegisterCallbackGenericService(service.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || selected_port == 0) {
    return absl::UnavailableError("FakeStore could not listen on 127.0.0.1:" +
                                  std::to_string(port));
  }
  service_ = std::move(service);
  server_ = std::move(server);
  // Kept after stop(), so that restart() listens where existing clients already connect.
  port_ = selected_port;
  return absl::OkStatus();
}

void FakeStore::stop() {
  if (!server_) return;
  // A deadline of now cancels the calls still open. Held ones would otherwise keep Wait() blocked
  // until someone released them.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  // The server goes first because it uses the service through a plain pointer.
  server_.reset();
  service_.reset();
}

absl::Status FakeStore::restart() {
  if (port_ == 0) return absl::FailedPreconditionError("FakeStore was never started");
  stop();
  // Handlers and recorded calls live in state_, so they survive the restart.
  return start(port_);
}

bool FakeStore::running() const { return server_ != nullptr; }

int FakeStore::port() const { return port_; }

std::string FakeStore::target() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeStore::set_answer(std::string_view method, FakeAnswer answer) {
  set_handler(method, [answer = std::move(answer)](const ReceivedCall&) { return answer; });
}

void FakeStore::set_handler(std::string_view method, Handler handler) {
  std::lock_guard lock(state_->mutex);
  // A call looks up its handler when its request stream ends, so a change also reaches calls that
  // are still sending.
  state_->handlers.insert_or_assign(std::string(method), std::move(handler));
}

std::vector<ReceivedCall> FakeStore::calls(std::string_view method) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->calls.find(method);
  return it == state_->calls.end() ? std::vector<ReceivedCall>{} : it->second;
}

bool FakeStore::wait_for_calls(std::string_view method, size_t count,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Counts all calls recorded since the fake was made, including those before a restart. False
  // means that the time ran out first.
  return state_->changed.wait_for(lock, timeout, [&] {
    auto it = state_->calls.find(method);
    return it != state_->calls.end() && it->second.size() >= count;
  });
}

bool FakeStore::wait_for_cancelled_held(std::string_view method, size_t count,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    auto it = state_->cancelled_held.find(method);
    return it != state_->cancelled_held.end() && it->second >= count;
  });
}

void FakeStore::release(std::string_view method) {
  std::vector<FakeCall*> released;
  {
    std::lock_guard lock(state_->mutex);
    for (auto it = state_->held.begin(); it != state_->held.end();) {
      if (method.empty() || (*it)->method() == method) {
        released.push_back(*it);
        it = state_->held.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Sends outside the lock, as the reactions that follow may take the same mutex. The calls have
  // already left the set, so a cancel arriving now does not finish them a second time.
  for (FakeCall* call : released) call->release();
}

void FakeStore::release_all() { release(""); }

}  // namespace varnok::testing
