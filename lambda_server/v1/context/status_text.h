// How a gRPC status reads when it reaches a script as the message of a Lua error.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace varnok::lambda_server::v1 {

// The code's name in upper camel case ("InvalidArgument", "NotFound", ...); "Unknown" for a
// number outside gRPC's codes, as gRPC itself reads one.
std::string_view status_code_name(absl::StatusCode code);

// `status: <CodeName>, message: "<message>", details: "", metadata: {}`, where the message
// has double quotes, backslashes and control characters escaped (a line break becomes \n).
// Statuses made or passed on in this process carry neither details nor metadata, so those
// parts are always empty.
std::string status_text(const absl::Status& status);

}  // namespace varnok::lambda_server::v1
