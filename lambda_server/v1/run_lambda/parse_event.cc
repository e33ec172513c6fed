// parse_event: the first step of every call, before the Store is asked.
#include "lambda_server/v1/run_lambda/parse_event.h"

#include "absl/strings/escaping.h"
#include "lambda_server/v1/run_lambda/run_lambda_log.h"

namespace varnok::lambda_server::v1 {

std::string base64_without_padding(std::string_view bytes) {
  std::string text;
  absl::Base64Escape(absl::string_view(bytes.data(), bytes.size()), &text);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

absl::StatusOr<lua::JsonDocument> parse_event(const wire::lambda_v1::RunLambdaRequest& request) {
  log_run_lambda(log::Level::kTrace, "parse_event()");
  lua::JsonDocument event;
  if (request.event_json.has_value()) {
    absl::StatusOr<lua::JsonDocument> parsed = lua::parse_json(*request.event_json);
    if (!parsed.ok()) {
      log_run_lambda_failure(log::Level::kWarn, "Failed parsing event", parsed.status().message());
      return absl::InvalidArgumentError(parsed.status().message());
    }
    event = *std::move(parsed);
  }
  if (request.event_data.has_value()) {
    absl::Status mixed =
        event.set_string_member("data", base64_without_padding(*request.event_data));
    if (!mixed.ok()) {
      std::string message =
          "event data needs an event that is a JSON object or null to carry it as \"data\"";
      log_run_lambda_failure(log::Level::kWarn, "Failed mixing in event data", message);
      return absl::InvalidArgumentError(message);
    }
    log::emit(log::Level::kDebug, kRunLambdaTarget, "Supplemental event data has been mixed in",
              {{"len", std::to_string(request.event_data->size())}});
  }
  return event;
}

}  // namespace varnok::lambda_server::v1
