// The status text form: code names and the escaped message.
#include "lambda_server/v1/context/status_text.h"

#include "varnok/text/quote.h"

namespace varnok::lambda_server::v1 {

std::string_view status_code_name(absl::StatusCode code) {
  switch (code) {
    case absl::StatusCode::kOk:
      return "Ok";
    case absl::StatusCode::kCancelled:
      return "Cancelled";
    case absl::StatusCode::kUnknown:
      return "Unknown";
    case absl::StatusCode::kInvalidArgument:
      return "InvalidArgument";
    case absl::StatusCode::kDeadlineExceeded:
      return "DeadlineExceeded";
    case absl::StatusCode::kNotFound:
      return "NotFound";
    case absl::StatusCode::kAlreadyExists:
      return "AlreadyExists";
    case absl::StatusCode::kPermissionDenied:
      return "PermissionDenied";
    case absl::StatusCode::kResourceExhausted:
      return "ResourceExhausted";
    case absl::StatusCode::kFailedPrecondition:
      return "FailedPrecondition";
    case absl::StatusCode::kAborted:
      return "Aborted";
    case absl::StatusCode::kOutOfRange:
      return "OutOfRange";
    case absl::StatusCode::kUnimplemented:
      return "Unimplemented";
    case absl::StatusCode::kInternal:
      return "Internal";
    case absl::StatusCode::kUnavailable:
      return "Unavailable";
    case absl::StatusCode::kDataLoss:
      return "DataLoss";
    case absl::StatusCode::kUnauthenticated:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

std::string status_text(const absl::Status& status) {
  std::string out = "status: ";
  out.append(status_code_name(status.code()));
  out.append(", message: ");
  // A debug-printed status spells out NUL and the C1 controls too.
  text::append_debug_quoted(out, std::string_view(status.message().data(), status.message().size()),
                            {.nul_as_backslash_zero = true, .c1_controls = true});
  out.append(", details: \"\", metadata: {}");
  return out;
}

}  // namespace varnok::lambda_server::v1
