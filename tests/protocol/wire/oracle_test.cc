// Cross-checks the hand-written codec against the libprotobuf classes generated from the same
// schemas: the same messages must give the same bytes, and each side must read the other's.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "varnok/lambda/v1/lambda_service.pb.h"
#include "varnok/store/v1/file_info_ops.pb.h"
#include "varnok/store/v1/file_ops.pb.h"
#include "varnok/store/v1/lambda_ops.pb.h"
#include "varnok/wire/lambda_v1.h"
#include "varnok/wire/store_v1.h"

namespace varnok::wire {
namespace {

namespace pb = ::varnok::store::v1;
namespace lpb = ::varnok::lambda::v1;
using google::protobuf::util::MessageDifferencer;

// Deterministic so that map entries come out sorted by key, as ours do.
std::string serialize(const google::protobuf::Message& message) {
  std::string out;
  {
    // The inner scope matters: the coded stream gives its unused buffer space back when it is
    // destroyed, so `out` has its final length only after the closing brace. The coded stream is
    // declared second and therefore goes first, while the stream below it still exists.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return out;
}

// --- Our structs to generated messages ---------------------------------------------------------

void to_proto(const wire::store_v1::Timestamp& in, google::protobuf::Timestamp* out) {
  out->set_seconds(in.seconds);
  out->set_nanos(in.nanos);
}

// These overloads build the generated twin of one of our structs by setters only, so the expected
// bytes owe nothing to our encoder.
void to_proto(const wire::store_v1::FileInfo& in, pb::FileInfo* out) {
  out->set_id(in.id);
  out->set_size(in.size);
  out->set_filename(in.filename);
  // Calling mutable_created_at() already makes the field present, so it must not be called for an
  // absent timestamp.
  if (in.created_at) to_proto(*in.created_at, out->mutable_created_at());
}

void to_proto(const wire::store_v1::LambdaRunAt& in, pb::LambdaRunAt* out) {
  using RunAt = wire::store_v1::LambdaRunAt;
  // An empty message carries the choice, so touching it is all there is to do. If none of the four
  // alternatives is held, the LambdaRunAt is left without a choice.
  if (std::holds_alternative<RunAt::AllDevices>(in.run_at)) out->mutable_all_devices();
  if (const auto* device = std::get_if<RunAt::Device>(&in.run_at)) {
    out->mutable_device()->set_device_id(device->device_id);
  }
  if (const auto* devices = std::get_if<RunAt::Devices>(&in.run_at)) {
    // Fetched before the loop so that the choice is recorded even for an empty list. If it were
    // fetched only for each id, Devices with no ids would look like no choice at all.
    auto* target = out->mutable_devices();
    for (const auto& id : devices->device_ids) target->add_device_ids(id);
  }
  if (const auto* tagged = std::get_if<RunAt::TaggedDevices>(&in.run_at)) {
    auto* target = out->mutable_tagged_devices();
    for (const auto& id : tagged->tag_ids) target->add_tag_ids(id);
  }
}

void to_proto(const wire::store_v1::Lambda& in, pb::Lambda* out) {
  out->set_id(in.id);
  out->set_name(in.name);
  out->set_trigger_type_id(in.trigger_type_id);
  out->set_script(in.script);
  out->set_script_content_type(in.script_content_type);
  // The optional is tested, not its text: a description that is present but empty has to reach the
  // setter, and an absent one must not.
  if (in.description) out->set_description(*in.description);
  // At most one of the two owner branches runs, since both look at the same variant. If neither
  // matches, the message gets no owner.
  if (const auto* team = std::get_if<wire::store_v1::OwnerTeamId>(&in.owner)) {
    out->set_owner_team_id(team->value);
  }
  if (const auto* account = std::get_if<wire::store_v1::OwnerAccountId>(&in.owner)) {
    out->set_owner_account_id(account->value);
  }
  if (in.created_at) to_proto(*in.created_at, out->mutable_created_at());
  out->set_created_by_account_id(in.created_by_account_id);
  if (in.deleted_at) to_proto(*in.deleted_at, out->mutable_deleted_at());
  if (in.deleted_by_account_id) out->set_deleted_by_account_id(*in.deleted_by_account_id);
  if (in.updated_at) to_proto(*in.updated_at, out->mutable_updated_at());
  if (in.updated_by_account_id) out->set_updated_by_account_id(*in.updated_by_account_id);
  if (in.run_at) to_proto(*in.run_at, out->mutable_run_at());
  if (in.service_id) out->set_service_id(*in.service_id);
  // Repeated fields keep the order of the vector, which the byte comparison depends on.
  for (const auto& id : in.file_info_ids) out->add_file_info_ids(id);
  for (const auto& module : in.luarocks_modules) {
    pb::LuaRocksModule* target = out->add_luarocks_modules();
    target->set_module(module.module);
    target->set_version(module.version);
    for (const auto& [key, value] : module.file_info_ids_by_module) {
      (*target->mutable_file_info_ids_by_module())[key] = value;
    }
  }
}

// --- Random messages ---------------------------------------------------------------------------

class Generator {
 public:
  // A fixed seed makes a failing case number repeatable. The distributions may differ between
  // standard libraries, so the same seed need not give the same messages everywhere.
  explicit Generator(uint32_t seed) : random_(seed) {}

  bool coin() { return pick(2) == 0; }
  // Gives 0 to n - 1. n must be at least 1, because n - 1 wraps around for 0.
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }

  // UTF-8 text of a random length; sometimes long enough for a two-byte length prefix. Map keys
  // and values are never empty: libprotobuf writes empty ones, we leave them out.
  std::string text(bool non_empty = false) {
    // Pieces of one to four bytes, each a complete UTF-8 character, so that no sequence of them
    // can be invalid.
    static const char* const kPieces[] = {
        "a", "Z", "0", "-", "\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    // The length counts pieces, not bytes. One time in eight it is 150 to 249, which passes the
    // 127 bytes that fit a one-byte length. Otherwise it is 0 to 5, or 1 to 6 when the text must
    // not be empty.
    const uint32_t length = pick(8) == 0 ? 150 + pick(100) : pick(6) + (non_empty ? 1 : 0);
    std::string out;
    // The 7 must equal the number of entries in kPieces.
    for (uint32_t i = 0; i < length; ++i) out += kPieces[pick(7)];
    return out;
  }

  // The text itself may be empty, so a field can turn out absent, present and empty, or filled.
  std::optional<std::string> maybe_text() {
    return coin() ? std::optional<std::string>(text()) : std::nullopt;
  }

  wire::store_v1::Timestamp timestamp() {
    // The generator's 32-bit value minus 2^31 gives seconds on both sides of zero. Nanos run from
    // -1000000000 to 999999999. Negative values matter because they take ten bytes as a varint.
    return {static_cast<int64_t>(random_()) - (int64_t{1} << 31),
            static_cast<int32_t>(pick(2000000000)) - 1000000000};
  }

  std::optional<wire::store_v1::Timestamp> maybe_timestamp() {
    return coin() ? std::optional(timestamp()) : std::nullopt;
  }

  // Zero to three entries, any of which may be empty. An empty entry still has to be written, or
  // the list would come back shorter.
  std::vector<std::string> texts() {
    std::vector<std::string> out(pick(4));
    for (auto& value : out) value = text();
    return out;
  }

  wire::store_v1::Lambda lambda() {
    using RunAt = wire::store_v1::LambdaRunAt;
    wire::store_v1::Lambda out;
    out.id = text();
    out.name = text();
    out.trigger_type_id = text();
    out.script = text();
    out.script_content_type = text();
    out.description = maybe_text();
    switch (pick(3)) {
      case 0:
        out.owner = wire::store_v1::OwnerTeamId{text()};
        break;
      case 1:
        out.owner = wire::store_v1::OwnerAccountId{text()};
        break;
      // One case in three leaves the lambda without an owner.
      default:
        break;
    }
    out.created_at = maybe_timestamp();
    out.created_by_account_id = text();
    out.deleted_at = maybe_timestamp();
    out.deleted_by_account_id = maybe_text();
    out.updated_at = maybe_timestamp();
    out.updated_by_account_id = maybe_text();
    // An absent run_at and a present one without a choice are different messages on the wire, so
    // both are generated: the first here, the second in the default branch below.
    if (coin()) {
      RunAt run_at;
      switch (pick(5)) {
        case 0:
          run_at.run_at = RunAt::AllDevices{};
          break;
        case 1:
          run_at.run_at = RunAt::Device{text()};
          break;
        case 2:
          run_at.run_at = RunAt::Devices{texts()};
          break;
        case 3:
          run_at.run_at = RunAt::TaggedDevices{texts()};
          break;
        default:
          break;
      }
      out.run_at = run_at;
    }
    out.service_id = maybe_text();
    out.file_info_ids = texts();
    out.luarocks_modules.resize(pick(3));
    for (auto& module : out.luarocks_modules) {
      module.module = text();
      module.version = text();
      // Up to two insertions. If a key repeats, the later value replaces the earlier one, so the
      // map may hold fewer entries than were drawn.
      for (uint32_t i = pick(3); i > 0; --i) {
        module.file_info_ids_by_module[text(true)] = text(true);
      }
    }
    return out;
  }

  wire::store_v1::FileInfo file_info() {
    // Half of the sizes are forced to 0, a value that the full 32-bit range would almost never
    // produce.
    return {text(), coin() ? 0 : static_cast<uint32_t>(random_()), text(), maybe_timestamp()};
  }

 private:
  // Every draw advances this one engine, so adding or moving a draw changes all messages generated
  // after it.
  std::mt19937 random_;
};

// --- Tests -------------------------------------------------------------------------------------

TEST(OracleTest, RandomLambdasEncodeLikeLibprotobufAndReadBack) {
  Generator generate(20240611);
  for (int i = 0; i < 300; ++i) {
    // One random lambda is held in two forms, ours and the generated class, and is checked in
    // three ways: equal bytes, our bytes read by libprotobuf, and its bytes read by us.
    const wire::store_v1::FindLambdaResponse ours{generate.lambda()};
    pb::FindLambdaResponse theirs;
    to_proto(*ours.lambda, theirs.mutable_lambda());

    const std::string our_bytes = wire::store_v1::encode(ours);
    // Fatal, so the first mismatch ends the run with its case number and the message in readable
    // form, not with hundreds of follow-up failures.
    ASSERT_EQ(our_bytes, serialize(theirs)) << "case " << i << "\n" << theirs.DebugString();

    pb::FindLambdaResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(our_bytes));
    EXPECT_TRUE(MessageDifferencer::Equals(parsed, theirs));

    absl::StatusOr<wire::store_v1::FindLambdaResponse> decoded =
        wire::store_v1::decode_find_lambda_response(theirs.SerializeAsString());
    ASSERT_TRUE(decoded.ok()) << decoded.status();
    EXPECT_TRUE(*decoded == ours) << "case " << i;
  }
}

TEST(OracleTest, RandomFileMessagesEncodeLikeLibprotobuf) {
  Generator generate(7);
  for (int i = 0; i < 200; ++i) {
    wire::store_v1::FindFileInfosResponse files;
    // Zero to three files. With none, the response has no content.
    files.file_infos.resize(generate.pick(4));
    for (auto& info : files.file_infos) info = generate.file_info();
    pb::FindFileInfosResponse their_files;
    for (const auto& info : files.file_infos) to_proto(info, their_files.add_file_infos());
    ASSERT_EQ(wire::store_v1::encode(files), serialize(their_files)) << their_files.DebugString();
    // The decoder gets libprotobuf's bytes and not our own, so an error shared by our encoder and
    // decoder cannot hide.
    absl::StatusOr<wire::store_v1::FindFileInfosResponse> decoded =
        wire::store_v1::decode_find_file_infos_response(serialize(their_files));
    ASSERT_TRUE(decoded.ok()) << decoded.status();
    EXPECT_TRUE(*decoded == files);

    wire::store_v1::StreamUploadedFileRequest upload;
    // Covers a request with a chunk alone and one that carries file_info as well. The chunk may be
    // empty in either case.
    if (generate.coin()) upload.file_info = generate.file_info();
    upload.chunk = generate.text();
    pb::StreamUploadedFileRequest their_upload;
    if (upload.file_info) to_proto(*upload.file_info, their_upload.mutable_file_info());
    their_upload.set_chunk(upload.chunk);
    ASSERT_EQ(wire::store_v1::encode(upload), serialize(their_upload))
        << their_upload.DebugString();
  }
}

TEST(OracleTest, FilterPresenceMatchesLibprotobuf) {
  // As sent before an upload: every optional set, the empty name and a zero length included.
  const wire::store_v1::FindFileInfosRequest ours{
      wire::store_v1::FileInfoFilter{"", std::string(16, '\xEE'), {}, 0u}};
  pb::FindFileInfosRequest theirs;
  // Setting an optional field to its default still makes it present, so the empty name and the
  // zero length below must both appear in the bytes.
  theirs.mutable_filter()->set_filename("");
  theirs.mutable_filter()->set_hash(std::string(16, '\xEE'));
  theirs.mutable_filter()->set_length(0);
  EXPECT_EQ(wire::store_v1::encode(ours), serialize(theirs));

  pb::FindFileInfosRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire::store_v1::encode(ours)));
  // Comparing values would not be enough here: an absent name also reads as "" and an absent
  // length as 0. Only the has_ methods can tell them apart.
  EXPECT_TRUE(parsed.filter().has_filename());
  EXPECT_TRUE(parsed.filter().has_length());
  EXPECT_EQ(parsed.filter().hash(), std::string(16, '\xEE'));
}

TEST(OracleTest, RunLambdaMessagesMatchLibprotobuf) {
  struct Case {
    wire::lambda_v1::RunLambdaRequest request;
    wire::lambda_v1::RunLambdaResponse response;
  };
  const Case cases[] = {
      {{}, {}},
      {{"id", "", std::nullopt}, {"", std::nullopt, std::nullopt}},
      {{"", std::nullopt, ""}, {std::nullopt, "", ""}},
      {{"\xC3\xA4-id", "{\"a\":1}", std::string("\x00\xFF", 2)}, {"[]", "\x01", "warn"}},
  };
  for (const Case& c : cases) {
    lpb::RunLambdaRequest request;
    request.set_lambda_id(c.request.lambda_id);
    // The setters run only for present values, because set_event_json("") would turn an absent
    // field into an empty one.
    if (c.request.event_json) request.set_event_json(*c.request.event_json);
    if (c.request.event_data) request.set_event_data(*c.request.event_data);
    // Neither message has a map, so plain SerializeAsString can be compared byte for byte without
    // the deterministic helper.
    EXPECT_EQ(wire::lambda_v1::encode_run_lambda_request(c.request), request.SerializeAsString());
    absl::StatusOr<wire::lambda_v1::RunLambdaRequest> decoded =
        wire::lambda_v1::decode_run_lambda_request(request.SerializeAsString());
    ASSERT_TRUE(decoded.ok()) << decoded.status();
    EXPECT_TRUE(*decoded == c.request);

    lpb::RunLambdaResponse response;
    if (c.response.event_json) response.set_event_json(*c.response.event_json);
    if (c.response.event_data) response.set_event_data(*c.response.event_data);
    if (c.response.stderr_text) response.set_stderr(*c.response.stderr_text);
    EXPECT_EQ(wire::lambda_v1::encode_run_lambda_response(c.response),
              response.SerializeAsString());
    lpb::RunLambdaResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(wire::lambda_v1::encode_run_lambda_response(c.response)));
    // Presence is compared field by field, since an accessor gives "" for an absent field as well
    // as for an empty one.
    EXPECT_EQ(parsed.has_event_json(), c.response.event_json.has_value());
    EXPECT_EQ(parsed.has_event_data(), c.response.event_data.has_value());
    EXPECT_EQ(parsed.has_stderr(), c.response.stderr_text.has_value());
  }
}

TEST(OracleTest, MergedOccurrencesAgreeWithLibprotobuf) {
  // Concatenated encodings merge: libprotobuf's MergeFrom semantics are the reference.
  Generator generate(99);
  for (int i = 0; i < 100; ++i) {
    pb::FindLambdaResponse first;
    pb::FindLambdaResponse second;
    to_proto(generate.lambda(), first.mutable_lambda());
    to_proto(generate.lambda(), second.mutable_lambda());
    // The copy keeps `first` as it is, because its own bytes are needed below for the
    // concatenation.
    pb::FindLambdaResponse merged = first;
    merged.MergeFrom(second);

    absl::StatusOr<wire::store_v1::FindLambdaResponse> decoded =
        wire::store_v1::decode_find_lambda_response(first.SerializeAsString() +
                                                    second.SerializeAsString());
    ASSERT_TRUE(decoded.ok()) << decoded.status();
    pb::FindLambdaResponse reparsed;
    // Our result is encoded and parsed again so that two generated messages can be compared.
    // MessageDifferencer then works on fields, so the order of map entries plays no part.
    ASSERT_TRUE(reparsed.ParseFromString(wire::store_v1::encode(*decoded)));
    EXPECT_TRUE(MessageDifferencer::Equals(reparsed, merged))
        << "case " << i << "\nexpected " << merged.DebugString() << "\ngot "
        << reparsed.DebugString();
  }
}

}  // namespace
}  // namespace varnok::wire
