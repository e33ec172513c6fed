// parse_returned_event and extract_event_data: the last step of every call.
#include "lambda_server/v1/run_lambda/parse_returned_event.h"

#include <optional>

#include "lambda_server/v1/run_lambda/run_lambda_log.h"
#include "varnok/lua/json.h"
#include "varnok/lua/memory.h"
#include "varnok/lua/protected_call.h"
#include "varnok/text/quote.h"

namespace varnok::lambda_server::v1 {
namespace {

// Each runs protected with the table as its one argument.
int lookup_data(lua_State* L) {
  lua_getfield(L, 1, "data");
  return 1;
}

int read_raw_data(lua_State* L) {
  lua_pushliteral(L, "data");
  lua_rawget(L, 1);
  return 1;
}

int remove_raw_data(lua_State* L) {
  lua_pushliteral(L, "data");
  lua_pushnil(L);
  lua_rawset(L, 1);
  return 0;
}

// Calls `step` on the table at `index`, leaving `results` values on success.
absl::Status call_on_table(lua_State* L, lua_CFunction step, int index, int results) {
  lua_pushcfunction(L, step);
  lua_pushvalue(L, index);
  return lua::pcall_with_traceback(L, 1, results).status();
}

absl::StatusOr<std::optional<std::string>> extract_event_data(lua_State* L, int index) {
  log_run_lambda(log::Level::kTrace, "extract_event_data()");
  if (lua_type(L, index) != LUA_TTABLE) return std::nullopt;

  absl::Status looked_up = call_on_table(L, lookup_data, index, 1);
  if (!looked_up.ok()) {
    log_run_lambda_failure(log::Level::kError, "Failed looking for data field in returned event",
                           looked_up.message());
    return absl::InternalError(looked_up.message());
  }
  bool present = !lua_isnil(L, -1);
  lua_pop(L, 1);
  if (!present) return std::nullopt;

  absl::Status read = call_on_table(L, read_raw_data, index, 1);
  if (!read.ok()) {
    log_run_lambda_failure(log::Level::kError, "Failed extracting event data", read.message());
    return std::nullopt;
  }
  int raw_type = lua_type(L, -1);
  std::optional<std::string> data;
  if (raw_type == LUA_TSTRING) {
    size_t size = 0;
    const char* bytes = lua_tolstring(L, -1, &size);
    data.emplace(bytes, size);
  }
  lua_pop(L, 1);

  absl::Status removed = call_on_table(L, remove_raw_data, index, 0);
  if (!removed.ok()) {
    log_run_lambda_failure(log::Level::kError, "Failed stripping data field from returned event",
                           removed.message());
    return absl::InternalError(removed.message());
  }
  if (!data.has_value()) {
    // Binary data travels only as a string; anything else has no byte form.
    std::string message =
        std::string("the data field of the returned event must be a string, found ") +
        lua_typename(L, raw_type);
    log_run_lambda_failure(log::Level::kError, "Failed extracting event data", message);
    return absl::InternalError(message);
  }
  return data;
}

constexpr size_t kAlwaysAdmittedAnswerBytes = size_t{64} << 10;

absl::Status not_enough_memory() { return absl::InternalError(std::string(lua::kNotEnoughMemory)); }

// The event text as the debug record shows it: quoted and escaped, or None.
std::string debug_text(const std::optional<std::string>& event) {
  if (!event.has_value()) return "None";
  std::string out;
  text::append_debug_quoted(out, *event);
  return out;
}

}  // namespace

absl::StatusOr<wire::lambda_v1::RunLambdaResponse> parse_returned_event(lua_State* L, int index) {
  if (index < 0) index = lua_gettop(L) + index + 1;
  absl::StatusOr<std::optional<std::string>> data = extract_event_data(L, index);
  if (!data.ok()) return data.status();

  absl::StatusOr<std::optional<std::string>> json =
      lua::lua_to_json(L, index, lua::TopLevel::kEvent);
  if (absl::IsResourceExhausted(json.status())) return not_enough_memory();
  if (!json.ok()) return json.status();
  // The answer and its encoded message outlive the state by a moment: they must fit in what
  // the state may hold, beside its heap, so that the call never holds more than its cap. A
  // small answer always fits: a handler that caught the memory error has 64 KiB past the cap
  // to answer with, and its heap may still be full of what it gave up.
  const size_t answer_bytes = 2 * ((*json ? (*json)->size() : 0) + (*data ? (*data)->size() : 0));
  lua::HostMemory memory(L);
  if (answer_bytes > kAlwaysAdmittedAnswerBytes) {
    if (!memory.charge(answer_bytes)) return not_enough_memory();
    memory.release(answer_bytes);
  }

  if (log::enabled(log::Level::kDebug, kRunLambdaTarget)) {
    size_t data_length = data->has_value() ? (*data)->size() : 0;
    log_run_lambda(log::Level::kDebug, "Lambda response is event: " + debug_text(*json) +
                                           ", len(event_data): " + std::to_string(data_length));
  }

  wire::lambda_v1::RunLambdaResponse response;
  response.event_json = *std::move(json);
  response.event_data = *std::move(data);
  return response;
}

}  // namespace varnok::lambda_server::v1
