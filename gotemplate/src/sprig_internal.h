// Shared pieces of the Sprig function implementations.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "varnok/gotemplate/budget.h"
#include "varnok/gotemplate/value.h"

namespace varnok::gotemplate::sprig {

using Args = std::span<const Value>;

// Bodies get arguments already checked against their signature: kString arguments are
// strings and kInt arguments signed integers.
inline const std::string& str(Args args, size_t i) { return args[i].as_string(); }
inline int64_t integer(Args args, size_t i) { return args[i].as_signed(); }

// A function that gave up because its budget failed; the executor reports the budget's
// failure, not this.
absl::Status gave_up();
// The built text as a value holding its charge, or gave_up() when the budget failed.
absl::StatusOr<Value> built(TextBuilder& out);

// Text functions. Those that take a Budget walk or build text of any length: they count their
// steps and charge what they build (budget.h); the others return at most a copy of an
// argument, which the engine charges once they return.
absl::StatusOr<Value> abbrev(Args args);
absl::StatusOr<Value> abbrevboth(Args args);
absl::StatusOr<Value> upper(Budget& budget, Args args);
absl::StatusOr<Value> lower(Budget& budget, Args args);
absl::StatusOr<Value> initials(Budget& budget, Args args);
absl::StatusOr<Value> untitle(Budget& budget, Args args);
absl::StatusOr<Value> replace(Budget& budget, Args args);
absl::StatusOr<Value> plural(Args args);
absl::StatusOr<Value> trunc(Args args);
absl::StatusOr<Value> join(Budget& budget, Args args);
absl::StatusOr<Value> split(Budget& budget, Args args);
absl::StatusOr<Value> substring(Args args);
absl::StatusOr<Value> trim(Budget& budget, Args args);
absl::StatusOr<Value> trim_all(Budget& budget, Args args);
absl::StatusOr<Value> trim_suffix(Args args);
absl::StatusOr<Value> trim_prefix(Args args);
absl::StatusOr<Value> contains(Budget& budget, Args args);
absl::StatusOr<Value> has_suffix(Args args);
absl::StatusOr<Value> has_prefix(Args args);
absl::StatusOr<Value> nospace(Budget& budget, Args args);
absl::StatusOr<Value> repeat(Budget& budget, Args args);
absl::StatusOr<Value> indent(Budget& budget, Args args);
absl::StatusOr<Value> nindent(Budget& budget, Args args);

// Encodings.
absl::StatusOr<Value> base64encode(Budget& budget, Args args);
absl::StatusOr<Value> base64decode(Budget& budget, Args args);
absl::StatusOr<Value> base32encode(Budget& budget, Args args);
absl::StatusOr<Value> base32decode(Budget& budget, Args args);

// Fails when a function would build a string larger than the engine's output limit.
absl::Status check_result_size(std::string_view function, uint64_t bytes);

}  // namespace varnok::gotemplate::sprig
