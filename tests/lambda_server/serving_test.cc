// The running binary's answers: Noop, paths that name no method, the wire
// rules for requests, and gRPC reflection.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "raw_call.h"
#include "service_process.h"
#include "varnok/testing/build_kind.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/fake_store.h"
#include "varnok/wire/lambda_v1.h"

namespace varnok::testing {
namespace {

using ::grpc::reflection::v1::ServerReflection;
using ::grpc::reflection::v1::ServerReflectionRequest;
using ::grpc::reflection::v1::ServerReflectionResponse;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// 4194304 bytes, counted inclusively: a message of exactly this size is accepted and one byte more
// is refused. The refusal text expected further down spells the same number out in decimal, so the
// two have to change together.
constexpr size_t kLimit = 4 * 1024 * 1024;

// One service (and its Store) for the whole suite: every test here only reads.
class ServingTest : public ::testing::Test {
 protected:
  // gtest runs this once for each suite, and UnknownPathTest, ReflectionTest and
  // ReflectionErrorTest are suites of their own that inherit it. Each of them therefore gets a
  // fresh Store and service, and call counts do not carry over from one suite to the next. The
  // Store has to be listening before the service starts, because start-up calls the Store's Noop
  // and ends the process if that fails.
  static void SetUpTestSuite() {
    store_ = new FakeStore();
    ASSERT_TRUE(store_->start().ok());
    std::optional<RunningService> service =
        start_listening_service("http://127.0.0.1:" + std::to_string(store_->port()));
    ASSERT_TRUE(service.has_value());
    service_ = new RunningService(std::move(*service));
    // The shared_ptr itself lives on the heap, so this reference to the channel is dropped in
    // TearDownTestSuite and not during static destruction at program exit.
    channel_ = new std::shared_ptr<grpc::Channel>(local_channel(service_->port));
  }
  // Takes things down in the reverse order of set-up: the client's channel, then the service, then
  // the Store whose port the service was given.
  static void TearDownTestSuite() {
    delete channel_;
    delete service_;
    delete store_;
  }
  void SetUp() override { ASSERT_NE(channel_, nullptr); }

  static const std::shared_ptr<grpc::Channel>& channel() { return *channel_; }

  static FakeStore* store_;
  static RunningService* service_;
  static std::shared_ptr<grpc::Channel>* channel_;
};

FakeStore* ServingTest::store_ = nullptr;
RunningService* ServingTest::service_ = nullptr;
std::shared_ptr<grpc::Channel>* ServingTest::channel_ = nullptr;

// An unknown field 15 of wire type 2 that pads a message to `size` bytes.
std::string padding_message(size_t size) {
  // The body is what remains after the 5 header bytes, so `size` must be at least 5, or the
  // unsigned subtraction wraps around.
  std::string body(size - 5, 'x');  // key (1 byte) + a 4-byte varint length
  // The length goes out as a varint, low 7 bits first, with the top bit set on every byte but the
  // last. For size 4194304 the body is 4194299 bytes long and the length bytes are FB FF FF 01;
  // for one byte more they are FC FF FF 01. The key 0x7a is 15 * 8 + 2.
  size_t length = body.size();
  std::string bytes = "\x7a";
  for (int i = 0; i < 3; ++i)
    bytes.push_back(static_cast<char>((length & 0x7f) | 0x80)), length >>= 7;
  // Three shifts have removed 21 bits, so what is left must be below 128 to end the varint. That
  // holds for bodies shorter than 2^28 bytes, far above the sizes used here.
  bytes.push_back(static_cast<char>(length));
  return bytes + body;
}

// The call count at the end is exact, so no test of this suite may make the service call the
// Store's Noop again. RunLambda requests in this suite are all refused before they could need the
// Store.
TEST_F(ServingTest, NoopAnswersAnEmptyMessage) {
  RawReply reply = raw_unary(channel(), kNoopPath, "");
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages, std::vector<std::string>{""});
  // Noop never asks the Store: only the start-up check reached it.
  EXPECT_EQ(store_->calls(FakeStore::kNoop).size(), 1u);
}

// NoopRequest declares no fields, so every field sent here is unknown, and together they cover
// each wire type a parser must know how to skip. Each key is the field number times 8 plus the
// wire type: 0x28 is field 5 as a varint, and 0x4b and 0x4c open and close group 9. The literal
// before "abc" is split because a hex escape would otherwise swallow those letters as further
// digits.
TEST_F(ServingTest, NoopSkipsUnknownFieldsAndIgnoresMetadata) {
  // Fields 5 (varint), 6 (bytes), 7 (fixed32), 8 (fixed64) and group 9.
  std::string fields = std::string("\x28\x96\x01", 3) +
                       "\x32\x03"
                       "abc" +
                       std::string("\x3d\x01\x02\x03\x04", 5) +
                       std::string("\x41\x01\x02\x03\x04\x05\x06\x07\x08", 9) +
                       std::string("\x4b\x08\x01\x4c", 4);
  RawCallOptions options;
  options.metadata = {{"x-caller", "test"}, {"authorization", "Bearer x"}};
  RawReply reply = raw_unary(channel(), kNoopPath, fields, options);
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages, std::vector<std::string>{""});
  // The caller's own metadata must not be echoed back, neither in the headers nor in the trailers.
  EXPECT_EQ(reply.initial_metadata.count("x-caller"), 0u);
  EXPECT_EQ(reply.trailing_metadata.count("x-caller"), 0u);
}

// Three ways to break the wire format: a key for field 1 with no value after it, a length of 5
// followed by only 2 bytes, and a key with field number 0, which protobuf forbids. The explicit
// lengths matter for the last one, since a plain literal would end at its first zero byte. Only
// the start of the message is compared, because the rest depends on the kind of damage.
TEST_F(ServingTest, MalformedNoopIsADecodeFailure) {
  for (std::string bytes : {std::string("\x08", 1),
                            std::string("\x0a\x05"
                                        "ab",
                                        4),
                            std::string("\x00\x00", 2)}) {
    RawReply reply = raw_unary(channel(), kNoopPath, bytes);
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_THAT(reply.status.error_message(), StartsWith("failed to decode Protobuf message: "));
  }
}

// Tests both sides of the limit with well-formed messages, so that size alone decides the outcome.
// The padding is an unknown field, which Noop skips when the message is accepted.
TEST_F(ServingTest, RequestSizeLimitIsFourMebibytes) {
  RawReply at_limit = raw_unary(channel(), kNoopPath, padding_message(kLimit));
  EXPECT_TRUE(at_limit.status.ok()) << at_limit.status.error_message();

  // The limit applies to both methods. RunLambda gets no accepted case here, since a request
  // without a usable lambda would go on to fail for other reasons.
  for (const char* path : {kNoopPath, kRunLambdaPath}) {
    RawReply above = raw_unary(channel(), path, padding_message(kLimit + 1));
    EXPECT_EQ(above.status.error_code(), grpc::StatusCode::OUT_OF_RANGE) << path;
    EXPECT_EQ(above.status.error_message(),
              "Error, decoded message length too large: found 4194305 bytes, the limit is: "
              "4194304 bytes")
        << path;
  }
}

// The bytes are field 1, length 1 and 0xff, a byte that cannot occur in UTF-8. The message is well
// formed on the wire, so it is the string check that refuses it, and the error names the message
// and the field.
TEST_F(ServingTest, NonUtf8LambdaIdIsRefused) {
  RawReply reply = raw_unary(channel(), kRunLambdaPath, std::string("\x0a\x01\xff", 3));
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(reply.status.error_message(),
            "failed to decode Protobuf message: RunLambdaRequest.lambda_id: invalid string value: "
            "data is not UTF-8 encoded");
}

TEST_F(ServingTest, CallsWithoutMessageOrWithCompressionAreRefused) {
  for (const char* path : {kNoopPath, kRunLambdaPath}) {
    // An empty list sends no message at all. That differs from sending one message of zero bytes,
    // which is a valid NoopRequest.
    RawReply missing = raw_call(channel(), path, {});
    EXPECT_EQ(missing.status.error_code(), grpc::StatusCode::INTERNAL) << path;
    EXPECT_EQ(missing.status.error_message(), "Missing request message.") << path;

    // The service accepts no compressed requests. Only the status code is compared here, not the
    // text.
    RawCallOptions gzip;
    gzip.gzip = true;
    RawReply compressed = raw_unary(channel(), path, "", gzip);
    EXPECT_EQ(compressed.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
  }
}

// The parameter is the full method path, passed to the call exactly as written.
class UnknownPathTest : public ServingTest, public ::testing::WithParamInterface<std::string> {};

// An unknown path must give the bare status: no error text and no message.
TEST_P(UnknownPathTest, IsUnimplementedWithoutBody) {
  RawReply reply = raw_unary(channel(), GetParam(), "");
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(reply.status.error_message(), "");
  EXPECT_THAT(reply.messages, IsEmpty());
}

// Paths are compared with their case, so "noop" and "lambda" in lower case name nothing. Others
// are near misses: an unknown method of the served service, the older v1alpha name of reflection,
// the standard health service, and a path without a service part. The Store's Noop is not served
// either, though reflection does hand out the schema that declares it.
INSTANTIATE_TEST_SUITE_P(Paths, UnknownPathTest,
                         ::testing::Values("/varnok.lambda.v1.Lambda/noop",
                                           "/varnok.lambda.v1.Lambda/runLambda",
                                           "/varnok.lambda.v1.Lambda/Other",
                                           "/varnok.lambda.v1.lambda/Noop",
                                           "/varnok.store.v1.Store/Noop",
                                           "/grpc.reflection.v1alpha.ServerReflection/"
                                           "ServerReflectionInfo",
                                           "/grpc.health.v1.Health/Check", "/Noop"),
                         varnok::testing::TextName());

// The Store must be up while the service starts, as start-up needs its answer, and is stopped only
// afterwards. It makes its own Store and service because stopping the shared one would spoil the
// other tests.
TEST(StoreDownTest, NoopAnswersWhileTheStoreIsDown) {
  FakeStore store;
  ASSERT_TRUE(store.start().ok());
  std::optional<RunningService> service =
      start_listening_service("http://127.0.0.1:" + std::to_string(store.port()));
  ASSERT_TRUE(service.has_value());
  store.stop();
  RawReply reply = raw_unary(local_channel(service->port), kNoopPath, "");
  EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages, std::vector<std::string>{""});
}

// The Store holds its answer back, so the only thing that can end the call is the 500 ms deadline
// sent with it. The service must then answer CANCELLED with "Timeout expired" and remain usable.
TEST(DeadlineTest, CallStillWaitingForTheStoreAtItsDeadlineIsCancelled) {
  FakeStore store;
  ASSERT_TRUE(store.start().ok());
  // FindLambda, the step where a call waits for the Store, never answers in time.
  store.set_answer(FakeStore::kFindLambda,
                   varnok::testing::FakeAnswer::error(grpc::StatusCode::NOT_FOUND, "late").held());
  std::optional<RunningService> service =
      start_listening_service("http://127.0.0.1:" + std::to_string(store.port()));
  ASSERT_TRUE(service.has_value());
  std::shared_ptr<grpc::Channel> channel = local_channel(service->port);

  wire::lambda_v1::RunLambdaRequest request;
  request.lambda_id = "slow";
  request.event_json = "{}";
  RawCallOptions options;
  options.timeout = std::chrono::milliseconds(500);
  // The answer races the caller's own deadline timer, which a loaded machine
  // can tip over: a call may end DEADLINE_EXCEEDED, but one of three must get
  // the service's answer. A sanitizer build, several times slower, may lose all three; there
  // the rest still holds.
  bool answered = false;
  for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
    RawReply reply = raw_unary(channel, kRunLambdaPath,
                               wire::lambda_v1::encode_run_lambda_request(request), options);
    // Either way the call must have lasted close to its 500 ms. The 50 ms of slack allows for
    // timer rounding while still catching a call that fails at once.
    EXPECT_GE(reply.elapsed, std::chrono::milliseconds(450));
    // This status came from the client's own timer and tells nothing about the service, so the
    // attempt is used up and the loop tries again.
    if (reply.status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) continue;
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(reply.status.error_message(), "Timeout expired");
    answered = true;
  }
  EXPECT_TRUE(answered || varnok::testing::kSanitizedBuild) << "every call ended DEADLINE_EXCEEDED";
  // Shows that the service really got as far as FindLambda, so the waiting happened at the Store
  // and not earlier in the call.
  EXPECT_TRUE(store.wait_for_calls(FakeStore::kFindLambda, 1, kPatience));

  // The Store's late answer finds the call over; the service goes on serving.
  store.release_all();
  EXPECT_TRUE(raw_unary(channel, kNoopPath, "").status.ok());
}

// ---------------------------------------------------------------- reflection

class ReflectionTest : public ServingTest {
 protected:
  // Sends `requests` on one stream and collects the answers and the status.
  struct Exchange {
    std::vector<ServerReflectionResponse> responses;
    grpc::Status status;
  };
  // Works in lockstep, one request and then one answer, so responses[i] belongs to requests[i] as
  // long as the stream lives. The deadline keeps a silent service from hanging the test.
  Exchange exchange(const std::vector<ServerReflectionRequest>& requests) {
    ServerReflection::Stub stub(channel());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kPatience);
    auto stream = stub.ServerReflectionInfo(&context);
    Exchange result;
    for (const ServerReflectionRequest& request : requests) {
      // A failed Write or Read means the stream has ended, so the remaining requests are not sent.
      // The reason shows up in the status that Finish returns.
      if (!stream->Write(request)) break;
      ServerReflectionResponse response;
      if (!stream->Read(&response)) break;
      result.responses.push_back(std::move(response));
    }
    stream->WritesDone();
    // After the half-close, whatever the service still sends is collected too. A surplus answer
    // then makes the size checks in the tests fail instead of going unnoticed, and Finish runs
    // only once nothing is left to read.
    ServerReflectionResponse extra;
    while (stream->Read(&extra)) result.responses.push_back(extra);
    result.status = stream->Finish();
    return result;
  }

  static ServerReflectionRequest file_by_name(const std::string& name) {
    ServerReflectionRequest request;
    request.set_file_by_filename(name);
    return request;
  }
  static ServerReflectionRequest symbol(const std::string& name) {
    ServerReflectionRequest request;
    request.set_file_containing_symbol(name);
    return request;
  }

  // Each entry of the answer is a serialized FileDescriptorProto. If the answer holds another kind
  // of response, the accessor returns an empty default and the result is empty.
  static std::vector<google::protobuf::FileDescriptorProto> files(
      const ServerReflectionResponse& response) {
    std::vector<google::protobuf::FileDescriptorProto> result;
    for (const std::string& bytes : response.file_descriptor_response().file_descriptor_proto()) {
      result.emplace_back();
      EXPECT_TRUE(result.back().ParseFromString(bytes));
    }
    return result;
  }
};

// ElementsAre also checks the order, so the list must name Lambda first and reflection second,
// with nothing else. The host in the request has to come back as valid_host, and the request
// itself as original_request.
TEST_F(ReflectionTest, ListsExactlyTheServedServices) {
  ServerReflectionRequest request;
  request.set_host("example");
  request.set_list_services("*");
  Exchange result = exchange({request});
  ASSERT_TRUE(result.status.ok()) << result.status.error_message();
  ASSERT_EQ(result.responses.size(), 1u);
  const ServerReflectionResponse& response = result.responses[0];
  EXPECT_EQ(response.valid_host(), "example");
  EXPECT_EQ(response.original_request().list_services(), "*");
  std::vector<std::string> names;
  for (const auto& service : response.list_services_response().service())
    names.push_back(service.name());
  EXPECT_THAT(names, ElementsAre("varnok.lambda.v1.Lambda", "grpc.reflection.v1.ServerReflection"));
}

// Compares the served descriptor with the schema piece by piece, so a renamed, renumbered or
// reordered field fails here. Clients that discover the API through reflection depend on exactly
// these details.
TEST_F(ReflectionTest, ServesTheLambdaSchemaAsCompiled) {
  Exchange result = exchange({file_by_name("varnok/lambda/v1/lambda_service.proto")});
  ASSERT_TRUE(result.status.ok()) << result.status.error_message();
  ASSERT_EQ(result.responses.size(), 1u);
  std::vector<google::protobuf::FileDescriptorProto> found = files(result.responses[0]);
  ASSERT_EQ(found.size(), 1u);
  const google::protobuf::FileDescriptorProto& file = found[0];
  EXPECT_EQ(file.name(), "varnok/lambda/v1/lambda_service.proto");
  EXPECT_EQ(file.package(), "varnok.lambda.v1");
  EXPECT_EQ(file.syntax(), "proto3");
  EXPECT_THAT(file.dependency(), IsEmpty());

  std::vector<std::string> messages;
  for (const auto& message : file.message_type()) messages.push_back(message.name());
  EXPECT_THAT(messages,
              ElementsAre("NoopRequest", "NoopResponse", "RunLambdaRequest", "RunLambdaResponse"));
  EXPECT_THAT(file.message_type(0).field(), IsEmpty());
  EXPECT_THAT(file.message_type(1).field(), IsEmpty());

  using Field = google::protobuf::FieldDescriptorProto;
  // One expected field. An index of 0 or more marks a proto3 `optional` field, which the
  // descriptor represents as a one-member oneof of its own, named after the field with a leading
  // underscore.
  struct Expected {
    std::string name;
    int number;
    Field::Type type;
    std::string json_name;
    int oneof_index;  // -1: plain field
  };
  // The ASSERT inside leaves only this lambda, so a wrong field count in one message still lets
  // the other one be checked.
  auto check = [](const google::protobuf::DescriptorProto& message,
                  const std::vector<Expected>& fields, const std::vector<std::string>& oneofs) {
    ASSERT_EQ(message.field_size(), static_cast<int>(fields.size())) << message.name();
    for (size_t i = 0; i < fields.size(); ++i) {
      const Field& field = message.field(static_cast<int>(i));
      SCOPED_TRACE(message.name() + "." + field.name());
      EXPECT_EQ(field.name(), fields[i].name);
      EXPECT_EQ(field.number(), fields[i].number);
      EXPECT_EQ(field.type(), fields[i].type);
      EXPECT_EQ(field.label(), Field::LABEL_OPTIONAL);
      EXPECT_EQ(field.json_name(), fields[i].json_name);
      // proto3_optional and the oneof index come as a pair: an `optional` field has both and a
      // plain field has neither.
      EXPECT_EQ(field.proto3_optional(), fields[i].oneof_index >= 0);
      EXPECT_EQ(field.has_oneof_index(), fields[i].oneof_index >= 0);
      if (fields[i].oneof_index >= 0) {
        EXPECT_EQ(field.oneof_index(), fields[i].oneof_index);
      }
    }
    std::vector<std::string> names;
    for (const auto& oneof : message.oneof_decl()) names.push_back(oneof.name());
    EXPECT_EQ(names, oneofs) << message.name();
  };
  // lambda_id is a plain field, so the oneofs start with event_json: index 0 is "_event_json" and
  // index 1 is "_event_data". Indexes 2 and 3 into message_type follow the order compared above.
  check(file.message_type(2),
        {{"lambda_id", 1, Field::TYPE_STRING, "lambdaId", -1},
         {"event_json", 2, Field::TYPE_BYTES, "eventJson", 0},
         {"event_data", 3, Field::TYPE_BYTES, "eventData", 1}},
        {"_event_json", "_event_data"});
  check(file.message_type(3),
        {{"event_json", 1, Field::TYPE_BYTES, "eventJson", 0},
         {"event_data", 2, Field::TYPE_BYTES, "eventData", 1},
         {"stderr", 3, Field::TYPE_STRING, "stderr", 2}},
        {"_event_json", "_event_data", "_stderr"});

  ASSERT_EQ(file.service_size(), 1);
  const auto& service = file.service(0);
  EXPECT_EQ(service.name(), "Lambda");
  ASSERT_EQ(service.method_size(), 2);
  EXPECT_EQ(service.method(0).name(), "Noop");
  EXPECT_EQ(service.method(0).input_type(), ".varnok.lambda.v1.NoopRequest");
  EXPECT_EQ(service.method(0).output_type(), ".varnok.lambda.v1.NoopResponse");
  EXPECT_EQ(service.method(1).name(), "RunLambda");
  EXPECT_EQ(service.method(1).input_type(), ".varnok.lambda.v1.RunLambdaRequest");
  EXPECT_EQ(service.method(1).output_type(), ".varnok.lambda.v1.RunLambdaResponse");
  EXPECT_FALSE(service.method(0).client_streaming() || service.method(0).server_streaming());
}

// One stream must answer several requests in order, mixing lookups by symbol and by file name. A
// symbol lookup returns the file that declares the symbol.
TEST_F(ReflectionTest, AnswersSeveralRequestsOnOneStream) {
  Exchange result = exchange({symbol("varnok.lambda.v1.Lambda"), symbol("varnok.store.v1.Store"),
                              file_by_name("varnok/store/v1/lambda.proto")});
  ASSERT_TRUE(result.status.ok()) << result.status.error_message();
  ASSERT_EQ(result.responses.size(), 3u);
  // at() throws when no file came back, so an empty answer fails the test instead of reading past
  // the end of the vector.
  EXPECT_EQ(files(result.responses[0]).at(0).name(), "varnok/lambda/v1/lambda_service.proto");
  EXPECT_EQ(result.responses[0].original_request().file_containing_symbol(),
            "varnok.lambda.v1.Lambda");
  // Services that are not listed can still be fetched by symbol.
  EXPECT_EQ(files(result.responses[1]).at(0).name(), "varnok/store/v1/store_service.proto");
  std::vector<std::string> names;
  for (const auto& file : files(result.responses[2])) names.push_back(file.name());
  ASSERT_FALSE(names.empty());
  // The requested file comes first and the files it imports come along in the same answer, so a
  // client can build the schema without asking again.
  EXPECT_EQ(names[0], "varnok/store/v1/lambda.proto");
  EXPECT_THAT(names, ::testing::Contains("google/protobuf/timestamp.proto"));
}

// One request that must end the stream, with the exact status code and text expected for it.
struct ReflectionError {
  std::string name;
  ServerReflectionRequest request;
  grpc::StatusCode code;
  std::string message;
};

// gtest finds this through the parameter's type and prints the name in failure reports. Without it
// the struct would be shown as raw bytes.
void PrintTo(const ReflectionError& c, std::ostream* os) { *os << c.name; }

class ReflectionErrorTest : public ReflectionTest,
                            public ::testing::WithParamInterface<ReflectionError> {};

TEST_P(ReflectionErrorTest, EndsTheStreamWithItsStatus) {
  // The request after the failing one is never answered.
  ServerReflectionRequest list;
  // This request goes out only if the first one was answered, and then the check for no responses
  // fails.
  list.set_list_services("");
  Exchange result = exchange({GetParam().request, list});
  EXPECT_THAT(result.responses, IsEmpty());
  EXPECT_EQ(result.status.error_code(), GetParam().code);
  EXPECT_EQ(result.status.error_message(), GetParam().message);
}

// These builders stand outside the fixture because the instantiation below runs at namespace
// scope, where the fixture's protected helpers cannot be reached.
ServerReflectionRequest extension_request() {
  ServerReflectionRequest request;
  request.mutable_file_containing_extension()->set_containing_type("varnok.lambda.v1.NoopRequest");
  request.mutable_file_containing_extension()->set_extension_number(100);
  return request;
}

ServerReflectionRequest extension_numbers_request() {
  ServerReflectionRequest request;
  request.set_all_extension_numbers_of_type("varnok.lambda.v1.NoopRequest");
  return request;
}

ServerReflectionRequest file_request(const std::string& name) {
  ServerReflectionRequest request;
  request.set_file_by_filename(name);
  return request;
}

ServerReflectionRequest symbol_request(const std::string& name) {
  ServerReflectionRequest request;
  request.set_file_containing_symbol(name);
  return request;
}

// A missing file or symbol is named in the error text, while both extension queries get the same
// fixed text. A request with no query set at all is the caller's mistake, hence INVALID_ARGUMENT
// and not NOT_FOUND.
INSTANTIATE_TEST_SUITE_P(
    Requests, ReflectionErrorTest,
    ::testing::Values(
        ReflectionError{"UnknownFile", file_request("varnok/nope.proto"),
                        grpc::StatusCode::NOT_FOUND, "file 'varnok/nope.proto' not found"},
        ReflectionError{"UnknownSymbol", symbol_request("varnok.lambda.v1.Nope"),
                        grpc::StatusCode::NOT_FOUND, "symbol 'varnok.lambda.v1.Nope' not found"},
        ReflectionError{"Extension", extension_request(), grpc::StatusCode::NOT_FOUND,
                        "extensions are not supported"},
        ReflectionError{"ExtensionNumbers", extension_numbers_request(),
                        grpc::StatusCode::NOT_FOUND, "extensions are not supported"},
        ReflectionError{"NoQuery", ServerReflectionRequest(), grpc::StatusCode::INVALID_ARGUMENT,
                        "invalid MessageRequest"}),
    varnok::testing::CaseName());

}  // namespace
}  // namespace varnok::testing
