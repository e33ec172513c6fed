// The status text form: code names and the escaped message.
#include "lambda_server/v1/status_text.h"

#include <cstdio>

namespace varnok::lambda_server::v1 {
namespace {

void append_escaped_codepoint(std::string& out, unsigned codepoint) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", codepoint);
  out.append(buffer);
}

// Escapes as a debug-printed string literal would: the quote, the backslash, the common
// control characters by their letters and the remaining C0 and C1 controls by code point.
// Other bytes, UTF-8 sequences included, are kept.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\0':
        out.append("\\0");
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      append_escaped_codepoint(out, byte);
    } else if (byte == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F, the C1 controls, are two bytes in UTF-8.
      append_escaped_codepoint(out, static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  out.push_back('"');
}

}  // namespace

// Builds the text form of a status by appending to one string: a fixed label, the code's name from
// a switch, the quoted message and a constant tail. The names are string literals, so the views
// handed out stay valid for the whole program.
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
    // An absl::StatusCode can carry a number that matches no enumerator, such as 42 cast from an
    // integer; it lands here and reads the same as kUnknown.
    default:
      return "Unknown";
  }
}

std::string status_text(const absl::Status& status) {
  std::string text = "status: ";
  text.append(status_code_name(status.code()));
  text.append(", message: ");
  append_quoted(text, std::string_view(status.message().data(), status.message().size()));
  text.append(", details: \"\", metadata: {}");
  return text;
}

}  // namespace varnok::lambda_server::v1
