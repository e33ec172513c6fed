// The handler's returned value turned into the RunLambda response.
#pragma once

#include <lua.hpp>

#include "absl/status/statusor.h"
#include "varnok/wire/lambda_v1.h"

namespace varnok::lambda_server::v1 {

// Takes the member "data" out of a returned table (its bytes become
// `event_data`), then encodes what remains as `event_json`. INTERNAL when the
// member cannot be looked up, removed, or is not a string; INVALID_ARGUMENT
// when the value cannot be encoded (or is a table that encodes to an array).
absl::StatusOr<wire::lambda_v1::RunLambdaResponse> parse_returned_event(lua_State* L, int index);

}  // namespace varnok::lambda_server::v1
