// Failure texts of the wire decoder.
#include "varnok/wire/decode_status.h"

namespace varnok::wire {

// Creates, extends and renders decoding failures. A failure starts with only a description, gains
// one entry for each in_field call as it is returned outward, and is joined into a single text by
// to_status; success stays a null pointer throughout.
DecodeStatus DecodeStatus::failure(std::string description) {
  DecodeStatus status;
  status.failure_ = std::make_unique<Failure>();
  status.failure_->description = std::move(description);
  return status;
}

DecodeStatus DecodeStatus::in_field(std::string_view message, std::string_view field) && {
  if (failure_ != nullptr) {
    std::string& fields = failure_->fields;
    // Two calls, ("B", "y") then ("A", "x"), leave "B.y: A.x: ".
    fields.append(message).append(".").append(field).append(": ");
  }
  // The unique_ptr member makes the class move-only, so *this must be moved out.
  return std::move(*this);
}

std::string_view DecodeStatus::description() const noexcept {
  return failure_ == nullptr ? std::string_view() : std::string_view(failure_->description);
}

std::string_view DecodeStatus::fields() const noexcept {
  return failure_ == nullptr ? std::string_view() : std::string_view(failure_->fields);
}

absl::Status DecodeStatus::to_status() const {
  if (failure_ == nullptr) return absl::OkStatus();
  std::string text;
  text.reserve(kDecodeErrorPrefix.size() + failure_->fields.size() + failure_->description.size());
  text.append(kDecodeErrorPrefix).append(failure_->fields).append(failure_->description);
  return absl::InternalError(text);
}

}  // namespace varnok::wire
