// Shared pieces of the Sprig function implementations.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "varnok/gotemplate/value.h"

namespace varnok::gotemplate::sprig {

using Args = std::span<const Value>;

// Bodies get arguments already checked against their signature: kString arguments are
// strings and kInt arguments signed integers.
inline const std::string& str(Args args, size_t i) { return args[i].as_string(); }
inline int64_t integer(Args args, size_t i) { return args[i].as_signed(); }

// Text functions.
absl::StatusOr<Value> abbrev(Args args);
absl::StatusOr<Value> abbrevboth(Args args);
absl::StatusOr<Value> upper(Args args);
absl::StatusOr<Value> lower(Args args);
absl::StatusOr<Value> initials(Args args);
absl::StatusOr<Value> untitle(Args args);
absl::StatusOr<Value> replace(Args args);
absl::StatusOr<Value> plural(Args args);
absl::StatusOr<Value> trunc(Args args);
absl::StatusOr<Value> join(Args args);
absl::StatusOr<Value> split(Args args);
absl::StatusOr<Value> substring(Args args);
absl::StatusOr<Value> trim(Args args);
absl::StatusOr<Value> trim_all(Args args);
absl::StatusOr<Value> trim_suffix(Args args);
absl::StatusOr<Value> trim_prefix(Args args);
absl::StatusOr<Value> contains(Args args);
absl::StatusOr<Value> has_suffix(Args args);
absl::StatusOr<Value> has_prefix(Args args);
absl::StatusOr<Value> nospace(Args args);
absl::StatusOr<Value> repeat(Args args);
absl::StatusOr<Value> indent(Args args);
absl::StatusOr<Value> nindent(Args args);

// Encodings.
absl::StatusOr<Value> base64encode(Args args);
absl::StatusOr<Value> base64decode(Args args);
absl::StatusOr<Value> base32encode(Args args);
absl::StatusOr<Value> base32decode(Args args);

// Fails when a function would build a string larger than the engine's output limit.
absl::Status check_result_size(std::string_view function, uint64_t bytes);

}  // namespace varnok::gotemplate::sprig
