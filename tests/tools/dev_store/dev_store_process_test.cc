// The varnok-dev-store program end to end, driven through StoreClient: lambdas, uploads,
// look-ups, restarts on the same data, a kill in the middle of an upload, and bad flags.
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "temp_dir.h"
#include "varnok/store/v1/store_service.grpc.pb.h"
#include "varnok/store_client/channel.h"
#include "varnok/store_client/store_client.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/process.h"

namespace varnok::dev_store {
namespace {

namespace fs = std::filesystem;
using varnok::testing::Process;

// Bounds each wait on the program or on an answer, so that a hang becomes a failed test.
constexpr std::chrono::seconds kWait(20);

// "hello world" in three chunks, and its MD5.
const std::vector<std::string> kChunks = {"hel", "lo ", "world"};
// The digest is 16 raw bytes, not hex text. None of them is NUL, so building the string from the
// literal keeps them all.
const std::string kHelloWorldMd5 =
    "\x5e\xb6\x3b\xbb\xe0\x1e\xee\xd0\x93\xcb\x22\xbb\x8f\x5a\xcd\xc3";

// Returns once the program is spawned, not once it serves; DevStore::start does the waiting, and
// the flag tests expect an exit instead.
absl::StatusOr<std::unique_ptr<Process>> spawn_dev_store(std::vector<std::string> args) {
  varnok::testing::ProcessOptions options;
  options.path = varnok::testing::built_program("varnok-dev-store");
  options.args = std::move(args);
  return Process::spawn(std::move(options));
}

// Turns a callback-style call into a blocking one. `start` gets the callback and returns the
// handle, which stays in scope during the wait. The callback shares ownership of the promise, so
// an answer that comes after the deadline still has somewhere to go. It may run once at most,
// since a second set_value would throw.
template <class T, class Start>
absl::StatusOr<T> await(Start&& start) {
  auto promise = std::make_shared<std::promise<absl::StatusOr<T>>>();
  std::future<absl::StatusOr<T>> future = promise->get_future();
  store::OperationHandle handle =
      start([promise](absl::StatusOr<T> result) { promise->set_value(std::move(result)); });
  if (future.wait_for(kWait) != std::future_status::ready) {
    return absl::DeadlineExceededError("no answer");
  }
  return future.get();
}

// One run of the program on the given directories.
class DevStore {
 public:
  // Returns null after recording a failure. ASSERT macros need a function that returns void, so
  // this uses EXPECT with an early return, and callers assert that the result is not null.
  static std::unique_ptr<DevStore> start(const fs::path& lambdas, const fs::path& data) {
    // make_unique could not reach the private constructor.
    auto store = std::unique_ptr<DevStore>(new DevStore);
    absl::StatusOr<std::unique_ptr<Process>> process =
        spawn_dev_store({"--lambdas", lambdas.string(), "--data", data.string(), "--port", "0"});
    EXPECT_TRUE(process.ok()) << process.status();
    if (!process.ok()) return nullptr;
    store->process_ = *std::move(process);
    // This line tells both that the program is ready and, as it was given port 0, which port it
    // got.
    std::optional<std::string> line = store->process_->wait_for_stderr_line(
        [](std::string_view l) { return l.find("Listening on 127.0.0.1:") != l.npos; },
        std::chrono::milliseconds(kWait));
    EXPECT_TRUE(line.has_value()) << store->process_->stderr_text();
    if (!line) return nullptr;
    std::smatch match;
    std::regex_search(*line, match, std::regex("127\\.0\\.0\\.1:([0-9]+)"));
    store->port_ = std::stoi(match[1]);
    store->client_ = std::make_unique<store::StoreClient>(
        store::make_insecure_store_channel("127.0.0.1:" + std::to_string(store->port_)));
    return store;
  }

  store::StoreClient& client() { return *client_; }
  Process& process() { return *process_; }
  int port() const { return port_; }

  absl::StatusOr<wire::store_v1::FindLambdaResponse> find_lambda(std::string id) {
    // Capturing by reference and moving the id out are fine here, because await calls this lambda
    // once, before it returns.
    return await<wire::store_v1::FindLambdaResponse>(
        [&](auto done) { return client_->find_lambda({std::move(id)}, std::move(done)); });
  }
  // Passing no filter at all asks for every file, which is how the kill test looks for leftovers.
  absl::StatusOr<wire::store_v1::FindFileInfosResponse> find(
      std::optional<wire::store_v1::FileInfoFilter> f) {
    return await<wire::store_v1::FindFileInfosResponse>(
        [&](auto done) { return client_->find_file_infos({std::move(f)}, std::move(done)); });
  }
  absl::StatusOr<wire::store_v1::StreamUploadedFileResponse> upload(
      std::string filename, const std::vector<std::string>& chunks) {
    std::vector<wire::store_v1::StreamUploadedFileRequest> requests;
    for (const std::string& chunk : chunks) requests.push_back({std::nullopt, chunk});
    // An upload without chunks still needs one request to carry the file name.
    if (requests.empty()) requests.emplace_back();
    // The file information goes on the first request alone: kChunks becomes three requests, the
    // first with the name and "hel", the others with just a chunk.
    requests[0].file_info.emplace().filename = std::move(filename);
    return await<wire::store_v1::StreamUploadedFileResponse>([&](auto done) {
      return client_->stream_uploaded_file(std::move(requests), std::move(done));
    });
  }

 private:
  DevStore() = default;
  std::unique_ptr<Process> process_;
  // Declared after process_, so the client is destroyed first.
  std::unique_ptr<store::StoreClient> client_;
  int port_ = 0;
};

// gtest builds a new fixture for each test, so no test sees the files of another.
class DevStoreProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(lambdas());
    fs::create_directory(data());
    std::ofstream(lambdas() / "hello.lua") << "return { handler = function(e) return e end }";
    // This file really exists one level above the lambdas, so refusing "../outside" is a decision
    // about the id and not a failed look-up.
    std::ofstream(dir_.path() / "outside.lua") << "return 'outside'";
  }
  fs::path lambdas() const { return dir_.path() / "lambdas"; }
  fs::path data() const { return dir_.path() / "data"; }

  // Outlives the DevStore objects, which are locals of the test bodies.
  TempDir dir_;
};

TEST_F(DevStoreProcessTest, ServesLambdaFilesAndRefusesEscapingIds) {
  std::unique_ptr<DevStore> store = DevStore::start(lambdas(), data());
  ASSERT_NE(store, nullptr);

  absl::StatusOr<wire::store_v1::FindLambdaResponse> hello = store->find_lambda("hello");
  ASSERT_TRUE(hello.ok()) << hello.status();
  ASSERT_TRUE(hello->lambda.has_value());
  EXPECT_EQ(hello->lambda->id, "hello");
  EXPECT_EQ(hello->lambda->script, "return { handler = function(e) return e end }");
  EXPECT_EQ(hello->lambda->script_content_type, "text/x-lua");

  struct Refused {
    std::string id;
    absl::StatusCode code;
  };
  // A well-formed id without a file is NotFound, while an id that is not a plain name is
  // InvalidArgument. The last id is built with its length, 7; without it the string would end at
  // the NUL and become "hello", which exists.
  for (const Refused& c :
       {Refused{"missing", absl::StatusCode::kNotFound},
        Refused{"../outside", absl::StatusCode::kInvalidArgument},
        Refused{"..", absl::StatusCode::kInvalidArgument},
        Refused{"lambdas/hello", absl::StatusCode::kInvalidArgument},
        Refused{"", absl::StatusCode::kInvalidArgument},
        Refused{std::string("hello\0x", 7), absl::StatusCode::kInvalidArgument}}) {
    absl::Status status = store->find_lambda(c.id).status();
    EXPECT_EQ(status.code(), c.code) << "id " << c.id << ": " << status;
    EXPECT_FALSE(status.message().empty());
  }
}

TEST_F(DevStoreProcessTest, AnswersOtherStoreMethodsWithUnimplemented) {
  std::unique_ptr<DevStore> store = DevStore::start(lambdas(), data());
  ASSERT_NE(store, nullptr);
  // The generic stub calls a method by its path, so the test needs no client method for it.
  grpc::GenericStub stub(store->client().channel());
  grpc::ClientContext context;
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1), response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, "/varnok.store.v1.Store/FindLambdas", grpc::StubOptions(), &request,
                 &response, [&](grpc::Status status) { done.set_value(status); });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(future.get().error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(DevStoreProcessTest, UploadedFileIsFoundByNameDigestAndLengthAcrossARestart) {
  wire::store_v1::FileInfo uploaded;
  {
    std::unique_ptr<DevStore> store = DevStore::start(lambdas(), data());
    ASSERT_NE(store, nullptr);
    absl::StatusOr<wire::store_v1::StreamUploadedFileResponse> answer =
        store->upload("greeting.txt", kChunks);
    ASSERT_TRUE(answer.ok()) << answer.status();
    ASSERT_TRUE(answer->file_info.has_value());
    // Copied out of the block, because the second run's answers are compared with it.
    uploaded = *answer->file_info;
    EXPECT_FALSE(uploaded.id.empty());
    EXPECT_EQ(uploaded.filename, "greeting.txt");
    // The three chunks have 3, 3 and 5 bytes.
    EXPECT_EQ(uploaded.size, 11u);
    EXPECT_TRUE(uploaded.created_at.has_value());
    // SIGKILL leaves the program no chance to save anything on exit, so what the next run finds
    // was already stored when the upload was answered.
    store->process().send_signal(SIGKILL);
  }

  std::unique_ptr<DevStore> store = DevStore::start(lambdas(), data());
  ASSERT_NE(store, nullptr);
  wire::store_v1::FileInfoFilter dedup{"greeting.txt", kHelloWorldMd5, {}, 11};
  absl::StatusOr<wire::store_v1::FindFileInfosResponse> found = store->find(dedup);
  ASSERT_TRUE(found.ok()) << found.status();
  ASSERT_EQ(found->file_infos.size(), 1u);
  // Compares the whole record, so the id and the creation time must survive the restart too.
  EXPECT_EQ(found->file_infos[0], uploaded);

  // Digest and length still fit, so an empty result shows that the name must match as well.
  wire::store_v1::FileInfoFilter other_name{"other.txt", kHelloWorldMd5, {}, 11};
  EXPECT_TRUE(store->find(other_name)->file_infos.empty());
  wire::store_v1::FileInfoFilter by_id{std::nullopt, std::nullopt, {uploaded.id}, std::nullopt};
  EXPECT_EQ(store->find(by_id)->file_infos.size(), 1u);
}

TEST_F(DevStoreProcessTest, KillDuringAnUploadLeavesNoFile) {
  std::unique_ptr<DevStore> store = DevStore::start(lambdas(), data());
  ASSERT_NE(store, nullptr);
  // The generated stub is used here because it can leave the stream open after one message, while
  // upload() hands over the complete list of requests.
  auto stub = varnok::store::v1::Store::NewStub(store->client().channel());
  grpc::ClientContext context;
  varnok::store::v1::StreamUploadedFileResponse response;
  auto writer = stub->StreamUploadedFile(&context, &response);
  varnok::store::v1::StreamUploadedFileRequest first;
  first.mutable_file_info()->set_filename("torn.txt");
  first.set_chunk(std::string(64 * 1024, 'x'));
  // Success means that gRPC accepted the message, not that the program has stored it, hence the
  // polling below.
  ASSERT_TRUE(writer->Write(first));

  // Wait until the Store holds the partial upload on disk, then kill it.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  auto temp_bytes = [&] {
    uintmax_t total = 0;
    for (const auto& entry : fs::directory_iterator(data() / "tmp")) total += entry.file_size();
    return total;
  };
  // Ends when the 65536 bytes of the chunk are on disk or when the time is up; the assertion after
  // it tells the two apart.
  while (temp_bytes() < first.chunk().size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(temp_bytes(), first.chunk().size());
  store->process().send_signal(SIGKILL);
  // Cancelling first makes sure that Finish, which waits for the call's final status, returns. The
  // status itself does not matter here.
  context.TryCancel();
  writer->Finish();
  // Lets go of the first run before another one starts on the same directories.
  store.reset();

  std::unique_ptr<DevStore> restarted = DevStore::start(lambdas(), data());
  ASSERT_NE(restarted, nullptr);
  absl::StatusOr<wire::store_v1::FindFileInfosResponse> found = restarted->find(std::nullopt);
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_TRUE(found->file_infos.empty());
  // The partial upload was in this directory before the kill, so finding it empty shows that the
  // restart cleared it.
  EXPECT_TRUE(fs::is_empty(data() / "tmp"));
  EXPECT_TRUE(fs::is_empty(data() / "files"));
}

// --- Start-up failures --------------------------------------------------------------------------

struct FlagCase {
  std::string name;
  std::vector<std::string> args;  // "{lambdas}" and "{data}" are replaced
  // A part of the expected stderr text, not the whole of it.
  std::string expected_text;
};

void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

// Inherits the directories from the fixture and adds the parameter. It is a class of its own so
// that the plain TEST_F tests stay without one.
class DevStoreFlagTest : public DevStoreProcessTest,
                         public ::testing::WithParamInterface<FlagCase> {};

TEST_P(DevStoreFlagTest, ExitsWithStatusOneAndSaysWhy) {
  std::vector<std::string> args;
  // Takes a copy, since the placeholders are replaced in it.
  for (std::string arg : GetParam().args) {
    if (arg == "{lambdas}") arg = lambdas().string();
    if (arg == "{data}") arg = data().string();
    // Nothing creates this path, so it stands for a directory that is not there.
    if (arg == "{absent}") arg = (dir_.path() / "absent").string();
    args.push_back(arg);
  }
  auto process = spawn_dev_store(args);
  ASSERT_TRUE(process.ok()) << process.status();
  // No value means that the program was still running after kWait, for example because it accepted
  // the bad flag and began to serve.
  std::optional<varnok::testing::ExitStatus> exit =
      (*process)->wait_for_exit(std::chrono::milliseconds(kWait));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 1);
  EXPECT_NE((*process)->stderr_text().find(GetParam().expected_text), std::string::npos)
      << (*process)->stderr_text();
}

// 65536 is one more than the highest TCP port, 65535. The flag cases look for the flag's name in
// the message, so the user learns which one to correct.
INSTANTIATE_TEST_SUITE_P(
    Flags, DevStoreFlagTest,
    ::testing::Values(FlagCase{"missing_lambdas_dir",
                               {"--lambdas", "{absent}", "--data", "{data}", "--port", "0"},
                               "Lambdas directory does not exist"},
                      FlagCase{"missing_data_dir",
                               {"--lambdas", "{lambdas}", "--data", "{absent}", "--port", "0"},
                               "Data directory does not exist"},
                      FlagCase{"port_out_of_range",
                               {"--lambdas", "{lambdas}", "--data", "{data}", "--port", "65536"},
                               "--port"},
                      FlagCase{"port_not_a_number",
                               {"--lambdas", "{lambdas}", "--data", "{data}", "--port", "http"},
                               "--port"},
                      FlagCase{"lambdas_flag_missing", {"--data", "{data}"}, "--lambdas"}),
    varnok::testing::CaseName());

TEST_F(DevStoreProcessTest, PortAlreadyInUseIsAStartUpFailure) {
  std::unique_ptr<DevStore> first = DevStore::start(lambdas(), data());
  ASSERT_NE(first, nullptr);
  // `first` lives to the end of the test and keeps its port, so the second program, given valid
  // directories, fails at binding and not at an earlier check.
  auto second = spawn_dev_store({"--lambdas", lambdas().string(), "--data", data().string(),
                                 "--port", std::to_string(first->port())});
  ASSERT_TRUE(second.ok());
  std::optional<varnok::testing::ExitStatus> exit =
      (*second)->wait_for_exit(std::chrono::milliseconds(kWait));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 1);
  EXPECT_NE((*second)->stderr_text().find("Failed to start the server"), std::string::npos)
      << (*second)->stderr_text();
}

}  // namespace
}  // namespace varnok::dev_store
