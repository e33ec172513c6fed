// JSON values to template values, with the conversion rules of lambda values.
#include "values_json.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <string>

#include "absl/status/status.h"

namespace varnok::render_template {
namespace {

using gotemplate::Map;
using gotemplate::Value;

std::string path_text(const std::string& path) { return path.empty() ? "the top level" : path; }

// Converts depth first and gives up at the first member that fails, so no partial map is returned.
// `path` holds the dotted keys leading to `json` and serves only the messages.
absl::StatusOr<Value> convert(const rapidjson::Value& json, const std::string& path, int depth) {
  // The top level has depth 0, so a value at depth 1000 is accepted and one at 1001 refused.
  // Checking on entry bounds the recursion.
  if (depth > kMaxValuesDepth) {
    return absl::InvalidArgumentError("values are nested more than " +
                                      std::to_string(kMaxValuesDepth) + " levels deep at " +
                                      path_text(path));
  }
  switch (json.GetType()) {
    case rapidjson::kObjectType: {
      Map map;
      for (const auto& member : json.GetObject()) {
        std::string key(member.name.GetString(), member.name.GetStringLength());
        // For {"a":{"b":null}} the paths are "a", then "a.b", and the error says "null is not
        // supported in values (at a.b)".
        auto value = convert(member.value, path.empty() ? key : path + "." + key, depth + 1);
        if (!value.ok()) return value.status();
        // RapidJSON keeps duplicate members, so the last one wins: {"x":1,"x":2} gives x = 2.
        map.insert_or_assign(std::move(key), *std::move(value));
      }
      return Value::map(std::move(map));
    }
    case rapidjson::kArrayType:
      return absl::InvalidArgumentError("arrays are not supported in values (at " +
                                        path_text(path) +
                                        "): a Lua table converts to a map; use an object "
                                        "with keys \"1\", \"2\", ...");
    case rapidjson::kNullType:
      return absl::InvalidArgumentError("null is not supported in values (at " + path_text(path) +
                                        ")");
    case rapidjson::kTrueType:
      return Value::boolean(true);
    case rapidjson::kFalseType:
      return Value::boolean(false);
    case rapidjson::kStringType:
      return Value::string(std::string(json.GetString(), json.GetStringLength()));
    case rapidjson::kNumberType:
      // Integers pass through a double too, so those beyond 2^53 may be rounded: 9007199254740993
      // becomes 9007199254740992.
      return Value::number(json.GetDouble());
  }
  return absl::InvalidArgumentError("unsupported JSON value at " + path_text(path));
}

}  // namespace

absl::StatusOr<gotemplate::Value> values_from_json(std::string_view json) {
  rapidjson::Document document;
  // Iterative parsing keeps deeply nested input off the stack; strings must be UTF-8, as
  // script strings must.
  document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag |
                 rapidjson::kParseValidateEncodingFlag>(json.data(), json.size());
  if (document.HasParseError()) {
    return absl::InvalidArgumentError("invalid JSON at byte " +
                                      std::to_string(document.GetErrorOffset()) + ": " +
                                      rapidjson::GetParseError_En(document.GetParseError()));
  }
  // Checked before converting, so a top-level array or null gets this message and not the one from
  // convert().
  if (!document.IsObject()) {
    return absl::InvalidArgumentError("the values must be a JSON object");
  }
  return convert(document, "", 0);
}

}  // namespace varnok::render_template
