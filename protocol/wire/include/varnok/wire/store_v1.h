// Messages of varnok.store.v1 that the service exchanges with the Store, and their binary codec.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "absl/status/statusor.h"

namespace varnok::wire::store_v1 {

// google.protobuf.Timestamp
struct Timestamp {
  // With both members zero this is a real instant, so holders wrap a Timestamp in std::optional to
  // tell "not set" from zero.
  int64_t seconds = 0;  // 1
  int32_t nanos = 0;    // 2

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Has no fields, so any two instances compare equal. It is a different type from
// lambda_v1::NoopRequest, and the two don't convert to each other.
struct NoopRequest {
  friend bool operator==(const NoopRequest&, const NoopRequest&) = default;
};

// Kept separate from NoopRequest although both are empty, because encode() and decode<T>() pick
// the message by its type alone.
struct NoopResponse {
  friend bool operator==(const NoopResponse&, const NoopResponse&) = default;
};

struct FileInfo {
  std::string id;                       // 1
  uint32_t size = 0;                    // 2
  std::string filename;                 // 3
  // nullopt means no creation time was given; a present Timestamp{} is a different value and
  // compares unequal.
  std::optional<Timestamp> created_at;  // 4, optional

  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

// The optional members separate "not given" from "given as empty or zero": `length` set to 0 is
// not the same filter as `length` unset. `ids` has no such state, so an empty vector is its only
// form of "none".
struct FileInfoFilter {
  std::optional<std::string> filename;  // 1, optional string
  // Raw bytes held in a std::string, so they may include zero bytes; use size() rather than
  // treating the value as a C string.
  std::optional<std::string> hash;      // 2, optional bytes
  std::vector<std::string> ids;         // 3, repeated
  std::optional<uint32_t> length;       // 4, optional

  friend bool operator==(const FileInfoFilter&, const FileInfoFilter&) = default;
};

struct FindFileInfosRequest {
  // A missing filter and a present one with nothing set are distinct values and compare unequal.
  std::optional<FileInfoFilter> filter;  // 1

  friend bool operator==(const FindFileInfosRequest&, const FindFileInfosRequest&) = default;
};

struct FindFileInfosResponse {
  // Order counts in comparisons: the same files in another order make an unequal response.
  std::vector<FileInfo> file_infos;  // 1, repeated

  friend bool operator==(const FindFileInfosResponse&, const FindFileInfosResponse&) = default;
};

// The two fields are independent rather than a oneof, so one message can carry both file_info and
// a chunk. An empty `chunk` can't be told from one that was not sent, since it is a plain field.
struct StreamUploadedFileRequest {
  std::optional<FileInfo> file_info;  // 1, optional
  std::string chunk;                  // 2, bytes

  friend bool operator==(const StreamUploadedFileRequest&,
                         const StreamUploadedFileRequest&) = default;
};

struct StreamUploadedFileResponse {
  // Sub-messages have presence in protobuf even without the `optional` label, hence std::optional
  // here.
  std::optional<FileInfo> file_info;  // 1

  friend bool operator==(const StreamUploadedFileResponse&,
                         const StreamUploadedFileResponse&) = default;
};

struct FindLambdaRequest {
  std::string id;  // 1

  friend bool operator==(const FindLambdaRequest&, const FindLambdaRequest&) = default;
};

struct LuaRocksModule {
  std::string module;                                          // 1
  std::string version;                                         // 2
  // std::map keeps its keys sorted and unique, so iteration order and equality don't depend on the
  // order of insertion.
  std::map<std::string, std::string> file_info_ids_by_module;  // 3, map

  friend bool operator==(const LuaRocksModule&, const LuaRocksModule&) = default;
};

struct LambdaRunAt {
  // Carries no data: being the active alternative of run_at is its whole meaning.
  struct AllDevices {
    friend bool operator==(const AllDevices&, const AllDevices&) = default;
  };
  struct Device {
    std::string device_id;  // 1
    friend bool operator==(const Device&, const Device&) = default;
  };
  // A list with one id is not equal to a Device with that id, and an empty list still counts as a
  // set run_at, unlike monostate.
  struct Devices {
    std::vector<std::string> device_ids;  // 1, repeated
    friend bool operator==(const Devices&, const Devices&) = default;
  };
  // Same shape as Devices but holding tag ids; the separate type lets std::visit and std::get_if
  // tell the two apart.
  struct TaggedDevices {
    std::vector<std::string> tag_ids;  // 1, repeated
    friend bool operator==(const TaggedDevices&, const TaggedDevices&) = default;
  };

  // oneof run_at: all_devices = 6, device = 7, devices = 8, tagged_devices = 9.
  std::variant<std::monostate, AllDevices, Device, Devices, TaggedDevices> run_at;

  friend bool operator==(const LambdaRunAt&, const LambdaRunAt&) = default;
};

// Members of the oneof `owner` of Lambda.
struct OwnerTeamId {
  // The number is the field's number inside Lambda, as this wrapper is not a protobuf message and
  // has no encode() overload of its own. Wrapping the string gives each owner kind its own type,
  // so that std::get_if<OwnerTeamId> can select it; two bare strings in the variant could not be
  // selected by type.
  std::string value;  // 8
  friend bool operator==(const OwnerTeamId&, const OwnerTeamId&) = default;
};
struct OwnerAccountId {
  std::string value;  // 9
  friend bool operator==(const OwnerAccountId&, const OwnerAccountId&) = default;
};

// Members follow ascending field numbers, with 7 and 16 to 19 not used by this struct. The number
// comments describe the wire contract, so a member can be renamed freely, but changing its number
// breaks exchange with peers that use the old one.
struct Lambda {
  using OwnerTeamId = wire::store_v1::OwnerTeamId;
  using OwnerAccountId = wire::store_v1::OwnerAccountId;

  std::string id;                                                   // 1
  std::string name;                                                 // 2
  std::string trigger_type_id;                                      // 3
  std::string script;                                               // 4
  std::string script_content_type;                                  // 5
  std::optional<std::string> description;                           // 6, optional
  // Starts as monostate, meaning no owner. Assigning one alternative discards the other, so a team
  // and an account can never both be set.
  std::variant<std::monostate, OwnerTeamId, OwnerAccountId> owner;  // oneof: 8, 9
  std::optional<Timestamp> created_at;                              // 10
  std::string created_by_account_id;                                // 11
  std::optional<Timestamp> deleted_at;                              // 12, optional
  std::optional<std::string> deleted_by_account_id;                 // 13, optional
  std::optional<Timestamp> updated_at;                              // 14, optional
  std::optional<std::string> updated_by_account_id;                 // 15, optional
  // Absence has two levels: nullopt means no run_at message at all, while a present LambdaRunAt
  // holding monostate is a message with no member chosen. Check both before reading an
  // alternative.
  std::optional<LambdaRunAt> run_at;                                // 20
  std::optional<std::string> service_id;                            // 21, optional
  std::vector<std::string> file_info_ids;                           // 22, repeated
  std::vector<LuaRocksModule> luarocks_modules;                     // 23, repeated

  friend bool operator==(const Lambda&, const Lambda&) = default;
};

struct FindLambdaResponse {
  // nullopt is distinct from a present Lambda whose fields are all at their defaults, so test
  // has_value() before using it.
  std::optional<Lambda> lambda;  // 1

  friend bool operator==(const FindLambdaResponse&, const FindLambdaResponse&) = default;
};

// --- Encoding: fields in ascending number, plain fields left out at their default --------------

std::string encode(const Timestamp& message);
// Overload resolution needs a named type here: encode(NoopRequest{}) is fine, but encode({}) would
// be ambiguous between the messages.
std::string encode(const NoopRequest& message);
std::string encode(const NoopResponse& message);
std::string encode(const FileInfo& message);
std::string encode(const FileInfoFilter& message);
std::string encode(const FindFileInfosRequest& message);
std::string encode(const FindFileInfosResponse& message);
std::string encode(const StreamUploadedFileRequest& message);
std::string encode(const StreamUploadedFileResponse& message);
std::string encode(const FindLambdaRequest& message);
std::string encode(const LuaRocksModule& message);
std::string encode(const LambdaRunAt& message);
std::string encode(const Lambda& message);
std::string encode(const FindLambdaResponse& message);

// --- Decoding: failures are INTERNAL "failed to decode Protobuf message: ..." ------------------

absl::StatusOr<Timestamp> decode_timestamp(std::string_view bytes);
// Returns the empty message rather than a bare absl::Status, as lambda_v1 does, so that
// decode<T>() has the same result shape for every T.
absl::StatusOr<NoopRequest> decode_noop_request(std::string_view bytes);
absl::StatusOr<NoopResponse> decode_noop_response(std::string_view bytes);
// The result owns its strings, so `bytes` need not outlive the call.
absl::StatusOr<FileInfo> decode_file_info(std::string_view bytes);
absl::StatusOr<FileInfoFilter> decode_file_info_filter(std::string_view bytes);
absl::StatusOr<FindFileInfosRequest> decode_find_file_infos_request(std::string_view bytes);
absl::StatusOr<FindFileInfosResponse> decode_find_file_infos_response(std::string_view bytes);
absl::StatusOr<StreamUploadedFileRequest> decode_stream_uploaded_file_request(
    std::string_view bytes);
absl::StatusOr<StreamUploadedFileResponse> decode_stream_uploaded_file_response(
    std::string_view bytes);
absl::StatusOr<FindLambdaRequest> decode_find_lambda_request(std::string_view bytes);
absl::StatusOr<LuaRocksModule> decode_lua_rocks_module(std::string_view bytes);
absl::StatusOr<LambdaRunAt> decode_lambda_run_at(std::string_view bytes);
absl::StatusOr<Lambda> decode_lambda(std::string_view bytes);
absl::StatusOr<FindLambdaResponse> decode_find_lambda_response(std::string_view bytes);

// decode<T>(bytes) for generic callers, e.g. a client templated on its response type.
template <class T>
absl::StatusOr<T> decode(std::string_view bytes) {
  // T can't be deduced from the argument and must be spelled out, as in decode<FileInfo>(bytes).
  // Branches not taken are discarded at compile time, which is why they may return different
  // StatusOr types. The match is exact, so a const-qualified T matches none of them.
  if constexpr (std::is_same_v<T, Timestamp>) {
    return decode_timestamp(bytes);
  } else if constexpr (std::is_same_v<T, NoopRequest>) {
    return decode_noop_request(bytes);
  } else if constexpr (std::is_same_v<T, NoopResponse>) {
    return decode_noop_response(bytes);
  } else if constexpr (std::is_same_v<T, FileInfo>) {
    return decode_file_info(bytes);
  } else if constexpr (std::is_same_v<T, FileInfoFilter>) {
    return decode_file_info_filter(bytes);
  } else if constexpr (std::is_same_v<T, FindFileInfosRequest>) {
    return decode_find_file_infos_request(bytes);
  } else if constexpr (std::is_same_v<T, FindFileInfosResponse>) {
    return decode_find_file_infos_response(bytes);
  } else if constexpr (std::is_same_v<T, StreamUploadedFileRequest>) {
    return decode_stream_uploaded_file_request(bytes);
  } else if constexpr (std::is_same_v<T, StreamUploadedFileResponse>) {
    return decode_stream_uploaded_file_response(bytes);
  } else if constexpr (std::is_same_v<T, FindLambdaRequest>) {
    return decode_find_lambda_request(bytes);
  } else if constexpr (std::is_same_v<T, LuaRocksModule>) {
    return decode_lua_rocks_module(bytes);
  } else if constexpr (std::is_same_v<T, LambdaRunAt>) {
    return decode_lambda_run_at(bytes);
  } else if constexpr (std::is_same_v<T, Lambda>) {
    return decode_lambda(bytes);
  } else {
    // The last branch catches every type not listed above, turning a wrong T into a readable
    // compile error. The condition depends on T, so it is checked only when this branch is
    // instantiated; a new message needs its own branch before this one.
    static_assert(std::is_same_v<T, FindLambdaResponse>, "not a varnok.store.v1 message");
    return decode_find_lambda_response(bytes);
  }
}

}  // namespace varnok::wire::store_v1
