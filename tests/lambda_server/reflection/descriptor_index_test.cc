// The reflection index over the compiled descriptor set: lookups and broken sets.
#include "lambda_server/reflection/descriptor_index.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varnok/protocol/descriptor_set.h"
#include "varnok/testing/status_is.h"

namespace varnok::lambda_server::reflection {
namespace {

using varnok::testing::StatusIs;

namespace pb = google::protobuf;

// Builds a DescriptorIndex from the embedded descriptor set and checks which files its lookups
// return. Lookups by file name and by symbol both answer with a list of serialized
// FileDescriptorProto messages, which file_names() decodes back to names so that tests can compare
// order and content. The fixture builds a new index for each test, while the last test calls
// build() itself with broken input.
std::vector<std::string> file_names(const std::vector<std::string>& serialized) {
  std::vector<std::string> names;
  for (const std::string& bytes : serialized) {
    pb::FileDescriptorProto file;
    EXPECT_TRUE(file.ParseFromString(bytes));
    names.push_back(file.name());
  }
  return names;
}

class DescriptorIndexTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use index_ without
  // checking it for null.
  void SetUp() override {
    absl::StatusOr<std::unique_ptr<DescriptorIndex>> built =
        DescriptorIndex::build(embedded::reflection_descriptor_set());
    ASSERT_TRUE(built.ok()) << built.status();
    index_ = std::move(*built);
  }
  std::unique_ptr<DescriptorIndex> index_;
};

TEST_F(DescriptorIndexTest, FileComesFirstThenEachImportOnce) {
  absl::StatusOr<std::vector<std::string>> files =
      index_->file_by_name("varnok/store/v1/lambda.proto");
  ASSERT_TRUE(files.ok()) << files.status();
  std::vector<std::string> names = file_names(*files);
  ASSERT_FALSE(names.empty());
  // Only the first place is fixed; the imports behind it are counted, not compared by position. A
  // count of exactly 1 catches both a missing import and a repeated one.
  EXPECT_EQ(names.front(), "varnok/store/v1/lambda.proto");
  EXPECT_EQ(std::count(names.begin(), names.end(), "google/protobuf/timestamp.proto"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "varnok/store/v1/luarocks.proto"), 1);
}

TEST_F(DescriptorIndexTest, FileWithoutImportsComesAlone) {
  absl::StatusOr<std::vector<std::string>> files =
      index_->file_by_name("varnok/lambda/v1/lambda_service.proto");
  ASSERT_TRUE(files.ok()) << files.status();
  // Compares the whole list, so an extra file would fail the test as well as a wrong one.
  EXPECT_EQ(file_names(*files), std::vector<std::string>{"varnok/lambda/v1/lambda_service.proto"});
}

TEST_F(DescriptorIndexTest, SymbolsOfEveryKindFindTheirFile) {
  // Covers services, a method, messages and a field. A nested name such as
  // varnok.lambda.v1.RunLambdaRequest.lambda_id must lead to the file of the message around it.
  // The two symbols called Lambda differ only by package and live in different files, so a lookup
  // by the last part of the name would fail.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"varnok.lambda.v1.Lambda", "varnok/lambda/v1/lambda_service.proto"},
      {"varnok.lambda.v1.Lambda.RunLambda", "varnok/lambda/v1/lambda_service.proto"},
      {"varnok.lambda.v1.RunLambdaRequest", "varnok/lambda/v1/lambda_service.proto"},
      {"varnok.lambda.v1.RunLambdaRequest.lambda_id", "varnok/lambda/v1/lambda_service.proto"},
      {"varnok.store.v1.Store", "varnok/store/v1/store_service.proto"},
      {"varnok.store.v1.Lambda", "varnok/store/v1/lambda.proto"},
      {"google.protobuf.Timestamp", "google/protobuf/timestamp.proto"},
      {"grpc.reflection.v1.ServerReflection", "grpc/reflection/v1/reflection.proto"},
  };
  for (const auto& [symbol, file] : cases) {
    absl::StatusOr<std::vector<std::string>> files = index_->file_containing_symbol(symbol);
    ASSERT_TRUE(files.ok()) << symbol << ": " << files.status();
    // The file that defines the symbol comes first, and its imports may follow, so only the front
    // is compared.
    EXPECT_EQ(file_names(*files).front(), file) << symbol;
  }
}

TEST_F(DescriptorIndexTest, UnknownNamesAreNotFound) {
  absl::StatusOr<std::vector<std::string>> file = index_->file_by_name("varnok/nope.proto");
  // Comparing whole statuses pins the message text as well as the code, including the quotes
  // around the name.
  EXPECT_EQ(file.status(), absl::NotFoundError("file 'varnok/nope.proto' not found"));
  // A package is no symbol, and neither is a leading dot.
  for (std::string symbol : {"varnok.lambda.v1", ".varnok.lambda.v1.Lambda", "varnok.Nope"}) {
    absl::StatusOr<std::vector<std::string>> found = index_->file_containing_symbol(symbol);
    EXPECT_EQ(found.status(), absl::NotFoundError("symbol '" + symbol + "' not found"));
  }
}

TEST(DescriptorIndexBuildTest, RefusesUndecodableOrIncompleteSets) {
  // Each 0xff byte has the varint continuation bit set, so the first field tag never ends and
  // protobuf cannot parse the set.
  EXPECT_THAT(DescriptorIndex::build("\xff\xff\xff"), StatusIs(absl::StatusCode::kInternal));

  // This set decodes without trouble, but a.proto imports a file that the set does not contain.
  // build() has to refuse it up front rather than leave the gap to be found by a later lookup.
  pb::FileDescriptorSet missing_import;
  pb::FileDescriptorProto* file = missing_import.add_file();
  file->set_name("a.proto");
  file->add_dependency("not/there.proto");
  EXPECT_THAT(DescriptorIndex::build(missing_import.SerializeAsString()),
              StatusIs(absl::StatusCode::kInternal));
}

}  // namespace
}  // namespace varnok::lambda_server::reflection
