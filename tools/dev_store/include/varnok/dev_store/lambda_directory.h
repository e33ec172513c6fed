// Lambdas of the development Store: the lambda with identifier ID is the file ID.lua in one
// directory, read on every look-up so that edits take effect at once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace varnok::dev_store {

// INVALID_ARGUMENT for an identifier that is empty or could name a file outside the
// directory (a '/', "..", a NUL byte).
absl::Status validate_lambda_id(std::string_view id);

class LambdaDirectory {
 public:
  explicit LambdaDirectory(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The Lua source of lambda `id`: INVALID_ARGUMENT for a refused identifier, NOT_FOUND when
  // there is no such file, FAILED_PRECONDITION when it is not UTF-8 text (the record's script
  // is a protobuf string).
  absl::StatusOr<std::string> read_script(std::string_view id) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace varnok::dev_store
