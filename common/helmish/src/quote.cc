// The `quote` template function.
#include <charconv>
#include <cmath>

#include "absl/status/status.h"
#include "varnok/gotemplate/value.h"
#include "varnok/helmish/helmish.h"

namespace varnok::helmish {
namespace {

using gotemplate::NumberKind;
using gotemplate::Value;

// A number as the engine prints it for quoting: integral values without a fraction, other
// doubles in the shortest plain decimal form (never with an exponent).
std::string number_text(const Value& v) {
  switch (v.number_kind()) {
    case NumberKind::kUnsigned:
      return std::to_string(v.as_unsigned());
    case NumberKind::kSigned:
      return std::to_string(v.as_signed());
    case NumberKind::kDouble:
      break;
  }
  const double d = v.as_double();
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[512];
  const auto result = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  return std::string(buf, result.ptr);
}

}  // namespace

absl::StatusOr<Value> quote(std::span<const Value> args) {
  if (args.empty()) return absl::InvalidArgumentError("quote requires at least 1 argument(s)");
  const Value& v = args[0];
  switch (v.kind()) {
    case gotemplate::Kind::kBool:
      return Value::string(v.as_bool() ? "\"true\"" : "\"false\"");
    case gotemplate::Kind::kNumber:
      return Value::string("\"" + number_text(v) + "\"");
    case gotemplate::Kind::kString: {
      const std::string& s = v.as_string();
      if (s.size() > 1 && s.front() == '"' && s.back() == '"') return v;
      return Value::string("\"" + s + "\"");
    }
    default:
      return absl::InvalidArgumentError("A literal arg is required requires exactly 1 argument(s)");
  }
}

}  // namespace varnok::helmish
