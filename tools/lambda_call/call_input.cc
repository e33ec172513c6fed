// Parsing of the deadline and reading of event text and data for varnok-lambda-call.
#include "call_input.h"

#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace varnok::lambda_call {

// Turns command-line text into a deadline and into event bytes. The duration parser picks the unit
// by suffix and converts the number before it to whole milliseconds, while the event reader passes
// "-" and "@FILE" to the file reader and returns other text unchanged.
absl::StatusOr<std::chrono::milliseconds> parse_timeout(const std::string& text) {
  struct Unit {
    std::string_view suffix;
    double milliseconds;
  };
  // "ms" before "s" and "m", which it ends with and starts with.
  for (const Unit& unit : {Unit{"ms", 1}, Unit{"s", 1000}, Unit{"m", 60000}}) {
    if (!text.ends_with(unit.suffix)) continue;
    double amount = 0;
    absl::string_view number(text.data(), text.size() - unit.suffix.size());
    // SimpleAtod alone would also take signs, exponents and surrounding spaces, so only digits and
    // points are let through: "1e3s" and "0s" are both refused.
    if (!absl::SimpleAtod(number, &amount) || !std::isfinite(amount) || amount <= 0 ||
        number.find_first_not_of("0123456789.") != absl::string_view::npos) {
      break;
    }
    // Rounding up keeps a tiny positive amount from becoming zero: "0.2ms" gives 1, "1.5s" gives
    // 1500.
    double total = std::ceil(amount * unit.milliseconds);
    // Keeps the cast below within the range of int64_t.
    if (total > 1e12) break;
    return std::chrono::milliseconds(static_cast<int64_t>(total));
  }
  return absl::InvalidArgumentError(
      absl::StrCat("--timeout: not a duration such as 5s, 500ms or 2m: \"", text, "\""));
}

absl::StatusOr<std::string> read_input_file(const std::string& path) {
  if (path == "-") {
    std::string text(std::istreambuf_iterator<char>(std::cin), {});
    if (std::cin.bad()) return absl::NotFoundError("Cannot read standard input");
    return text;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return absl::NotFoundError(absl::StrCat("Cannot read ", path));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

absl::StatusOr<std::string> read_event_argument(const std::string& argument) {
  if (argument == "-") return read_input_file("-");
  // "@-" also reaches standard input, because the rest is "-". A lone "@" gives an empty path,
  // which fails to open.
  if (argument.starts_with("@")) return read_input_file(argument.substr(1));
  return argument;
}

}  // namespace varnok::lambda_call
