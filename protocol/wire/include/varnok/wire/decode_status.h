// Outcome of one decoding step: success, or a failure that collects the fields it happened in
// on its way out to the outermost message.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"

namespace varnok::wire {

// Prefix of every decoding error text.
inline constexpr std::string_view kDecodeErrorPrefix = "failed to decode Protobuf message: ";

class [[nodiscard]] DecodeStatus {
 public:
  // Success. Costs one null pointer, so the happy path stays allocation-free.
  DecodeStatus() noexcept = default;

  static DecodeStatus failure(std::string description);

  bool ok() const noexcept { return failure_ == nullptr; }

  // Records that the failure happened while reading `message`.`field`. Called innermost first,
  // so the text lists fields from the innermost outward.
  DecodeStatus in_field(std::string_view message, std::string_view field) &&;

  // Empty on success.
  std::string_view description() const noexcept;
  // "Message.field: " for each enclosing field, innermost first; empty on success.
  std::string_view fields() const noexcept;

  // OK on success, else INTERNAL with kDecodeErrorPrefix, the fields and the description.
  absl::Status to_status() const;

 private:
  struct Failure {
    std::string fields;
    std::string description;
  };
  std::unique_ptr<Failure> failure_;
};

}  // namespace varnok::wire
