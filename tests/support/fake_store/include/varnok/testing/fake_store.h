// A programmable stand-in for the Store in tests: a gRPC server on 127.0.0.1 that answers
// every method path with raw bytes and statuses chosen by the test, and records the raw
// request messages it received.
#pragma once

#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace varnok::testing {

// What the fake sends for one call: the messages in order, then the status.
struct FakeAnswer {
  std::vector<std::string> messages;
  grpc::Status status = grpc::Status::OK;
  // Keep the call open, sending nothing, until release() (or until the client cancels,
  // or the fake stops).
  bool hold = false;

  // OK with one message holding exactly `bytes`.
  static FakeAnswer message(std::string bytes);
  // A status without any message (non-OK statuses go out as a trailers-only response).
  static FakeAnswer error(grpc::StatusCode code, std::string text);
  // OK with no message at all.
  static FakeAnswer no_message();
  // This answer, sent only once released.
  FakeAnswer held() const;
};

struct ReceivedCall {
  std::string method;                 // e.g. "/varnok.store.v1.Store/Noop"
  std::vector<std::string> messages;  // request messages in arrival order
  // Metadata as the server sees it (gRPC's own entries such as user-agent included).
  std::multimap<std::string, std::string> metadata;
  bool has_deadline = false;
};

class FakeStore {
 public:
  static constexpr std::string_view kNoop = "/varnok.store.v1.Store/Noop";
  static constexpr std::string_view kFindLambda = "/varnok.store.v1.Store/FindLambda";
  static constexpr std::string_view kFindFileInfos = "/varnok.store.v1.Store/FindFileInfos";
  static constexpr std::string_view kStreamUploadedFile =
      "/varnok.store.v1.Store/StreamUploadedFile";

  // Chooses the answer once the whole request stream has arrived; runs on a gRPC thread.
  using Handler = std::function<FakeAnswer(const ReceivedCall& call)>;

  // Until told otherwise, Noop answers OK with an empty message and every other path
  // UNIMPLEMENTED. Nothing listens before start().
  FakeStore();
  ~FakeStore();
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  // Listens on 127.0.0.1:port (0: a free port, kept for restart()).
  absl::Status start(int port = 0);
  // Stops listening and cancels the calls in flight, held ones included. Answers and
  // records stay.
  void stop();
  // Starts again on the port used before.
  absl::Status restart();

  bool running() const;
  int port() const;
  std::string target() const;  // "127.0.0.1:<port>"

  void set_answer(std::string_view method, FakeAnswer answer);
  void set_handler(std::string_view method, Handler handler);

  // Calls whose request stream has ended, oldest first.
  std::vector<ReceivedCall> calls(std::string_view method) const;
  // Waits until `count` calls to `method` have been recorded; false after `timeout`.
  bool wait_for_calls(std::string_view method, size_t count,
                      std::chrono::milliseconds timeout) const;
  // Waits until `count` held calls to `method` have been cancelled before their
  // release (by the client, or by stop()); false after `timeout`.
  bool wait_for_cancelled_held(std::string_view method, size_t count,
                               std::chrono::milliseconds timeout) const;
  // Sends the answers of all held calls (of one method, or of all).
  void release(std::string_view method);
  void release_all();

  struct State;  // shared with the calls in flight

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<grpc::CallbackGenericService> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace varnok::testing
