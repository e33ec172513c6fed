// Each StoreClient operation with a typical request.
#include "operations.h"

#include "varnok/testing/fake_store.h"

namespace varnok::testing {

// Builds the table for tests that treat all operations alike, pairing each name and method path
// with a function that runs the operation and waits for its status. The functions capture nothing
// and make their request anew, so an entry can be run repeatedly and on different clients.
std::vector<AnyOperation> every_operation() {
  using varnok::testing::FakeStore;
  return {
      {"noop", FakeStore::kNoop, [](store::StoreClient& c) { return run_noop(c).status(); }},
      {"find_lambda", FakeStore::kFindLambda,
       [](store::StoreClient& c) { return run_find_lambda(c, "hello").status(); }},
      {"find_file_infos", FakeStore::kFindFileInfos,
       [](store::StoreClient& c) {
         wire::store_v1::FindFileInfosRequest request;
         request.filter.emplace().filename = "a.txt";
         return run_find_file_infos(c, request).status();
       }},
      {"stream_uploaded_file", FakeStore::kStreamUploadedFile,
       [](store::StoreClient& c) {
         // A single message carries both name and contents, which makes it a complete upload.
         wire::store_v1::StreamUploadedFileRequest request;
         request.file_info.emplace().filename = "a.txt";
         request.chunk = "abc";
         return run_stream_uploaded_file(c, {request}).status();
       }},
  };
}

}  // namespace varnok::testing
