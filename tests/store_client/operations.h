// Runs StoreClient operations to completion for tests, one blocking function per operation.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnok/store_client/store_client.h"
#include "varnok/testing/outcome.h"

namespace varnok::testing {

// Starts an operation through `start(callback)` and waits for its result.
template <class T, class Start>
absl::StatusOr<T> await(Start&& start) {
  varnok::testing::Outcome<T> outcome;
  store::OperationHandle handle = std::forward<Start>(start)(outcome.callback());
  return outcome.get();
}

inline absl::StatusOr<wire::store_v1::NoopResponse> run_noop(store::StoreClient& client) {
  return await<wire::store_v1::NoopResponse>(
      [&](auto done) { return client.noop(std::move(done)); });
}

inline absl::StatusOr<wire::store_v1::FindLambdaResponse> run_find_lambda(
    store::StoreClient& client, std::string id) {
  return await<wire::store_v1::FindLambdaResponse>([&](auto done) {
    return client.find_lambda(wire::store_v1::FindLambdaRequest{std::move(id)}, std::move(done));
  });
}

inline absl::StatusOr<wire::store_v1::FindFileInfosResponse> run_find_file_infos(
    store::StoreClient& client, wire::store_v1::FindFileInfosRequest request) {
  return await<wire::store_v1::FindFileInfosResponse>(
      [&](auto done) { return client.find_file_infos(std::move(request), std::move(done)); });
}

inline absl::StatusOr<wire::store_v1::StreamUploadedFileResponse> run_stream_uploaded_file(
    store::StoreClient& client, std::vector<wire::store_v1::StreamUploadedFileRequest> requests) {
  return await<wire::store_v1::StreamUploadedFileResponse>(
      [&](auto done) { return client.stream_uploaded_file(std::move(requests), std::move(done)); });
}

// Each operation with a typical request, reduced to its status, for tables that hold for
// every operation alike.
struct AnyOperation {
  std::string name;
  std::string_view method;
  std::function<absl::Status(store::StoreClient&)> run;
};

inline void PrintTo(const AnyOperation& operation, std::ostream* os) { *os << operation.name; }

std::vector<AnyOperation> every_operation();

}  // namespace varnok::testing
