// generate_file_from_helm_template: rendering happens before any Store traffic, and a
// template that fails sends nothing.
#include "varnok/file_generation/generate_file_from_helm_template.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "stored_files.h"
#include "varnok/store_client/channel.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/fake_store.h"
#include "varnok/testing/outcome.h"
#include "varnok/testing/status_is.h"

namespace varnok::file_generation {
namespace {

using varnok::testing::StatusIs;

using gotemplate::Value;
using FileOutcome = varnok::testing::Outcome<wire::store_v1::FileInfo>;
using testing::StoredFiles;
using varnok::testing::FakeStore;

// Fixture for the tests in which a render may reach the Store. The members are declared in
// dependency order: the files object is built from the fake Store, and destruction runs in
// reverse, so the channel goes before the Store it points to.
class HelmTemplateTest : public ::testing::Test {
 protected:
  // The Store is started before its target is read for the channel. A fatal failure here makes
  // GoogleTest skip the test body, so no test runs against a Store that did not start.
  void SetUp() override {
    ASSERT_TRUE(store_.start().ok());
    channel_ = store::make_insecure_store_channel(store_.target());
  }

  FakeStore store_;
  // Constructing this installs the handlers, so they are in place before SetUp starts the Store.
  StoredFiles files_{store_};
  std::shared_ptr<grpc::Channel> channel_;
  helmish::TemplateCache templates_;
};

TEST_F(HelmTemplateTest, StoresTheRenderedText) {
  // Both numbers go through Value::number, yet 3 must render as "3" with no decimal point and 0.5
  // as "0.5".
  const Value values = Value::map({{"replicas", Value::number(3)},
                                   {"name", Value::string("web")},
                                   {"ratio", Value::number(0.5)}});
  // Declared outside the inner block, so that it outlives the handle whose generation reports into
  // it.
  FileOutcome outcome;
  {
    GenerationHandle handle =
        generate_file_from_helm_template(channel_, templates_, "deploy.yaml",
                                         "name: {{ quote .name }}\nreplicas: {{ .replicas }}\n"
                                         "ratio: {{ .ratio }}\n",
                                         values, outcome.callback());
    absl::StatusOr<wire::store_v1::FileInfo> result = outcome.get();
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_EQ(result->filename, "deploy.yaml");
  }
  ASSERT_EQ(files_.files().size(), 1u);
  // Only the name passes through quote, so only it gains quotation marks in the stored text.
  EXPECT_EQ(files_.files()[0].contents, "name: \"web\"\nreplicas: 3\nratio: 0.5\n");
}

TEST_F(HelmTemplateTest, EmptyTemplateStoresAnEmptyFile) {
  FileOutcome outcome;
  GenerationHandle handle = generate_file_from_helm_template(channel_, templates_, "empty", "",
                                                             Value::map({}), outcome.callback());
  absl::StatusOr<wire::store_v1::FileInfo> result = outcome.get();
  ASSERT_TRUE(result.ok()) << result.status();
  // The fake Store keeps the size the client sent and fills in just the identifier and the
  // creation time, so this zero comes from the generation itself.
  EXPECT_EQ(result->size, 0u);
  ASSERT_EQ(files_.files().size(), 1u);
  EXPECT_EQ(files_.files()[0].contents, "");
}

struct TemplateFailure {
  const char* name;
  const char* text;
  absl::StatusCode code;
  const char* message;
};

void PrintTo(const TemplateFailure& c, std::ostream* out) { *out << c.name; }

class TemplateFailureTest : public HelmTemplateTest,
                            public ::testing::WithParamInterface<TemplateFailure> {};

// An undecoded or unrenderable template must be reported synchronously. The number of calls is
// checked before get(), so a callback that came late could not pass unnoticed.
TEST_P(TemplateFailureTest, FailsAtOnceWithoutStoreTraffic) {
  FileOutcome outcome;
  GenerationHandle handle =
      generate_file_from_helm_template(channel_, templates_, "x", GetParam().text,
                                       Value::map({{"m", Value::map({})}}), outcome.callback());
  // The callback ran before the call returned, on this thread, and the channel is free.
  ASSERT_EQ(outcome.calls(), 1);
  EXPECT_EQ(outcome.thread(), std::this_thread::get_id());
  // A count of 1 is the fixture's own pointer; a copy still held by the failed generation would
  // make it 2.
  EXPECT_EQ(channel_.use_count(), 1);
  absl::StatusOr<wire::store_v1::FileInfo> result = outcome.get();
  EXPECT_THAT(result, StatusIs(GetParam().code, GetParam().message));

  // Nothing was sent: the only query the Store sees is the next generation's.
  FileOutcome next;
  // A plain text under a new name acts as a probe: it needs one query and one upload. Had the
  // failed generation sent a query too, the count below would be 2.
  GenerationHandle next_handle = generate_file_from_helm_template(channel_, templates_, "y", "ok",
                                                                  Value::map({}), next.callback());
  ASSERT_TRUE(next.get().ok());
  ASSERT_EQ(store_.calls(FakeStore::kFindFileInfos).size(), 1u);
  EXPECT_EQ(store_.calls(FakeStore::kStreamUploadedFile).size(), 1u);
}

// The first two texts fail while being parsed and give INVALID_ARGUMENT; the third parses but
// fails when run on the empty map "m", which gives INTERNAL. The gap in "template: :1:" is the
// template's empty name.
INSTANTIATE_TEST_SUITE_P(
    Templates, TemplateFailureTest,
    ::testing::Values(TemplateFailure{"parse", "{{ .a ", absl::StatusCode::kInvalidArgument,
                                      "template: :1: unclosed action"},
                      TemplateFailure{"undefined_function", "{{ toYaml . }}",
                                      absl::StatusCode::kInvalidArgument,
                                      "template: :1: function \"toYaml\" not defined"},
                      TemplateFailure{"quote_of_a_map", "{{ quote .m }}",
                                      absl::StatusCode::kInternal,
                                      "A literal arg is required requires exactly 1 argument(s)"}),
    varnok::testing::CaseName());

}  // namespace
}  // namespace varnok::file_generation
