// Binary codec of the varnok.store.v1 messages that the service exchanges with the Store.
#include "varnok/wire/store_v1.h"

#include <utility>

#include "field_encoder.h"
#include "schema_decoder.h"
#include "varnok/wire/reader.h"
#include "varnok/wire/writer.h"

namespace varnok::wire {

// The schema of each message: its short name and its field names by number.

VARNOK_WIRE_SCHEMA(store_v1::Timestamp, "Timestamp", "", "seconds", "nanos");
// With only the placeholder for number 0, the schema loop compiles without its merge_field branch.
// That is why this message needs no merge_field overload, and any field it receives is skipped.
VARNOK_WIRE_SCHEMA(store_v1::NoopRequest, "NoopRequest", "");
VARNOK_WIRE_SCHEMA(store_v1::NoopResponse, "NoopResponse", "");
VARNOK_WIRE_SCHEMA(store_v1::FileInfo, "FileInfo", "", "id", "size", "filename", "created_at");
// A name's position in the list is its field number, so ids is 3 because it follows the
// placeholder, filename and hash. The names must match the cases in merge_field below.
VARNOK_WIRE_SCHEMA(store_v1::FileInfoFilter, "FileInfoFilter", "", "filename", "hash", "ids",
                   "length");
VARNOK_WIRE_SCHEMA(store_v1::FindFileInfosRequest, "FindFileInfosRequest", "", "filter");
VARNOK_WIRE_SCHEMA(store_v1::FindFileInfosResponse, "FindFileInfosResponse", "", "file_infos");
VARNOK_WIRE_SCHEMA(store_v1::StreamUploadedFileRequest, "StreamUploadedFileRequest", "",
                   "file_info", "chunk");
VARNOK_WIRE_SCHEMA(store_v1::StreamUploadedFileResponse, "StreamUploadedFileResponse", "",
                   "file_info");
VARNOK_WIRE_SCHEMA(store_v1::FindLambdaRequest, "FindLambdaRequest", "", "id");
VARNOK_WIRE_SCHEMA(store_v1::LuaRocksModule, "LuaRocksModule", "", "module", "version",
                   "file_info_ids_by_module");
// An empty schema as for the no-op messages. AllDevices says everything by being the chosen
// alternative of run_at.
VARNOK_WIRE_SCHEMA(store_v1::LambdaRunAt::AllDevices, "AllDevices", "");
VARNOK_WIRE_SCHEMA(store_v1::LambdaRunAt::Device, "Device", "", "device_id");
VARNOK_WIRE_SCHEMA(store_v1::LambdaRunAt::Devices, "Devices", "", "device_ids");
VARNOK_WIRE_SCHEMA(store_v1::LambdaRunAt::TaggedDevices, "TaggedDevices", "", "tag_ids");
// The empty names hold places 1 to 5, so all_devices falls on 6 and tagged_devices on 9. Fields 1
// to 5 are skipped when met.
VARNOK_WIRE_SCHEMA(store_v1::LambdaRunAt, "LambdaRunAt", "", "", "", "", "", "", "all_devices",
                   "device", "devices", "tagged_devices");
// The empty names at 7 and at 16 to 19 keep the later names on their numbers: owner_team_id is 8
// and run_at is 20. Dropping one would shift every name after it. A new field needs a name here, a
// case in merge_field, and matching terms in body_size and write_body.
VARNOK_WIRE_SCHEMA(store_v1::Lambda, "Lambda", "", "id", "name", "trigger_type_id", "script",
                   "script_content_type", "description", "", "owner_team_id", "owner_account_id",
                   "created_at", "created_by_account_id", "deleted_at", "deleted_by_account_id",
                   "updated_at", "updated_by_account_id", "", "", "", "", "run_at", "service_id",
                   "file_info_ids", "luarocks_modules");
VARNOK_WIRE_SCHEMA(store_v1::FindLambdaResponse, "FindLambdaResponse", "", "lambda");
#undef VARNOK_WIRE_SCHEMA

}  // namespace varnok::wire

namespace varnok::wire::store_v1 {
namespace {

using wire::DecodeStatus;
using wire::Key;
using wire::Reader;
using wire::WireType;
using wire::Writer;

using RunAt = LambdaRunAt;

// Makes `Member` the active alternative, keeping its value when it already is (so a sub-message
// met again merges into it), replacing any other alternative with a default one.
template <class Member, class Variant>
Member& select(Variant& choice) {
  if (Member* member = std::get_if<Member>(&choice)) return *member;
  // The old alternative and its value are destroyed here, so the last oneof member on the wire
  // wins: a Lambda with field 8 followed by field 9 ends up owned by the account alone.
  return choice.template emplace<Member>();
}

// =============================================================================================
// Decoding
// =============================================================================================

// One named field of each message that has named fields; declared up front so that
// merge_fields can reach all of them.
DecodeStatus merge_field(Reader& reader, Key key, Timestamp& message);
DecodeStatus merge_field(Reader& reader, Key key, FileInfo& message);
DecodeStatus merge_field(Reader& reader, Key key, FileInfoFilter& message);
DecodeStatus merge_field(Reader& reader, Key key, FindFileInfosRequest& message);
DecodeStatus merge_field(Reader& reader, Key key, FindFileInfosResponse& message);
DecodeStatus merge_field(Reader& reader, Key key, StreamUploadedFileRequest& message);
DecodeStatus merge_field(Reader& reader, Key key, StreamUploadedFileResponse& message);
DecodeStatus merge_field(Reader& reader, Key key, FindLambdaRequest& message);
DecodeStatus merge_field(Reader& reader, Key key, LuaRocksModule& message);
DecodeStatus merge_field(Reader& reader, Key key, RunAt::Device& message);
DecodeStatus merge_field(Reader& reader, Key key, RunAt::Devices& message);
DecodeStatus merge_field(Reader& reader, Key key, RunAt::TaggedDevices& message);
DecodeStatus merge_field(Reader& reader, Key key, LambdaRunAt& message);
DecodeStatus merge_field(Reader& reader, Key key, Lambda& message);
DecodeStatus merge_field(Reader& reader, Key key, FindLambdaResponse& message);

// The merge_field overloads above as one callable, for the schema loop.
constexpr auto kMergeField = [](Reader& reader, Key key, auto& message) {
  // The overload is picked by the type of `message`. It has to be declared above this point:
  // lookup from a template sees earlier declarations, and argument-dependent lookup does not
  // search the unnamed namespace.
  return merge_field(reader, key, message);
};

// Closes the recursion for nested messages: the schema loop calls merge_field, which calls
// merge_message, which comes back here for the inner type. On failure each level adds its own
// field on the way out, for example Timestamp.seconds, then Lambda.created_at, then
// FindLambdaResponse.lambda.
template <class T>
DecodeStatus merge_fields(Reader& reader, T& message) {
  return wire::merge_schema_fields(reader, message, kMergeField);
}

// Merges a length-delimited sub-message into `message`.
template <class T>
DecodeStatus merge_message(Reader& reader, WireType type, T& message) {
  // read_message narrows the reader to the sub-message, so the inner loop stops at its end and not
  // at the end of the input. It also counts the nesting depth and rejects fields that run past the
  // declared length.
  return reader.read_message(type,
                             [&message](Reader& inner) { return merge_fields(inner, message); });
}

// Handles one occurrence of a repeated string field; the schema loop calls it again for the next
// one, so wire order becomes vector order.
DecodeStatus append_string(Reader& reader, WireType type, std::vector<std::string>& values) {
  // Reading into a local first means that a failed read adds no element. An empty string is still
  // a value and is appended.
  std::string value;
  if (DecodeStatus status = reader.read_string(type, value); !status.ok()) return status;
  values.push_back(std::move(value));
  return {};
}

DecodeStatus merge_field(Reader& reader, Key key, Timestamp& message) {
  if (key.field == 1) return reader.read_int64(key.wire_type, message.seconds);
  // read_int32 keeps the low 32 bits, which undoes the sign extension used in encoding: -1 arrives
  // as a ten-byte varint with all 64 bits set and becomes -1 again.
  return reader.read_int32(key.wire_type, message.nanos);
}

DecodeStatus merge_field(Reader& reader, Key key, FileInfo& message) {
  switch (key.field) {
    case 1:
      return reader.read_string(key.wire_type, message.id);
    case 2:
      // A varint wider than 32 bits is not an error; its high bits are dropped.
      return reader.read_uint32(key.wire_type, message.size);
    case 3:
      return reader.read_string(key.wire_type, message.filename);
    default:
      // A second created_at record merges into the first: one with only seconds followed by one
      // with only nanos gives a timestamp holding both.
      return merge_message(reader, key.wire_type, present(message.created_at));
  }
}

DecodeStatus merge_field(Reader& reader, Key key, FileInfoFilter& message) {
  switch (key.field) {
    case 1:
      // present() keeps "filter on an empty name" apart from "no filter on the name". The same
      // holds for hash, and for length, where a received 0 is a set value.
      return reader.read_string(key.wire_type, present(message.filename));
    case 2:
      return reader.read_bytes(key.wire_type, present(message.hash));
    case 3:
      return append_string(reader, key.wire_type, message.ids);
    default:
      return reader.read_uint32(key.wire_type, present(message.length));
  }
}

DecodeStatus merge_field(Reader& reader, Key key, FindFileInfosRequest& message) {
  // An empty filter record still makes the filter present, with none of its conditions set.
  return merge_message(reader, key.wire_type, present(message.filter));
}

DecodeStatus merge_field(Reader& reader, Key key, FindFileInfosResponse& message) {
  // Each record becomes a new element, unlike a singular sub-message, which merges into the
  // existing one. An element left half filled by a failure never reaches the caller, since the
  // whole message is then dropped.
  return merge_message(reader, key.wire_type, message.file_infos.emplace_back());
}

DecodeStatus merge_field(Reader& reader, Key key, StreamUploadedFileRequest& message) {
  // The two fields are independent here: a message may carry both, and reading one does not clear
  // the other.
  if (key.field == 1) return merge_message(reader, key.wire_type, present(message.file_info));
  // The bytes replace what was there, so a chunk repeated within one message is not joined to the
  // earlier one.
  return reader.read_bytes(key.wire_type, message.chunk);
}

DecodeStatus merge_field(Reader& reader, Key key, StreamUploadedFileResponse& message) {
  return merge_message(reader, key.wire_type, present(message.file_info));
}

DecodeStatus merge_field(Reader& reader, Key key, FindLambdaRequest& message) {
  return reader.read_string(key.wire_type, message.id);
}

// A map entry: key 1 and value 2, either missing reading as "". Failures inside an entry are
// reported against the map field itself.
DecodeStatus merge_map_entry(Reader& reader, WireType type,
                             std::map<std::string, std::string>& map) {
  std::string entry_key;
  std::string entry_value;
  // Entries have no schema of their own, so this loop does the work of merge_schema_fields by
  // hand. It adds no field name to a failure; the caller's loop then names
  // file_info_ids_by_module.
  DecodeStatus status = reader.read_message(type, [&](Reader& inner) -> DecodeStatus {
    while (inner.more()) {
      Key key;
      if (DecodeStatus status = inner.read_key(key); !status.ok()) return status;
      DecodeStatus field_status;
      // Key and value may come in either order, since both are held in locals until the entry
      // ends.
      if (key.field == 1) {
        field_status = inner.read_string(key.wire_type, entry_key);
      } else if (key.field == 2) {
        field_status = inner.read_string(key.wire_type, entry_value);
      } else {
        // Unknown fields inside an entry are passed over, as in other messages.
        field_status = inner.skip_field(key);
      }
      if (!field_status.ok()) return field_status;
    }
    return {};
  });
  // The map is touched only after the whole entry has been read and its length checked.
  if (!status.ok()) return status;
  // A repeated key takes the last value: entries a=1 and a=2 leave a=2, where a plain insert would
  // keep a=1.
  map.insert_or_assign(std::move(entry_key), std::move(entry_value));
  return {};
}

DecodeStatus merge_field(Reader& reader, Key key, LuaRocksModule& message) {
  switch (key.field) {
    case 1:
      return reader.read_string(key.wire_type, message.module);
    case 2:
      return reader.read_string(key.wire_type, message.version);
    default:
      // The map field occurs once per entry, so each call adds or replaces one pair.
      return merge_map_entry(reader, key.wire_type, message.file_info_ids_by_module);
  }
}

DecodeStatus merge_field(Reader& reader, Key key, RunAt::Device& message) {
  return reader.read_string(key.wire_type, message.device_id);
}

DecodeStatus merge_field(Reader& reader, Key key, RunAt::Devices& message) {
  return append_string(reader, key.wire_type, message.device_ids);
}

DecodeStatus merge_field(Reader& reader, Key key, RunAt::TaggedDevices& message) {
  return append_string(reader, key.wire_type, message.tag_ids);
}

DecodeStatus merge_field(Reader& reader, Key key, LambdaRunAt& message) {
  // select() runs before the sub-message is read, so an empty record is enough to choose its
  // alternative. Two records of field 8 holding "a" and "b" give one Devices with both ids; a
  // field 7 record between them discards "a", leaving only "b".
  switch (key.field) {
    case 6:
      return merge_message(reader, key.wire_type, select<RunAt::AllDevices>(message.run_at));
    case 7:
      return merge_message(reader, key.wire_type, select<RunAt::Device>(message.run_at));
    case 8:
      return merge_message(reader, key.wire_type, select<RunAt::Devices>(message.run_at));
    // Only 9 arrives here, because 1 to 5 have empty names in the schema and are skipped.
    default:
      return merge_message(reader, key.wire_type, select<RunAt::TaggedDevices>(message.run_at));
  }
}

DecodeStatus merge_field(Reader& reader, Key key, Lambda& message) {
  const WireType type = key.wire_type;
  switch (key.field) {
    case 1:
      return reader.read_string(type, message.id);
    case 2:
      return reader.read_string(type, message.name);
    case 3:
      return reader.read_string(type, message.trigger_type_id);
    case 4:
      return reader.read_string(type, message.script);
    case 5:
      return reader.read_string(type, message.script_content_type);
    case 6:
      return reader.read_string(type, present(message.description));
    case 8:
      // Choosing the owner depends on the field being there, not on its text: an empty team id
      // still selects OwnerTeamId.
      return reader.read_string(type, select<OwnerTeamId>(message.owner).value);
    case 9:
      return reader.read_string(type, select<OwnerAccountId>(message.owner).value);
    case 10:
      return merge_message(reader, type, present(message.created_at));
    case 11:
      return reader.read_string(type, message.created_by_account_id);
    case 12:
      return merge_message(reader, type, present(message.deleted_at));
    case 13:
      return reader.read_string(type, present(message.deleted_by_account_id));
    case 14:
      return merge_message(reader, type, present(message.updated_at));
    case 15:
      return reader.read_string(type, present(message.updated_by_account_id));
    case 20:
      // Two layers of presence meet here: run_at itself may be absent, or present with no
      // alternative chosen inside it.
      return merge_message(reader, type, present(message.run_at));
    case 21:
      return reader.read_string(type, present(message.service_id));
    case 22:
      return append_string(reader, type, message.file_info_ids);
    // Only 23 arrives here; 7, 16 to 19 and numbers above 23 are skipped by the schema loop. Each
    // record adds one module.
    default:
      return merge_message(reader, type, message.luarocks_modules.emplace_back());
  }
}

DecodeStatus merge_field(Reader& reader, Key key, FindLambdaResponse& message) {
  return merge_message(reader, key.wire_type, present(message.lambda));
}

// The outermost message has no key or length, so its fields run to the end of the input. Empty
// input is valid and gives a default message; a failure gives an INTERNAL status instead of a
// partial result.
template <class T>
absl::StatusOr<T> decode_top(std::string_view bytes) {
  return wire::decode_with_schema<T>(bytes, kMergeField);
}

// =============================================================================================
// Encoding: body_size gives a message's encoded length without its key and length prefix;
// write_body writes exactly that many bytes.
// =============================================================================================

size_t body_size(const Timestamp& message);
// These declarations come before the size and write templates for the same lookup reason as the
// merge_field ones: a message type declared later would not be found from inside them.
size_t body_size(const FileInfo& message);
size_t body_size(const FileInfoFilter& message);
size_t body_size(const FindFileInfosRequest& message);
size_t body_size(const FindFileInfosResponse& message);
size_t body_size(const StreamUploadedFileRequest& message);
size_t body_size(const StreamUploadedFileResponse& message);
size_t body_size(const FindLambdaRequest& message);
size_t body_size(const LuaRocksModule& message);
size_t body_size(const RunAt::AllDevices& message);
size_t body_size(const RunAt::Device& message);
size_t body_size(const RunAt::Devices& message);
size_t body_size(const RunAt::TaggedDevices& message);
size_t body_size(const LambdaRunAt& message);
size_t body_size(const Lambda& message);
size_t body_size(const FindLambdaResponse& message);

// Each write_body must visit the same fields under the same conditions as its body_size. Writer
// does not check for room, and encode_sized compares the two only in an assert, so a mismatch
// would write past the string or leave stray zero bytes at its end.
void write_body(Writer& writer, const Timestamp& message);
void write_body(Writer& writer, const FileInfo& message);
void write_body(Writer& writer, const FileInfoFilter& message);
void write_body(Writer& writer, const FindFileInfosRequest& message);
void write_body(Writer& writer, const FindFileInfosResponse& message);
void write_body(Writer& writer, const StreamUploadedFileRequest& message);
void write_body(Writer& writer, const StreamUploadedFileResponse& message);
void write_body(Writer& writer, const FindLambdaRequest& message);
void write_body(Writer& writer, const LuaRocksModule& message);
void write_body(Writer& writer, const RunAt::AllDevices& message);
void write_body(Writer& writer, const RunAt::Device& message);
void write_body(Writer& writer, const RunAt::Devices& message);
void write_body(Writer& writer, const RunAt::TaggedDevices& message);
void write_body(Writer& writer, const LambdaRunAt& message);
void write_body(Writer& writer, const Lambda& message);
void write_body(Writer& writer, const FindLambdaResponse& message);

// --- Field sizes (the scalar and string ones are in field_encoder.h) ---

size_t repeated_size(uint32_t field, const std::vector<std::string>& values) {
  size_t size = 0;
  // Each element is a full record with its own key, so empty strings count too: {"ab", ""} in
  // field 3 takes 4 + 2 = 6 bytes.
  for (const std::string& value : values) {
    size += wire::length_delimited_field_size(field, value.size());
  }
  return size;
}

template <class T>
size_t message_size(uint32_t field, const T& message) {
  // Adds the key and the length prefix to the body. A Timestamp with seconds 300 and nanos 0 has a
  // 3-byte body, so as field 4 it takes 1 + 1 + 3 = 5 bytes.
  return wire::length_delimited_field_size(field, body_size(message));
}

// Chosen over the template above for optionals because it is more specialized. A present message
// with default content still costs its key and a zero length, which is how the receiver tells it
// from an absent one.
template <class T>
size_t message_size(uint32_t field, const std::optional<T>& message) {
  return message.has_value() ? message_size(field, *message) : 0;
}

// Serves vectors of messages; a vector of strings goes to the non-template overload above, which
// wins when both fit.
template <class T>
size_t repeated_size(uint32_t field, const std::vector<T>& messages) {
  size_t size = 0;
  for (const T& message : messages) size += message_size(field, message);
  return size;
}

// --- Field writers (the scalar and string ones are in field_encoder.h) ---

void write_repeated(Writer& writer, uint32_t field, const std::vector<std::string>& values) {
  for (const std::string& value : values) writer.write_bytes_field(field, value);
}

template <class T>
void write_message(Writer& writer, uint32_t field, const T& message) {
  // The length must precede the body, so the size is worked out again here; sizes are not kept
  // between passes. A Timestamp inside a Lambda inside a FindLambdaResponse is measured three
  // times in one encode. Deeper nesting would add a pass per level.
  writer.write_message_header(field, body_size(message));
  write_body(writer, message);
}

template <class T>
void write_message(Writer& writer, uint32_t field, const std::optional<T>& message) {
  // Writes nothing at all when absent, matching the 0 from message_size.
  if (message.has_value()) write_message(writer, field, *message);
}

template <class T>
void write_repeated(Writer& writer, uint32_t field, const std::vector<T>& messages) {
  // Elements go out in vector order, and the decoder appends them in the same order.
  for (const T& message : messages) write_message(writer, field, message);
}

// --- Messages ---

size_t body_size(const Timestamp& message) {
  // Zero parts are left out, so the epoch itself has an empty body. Negative values are
  // sign-extended to 64 bits and take ten bytes plus the key.
  return plain_size(1, static_cast<uint64_t>(message.seconds)) +
         plain_size(2, wire::int32_to_varint(message.nanos));
}

void write_body(Writer& writer, const Timestamp& message) {
  // The conversions must be the same as in body_size, or the varint lengths could differ.
  write_plain(writer, 1, static_cast<uint64_t>(message.seconds));
  write_plain(writer, 2, wire::int32_to_varint(message.nanos));
}

size_t body_size(const FileInfo& message) {
  // With id "f1", size 300, filename "a" and no created_at, this is 4 + 3 + 3 = 10 bytes. An empty
  // string or a zero size adds nothing, and the decoder's defaults restore it.
  return plain_size(1, message.id) + plain_size(2, message.size) + plain_size(3, message.filename) +
         message_size(4, message.created_at);
}

void write_body(Writer& writer, const FileInfo& message) {
  write_plain(writer, 1, message.id);
  write_plain(writer, 2, message.size);
  write_plain(writer, 3, message.filename);
  write_message(writer, 4, message.created_at);
}

size_t body_size(const FileInfoFilter& message) {
  // length is tested for presence and not for zero: plain_size would drop a wanted length of 0,
  // and the filter would then lose that condition. A present 0 takes 2 bytes.
  return optional_size(1, message.filename) + optional_size(2, message.hash) +
         repeated_size(3, message.ids) +
         (message.length.has_value() ? wire::varint_field_size(4, *message.length) : 0);
}

void write_body(Writer& writer, const FileInfoFilter& message) {
  write_optional(writer, 1, message.filename);
  write_optional(writer, 2, message.hash);
  write_repeated(writer, 3, message.ids);
  if (message.length.has_value()) writer.write_varint_field(4, *message.length);
}

// A present but empty filter encodes to 2 bytes and an absent one to none, so the two stay
// distinct on the wire.
size_t body_size(const FindFileInfosRequest& message) { return message_size(1, message.filter); }

void write_body(Writer& writer, const FindFileInfosRequest& message) {
  write_message(writer, 1, message.filter);
}

size_t body_size(const FindFileInfosResponse& message) {
  return repeated_size(1, message.file_infos);
}

void write_body(Writer& writer, const FindFileInfosResponse& message) {
  write_repeated(writer, 1, message.file_infos);
}

size_t body_size(const StreamUploadedFileRequest& message) {
  // An empty chunk is not written, so a request with no file_info and an empty chunk encodes to
  // zero bytes.
  return message_size(1, message.file_info) + plain_size(2, message.chunk);
}

void write_body(Writer& writer, const StreamUploadedFileRequest& message) {
  write_message(writer, 1, message.file_info);
  write_plain(writer, 2, message.chunk);
}

size_t body_size(const StreamUploadedFileResponse& message) {
  return message_size(1, message.file_info);
}

void write_body(Writer& writer, const StreamUploadedFileResponse& message) {
  write_message(writer, 1, message.file_info);
}

size_t body_size(const FindLambdaRequest& message) { return plain_size(1, message.id); }

void write_body(Writer& writer, const FindLambdaRequest& message) {
  write_plain(writer, 1, message.id);
}

// Map entries are written like a message with plain key 1 and value 2.
size_t map_entry_size(const std::string& key, const std::string& value) {
  // An empty key or value is left out, and merge_map_entry reads the missing part back as "".
  return plain_size(1, key) + plain_size(2, value);
}

size_t body_size(const LuaRocksModule& message) {
  size_t size = plain_size(1, message.module) + plain_size(2, message.version);
  // Each entry is its own record of field 3. The pair "a" and "b" has a 6-byte body and takes 8
  // bytes with key and length.
  for (const auto& [key, value] : message.file_info_ids_by_module) {
    size += wire::length_delimited_field_size(3, map_entry_size(key, value));
  }
  return size;
}

void write_body(Writer& writer, const LuaRocksModule& message) {
  write_plain(writer, 1, message.module);
  write_plain(writer, 2, message.version);
  // std::map iterates in key order, so equal maps give the same bytes whatever order they were
  // filled in.
  for (const auto& [key, value] : message.file_info_ids_by_module) {
    // The announced length comes from the same helper as the size pass, and the two writes below
    // must fill it exactly.
    writer.write_message_header(3, map_entry_size(key, value));
    write_plain(writer, 1, key);
    write_plain(writer, 2, value);
  }
}

// The body is empty, but the enclosing LambdaRunAt still writes the key and a zero length, and
// that record alone carries the choice.
size_t body_size(const RunAt::AllDevices&) { return 0; }

void write_body(Writer&, const RunAt::AllDevices&) {}

size_t body_size(const RunAt::Device& message) { return plain_size(1, message.device_id); }

void write_body(Writer& writer, const RunAt::Device& message) {
  write_plain(writer, 1, message.device_id);
}

size_t body_size(const RunAt::Devices& message) { return repeated_size(1, message.device_ids); }

void write_body(Writer& writer, const RunAt::Devices& message) {
  write_repeated(writer, 1, message.device_ids);
}

size_t body_size(const RunAt::TaggedDevices& message) { return repeated_size(1, message.tag_ids); }

void write_body(Writer& writer, const RunAt::TaggedDevices& message) {
  write_repeated(writer, 1, message.tag_ids);
}

// Oneof members are numbered 6..9 in the order of the variant's alternatives 1..4.
constexpr uint32_t kFirstRunAtField = 6;

size_t body_size(const LambdaRunAt& message) {
  return std::visit(
      [&message](const auto& member) -> size_t {
        // No alternative chosen means no record, so the message body is empty.
        if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::monostate>) {
          return 0;
        } else {
          // The field number follows from the variant index: index 1 gives 6 - 1 + 1 = 6 and index
          // 4 gives 9. Reordering the alternatives would change the encoded numbers, while the
          // decoder's cases 6 to 9 choose by type and would stay as they are.
          return message_size(kFirstRunAtField - 1 + static_cast<uint32_t>(message.run_at.index()),
                              member);
        }
      },
      message.run_at);
}

void write_body(Writer& writer, const LambdaRunAt& message) {
  std::visit(
      [&](const auto& member) {
        // The check is made at compile time because std::monostate has no body_size or write_body
        // to call.
        if constexpr (!std::is_same_v<std::decay_t<decltype(member)>, std::monostate>) {
          write_message(
              writer, kFirstRunAtField - 1 + static_cast<uint32_t>(message.run_at.index()), member);
        }
      },
      message.run_at);
}

// Oneof members are written whenever set, even when empty.
size_t owner_size(const Lambda& message) {
  // This uses the full record size and not plain_size, which would drop an empty id and with it
  // the kind of owner. An empty team id takes 2 bytes.
  if (const auto* team = std::get_if<OwnerTeamId>(&message.owner)) {
    return wire::length_delimited_field_size(8, team->value.size());
  }
  if (const auto* account = std::get_if<OwnerAccountId>(&message.owner)) {
    return wire::length_delimited_field_size(9, account->value.size());
  }
  // Neither kind is set, and write_owner likewise writes nothing.
  return 0;
}

void write_owner(Writer& writer, const Lambda& message) {
  // The variant holds one owner at most, so 8 and 9 never both appear.
  if (const auto* team = std::get_if<OwnerTeamId>(&message.owner)) {
    writer.write_bytes_field(8, team->value);
  } else if (const auto* account = std::get_if<OwnerAccountId>(&message.owner)) {
    writer.write_bytes_field(9, account->value);
  }
}

size_t body_size(const Lambda& message) {
  // Field numbers from 16 up need a two-byte key, which the size helpers take into account: a
  // run_at that is present without a choice costs 3 bytes, where an empty created_at costs 2.
  return plain_size(1, message.id) + plain_size(2, message.name) +
         plain_size(3, message.trigger_type_id) + plain_size(4, message.script) +
         plain_size(5, message.script_content_type) + optional_size(6, message.description) +
         owner_size(message) + message_size(10, message.created_at) +
         plain_size(11, message.created_by_account_id) + message_size(12, message.deleted_at) +
         optional_size(13, message.deleted_by_account_id) + message_size(14, message.updated_at) +
         optional_size(15, message.updated_by_account_id) + message_size(20, message.run_at) +
         optional_size(21, message.service_id) + repeated_size(22, message.file_info_ids) +
         repeated_size(23, message.luarocks_modules);
}

void write_body(Writer& writer, const Lambda& message) {
  write_plain(writer, 1, message.id);
  write_plain(writer, 2, message.name);
  write_plain(writer, 3, message.trigger_type_id);
  write_plain(writer, 4, message.script);
  write_plain(writer, 5, message.script_content_type);
  write_optional(writer, 6, message.description);
  // Stands for fields 8 and 9, so it belongs between 6 and 10 to keep the numbers ascending.
  write_owner(writer, message);
  write_message(writer, 10, message.created_at);
  write_plain(writer, 11, message.created_by_account_id);
  write_message(writer, 12, message.deleted_at);
  write_optional(writer, 13, message.deleted_by_account_id);
  write_message(writer, 14, message.updated_at);
  write_optional(writer, 15, message.updated_by_account_id);
  write_message(writer, 20, message.run_at);
  write_optional(writer, 21, message.service_id);
  write_repeated(writer, 22, message.file_info_ids);
  write_repeated(writer, 23, message.luarocks_modules);
}

size_t body_size(const FindLambdaResponse& message) { return message_size(1, message.lambda); }

void write_body(Writer& writer, const FindLambdaResponse& message) {
  write_message(writer, 1, message.lambda);
}

template <class T>
std::string encode_top(const T& message) {
  // The size pass runs first and fixes the length of the string; the write pass then fills it in
  // place without growing it.
  return wire::encode_sized(body_size(message),
                            [&message](Writer& writer) { write_body(writer, message); });
}

}  // namespace

std::string encode(const Timestamp& message) { return encode_top(message); }
// The no-op messages have no body_size or write_body, so they bypass encode_top. An empty string
// is their complete encoding.
std::string encode(const NoopRequest&) { return {}; }
std::string encode(const NoopResponse&) { return {}; }
std::string encode(const FileInfo& message) { return encode_top(message); }
std::string encode(const FileInfoFilter& message) { return encode_top(message); }
std::string encode(const FindFileInfosRequest& message) { return encode_top(message); }
std::string encode(const FindFileInfosResponse& message) { return encode_top(message); }
std::string encode(const StreamUploadedFileRequest& message) { return encode_top(message); }
std::string encode(const StreamUploadedFileResponse& message) { return encode_top(message); }
std::string encode(const FindLambdaRequest& message) { return encode_top(message); }
std::string encode(const LuaRocksModule& message) { return encode_top(message); }
std::string encode(const LambdaRunAt& message) { return encode_top(message); }
std::string encode(const Lambda& message) { return encode_top(message); }
std::string encode(const FindLambdaResponse& message) { return encode_top(message); }

// The decoders need separate names because they take the same argument, and overloads cannot
// differ in return type alone.
absl::StatusOr<Timestamp> decode_timestamp(std::string_view bytes) {
  return decode_top<Timestamp>(bytes);
}
// Fields in the input are skipped, but they must be well formed; a cut-off or invalid one still
// fails.
absl::StatusOr<NoopRequest> decode_noop_request(std::string_view bytes) {
  return decode_top<NoopRequest>(bytes);
}
absl::StatusOr<NoopResponse> decode_noop_response(std::string_view bytes) {
  return decode_top<NoopResponse>(bytes);
}
absl::StatusOr<FileInfo> decode_file_info(std::string_view bytes) {
  return decode_top<FileInfo>(bytes);
}
absl::StatusOr<FileInfoFilter> decode_file_info_filter(std::string_view bytes) {
  return decode_top<FileInfoFilter>(bytes);
}
absl::StatusOr<FindFileInfosRequest> decode_find_file_infos_request(std::string_view bytes) {
  return decode_top<FindFileInfosRequest>(bytes);
}
absl::StatusOr<FindFileInfosResponse> decode_find_file_infos_response(std::string_view bytes) {
  return decode_top<FindFileInfosResponse>(bytes);
}
absl::StatusOr<StreamUploadedFileRequest> decode_stream_uploaded_file_request(
    std::string_view bytes) {
  return decode_top<StreamUploadedFileRequest>(bytes);
}
absl::StatusOr<StreamUploadedFileResponse> decode_stream_uploaded_file_response(
    std::string_view bytes) {
  return decode_top<StreamUploadedFileResponse>(bytes);
}
absl::StatusOr<FindLambdaRequest> decode_find_lambda_request(std::string_view bytes) {
  return decode_top<FindLambdaRequest>(bytes);
}
absl::StatusOr<LuaRocksModule> decode_lua_rocks_module(std::string_view bytes) {
  return decode_top<LuaRocksModule>(bytes);
}
// Input without any of the fields 6 to 9 succeeds and leaves no alternative chosen, so callers
// must handle that case.
absl::StatusOr<LambdaRunAt> decode_lambda_run_at(std::string_view bytes) {
  return decode_top<LambdaRunAt>(bytes);
}
// No field is required: a Lambda without an id or script decodes successfully with those strings
// empty. A caller that depends on them has to check.
absl::StatusOr<Lambda> decode_lambda(std::string_view bytes) { return decode_top<Lambda>(bytes); }
// Success does not mean that a lambda was returned: with empty input the optional `lambda` stays
// absent.
absl::StatusOr<FindLambdaResponse> decode_find_lambda_response(std::string_view bytes) {
  return decode_top<FindLambdaResponse>(bytes);
}

}  // namespace varnok::wire::store_v1
