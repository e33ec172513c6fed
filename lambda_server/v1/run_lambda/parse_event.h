// The event a handler receives, built from a request's event_json and event_data.
#pragma once

#include "absl/status/statusor.h"
#include "varnok/lua/json.h"
#include "varnok/wire/lambda_v1.h"

namespace varnok::lambda_server::v1 {

// The parsed `event_json` (an empty object when absent) with `event_data`, when
// present, as the unpadded Base64 string member "data". INVALID_ARGUMENT for
// JSON that does not parse, and for event data sent with an event that is not
// an object or null (there is no member to put it in).
absl::StatusOr<lua::JsonDocument> parse_event(const wire::lambda_v1::RunLambdaRequest& request);

// Standard Base64 without the "=" padding.
std::string base64_without_padding(std::string_view bytes);

}  // namespace varnok::lambda_server::v1
