// Parsing the call limits from their environment texts.
#include "lambda_server/call_limits.h"

#include <cstdint>
#include <limits>
#include <string>

#include "varnok/settings/environment.h"

namespace varnok::lambda_server {
namespace {

// Turns the two environment texts into a CallLimits and works out when a call must end. Both
// parsers take the digits with leading_number, decide for themselves which remainders count as a
// unit, and scale with multiply, so overflow is refused rather than wrapped. read_call_limits
// stops at the first bad variable, memory before timeout, so with two bad values just the memory
// one is reported.
constexpr const char* kMemoryLimitVariable = "LAMBDA_MEMORY_LIMIT";
constexpr const char* kTimeoutVariable = "LAMBDA_TIMEOUT";

absl::Status invalid(std::string_view variable, std::string_view text, std::string_view expected) {
  return absl::InvalidArgumentError(std::string(variable) + " \"" + std::string(text) +
                                    "\" is not valid: expected " + std::string(expected));
}

// The leading decimal digits of `text` as a number, and what follows them;
// nullopt when there are none or they do not fit in 64 bits.
struct Number {
  // `rest` points into the parsed text, so that text must outlive the Number.
  uint64_t value;
  std::string_view rest;
};

std::optional<Number> leading_number(std::string_view text) {
  size_t digits = 0;
  uint64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(text[digits] - '0');
    // Tests value * 10 + digit against the maximum without computing it, since the sum itself
    // could wrap. For 18446744073709551615 the last step has digit 5 and a bound of
    // 1844674407370955161, which the value just meets; a last digit of 6 lowers the bound by one
    // and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return Number{value, text.substr(digits)};
}

std::optional<uint64_t> multiply(uint64_t value, uint64_t factor, uint64_t maximum) {
  // Dividing first keeps the product from wrapping. `factor` must not be zero. With a 64-bit
  // maximum and G, 17179869183 passes and 17179869184 is refused.
  if (value > maximum / factor) return std::nullopt;
  return value * factor;
}

}  // namespace

absl::StatusOr<size_t> parse_memory_limit(std::string_view text) {
  auto refused = [&] {
    return invalid(kMemoryLimitVariable, text,
                   "a number of bytes with an optional suffix K, M or G (1024-based)");
  };
  std::optional<Number> number = leading_number(text);
  if (!number) return refused();
  uint64_t factor = 1;
  if (number->rest == "K" || number->rest == "k") {
    factor = uint64_t{1} << 10;
  } else if (number->rest == "M" || number->rest == "m") {
    factor = uint64_t{1} << 20;
  } else if (number->rest == "G" || number->rest == "g") {
    factor = uint64_t{1} << 30;
  } else if (!number->rest.empty()) {
    // The whole remainder must match, so "12KB" and "12 K" are refused, while a bare "12" keeps
    // the factor 1.
    return refused();
  }
  std::optional<uint64_t> bytes =
      multiply(number->value, factor, std::numeric_limits<size_t>::max());
  if (!bytes) return refused();
  return static_cast<size_t>(*bytes);
}

absl::StatusOr<std::chrono::milliseconds> parse_duration(std::string_view text,
                                                         std::string_view variable) {
  auto refused = [&] {
    return invalid(variable, text, "a whole number with the unit ms, s or m, such as 30s or 500ms");
  };
  std::optional<Number> number = leading_number(text);
  if (!number) return refused();
  // Each branch that goes on replaces this zero, which multiply could not divide by. Unlike the
  // memory limit, a number without a unit is refused, even "0".
  uint64_t factor = 0;
  if (number->rest == "ms") {
    factor = 1;
  } else if (number->rest == "s") {
    factor = 1000;
  } else if (number->rest == "m") {
    factor = 60 * 1000;
  } else {
    return refused();
  }
  // Far beyond any sensible duration, and safe to add to the clock.
  constexpr uint64_t kLongest = uint64_t{1} << 40;
  // With "s" the largest number accepted is 1099511627 (2^40 / 1000, rounded down). The bound also
  // makes the cast to int64_t below lossless.
  std::optional<uint64_t> milliseconds = multiply(number->value, factor, kLongest);
  if (!milliseconds) return refused();
  return std::chrono::milliseconds(static_cast<int64_t>(*milliseconds));
}

absl::StatusOr<std::optional<std::chrono::milliseconds>> parse_timeout(std::string_view text) {
  absl::StatusOr<std::chrono::milliseconds> duration = parse_duration(text, kTimeoutVariable);
  if (!duration.ok()) return duration.status();
  // An OK result holding nullopt, not an error: "0ms", "0s" and "0m" all end here.
  if (duration->count() == 0) return std::nullopt;
  return *duration;
}

absl::StatusOr<CallLimits> read_call_limits() {
  CallLimits limits;
  if (std::optional<std::string> text =
          settings::env_value(kMemoryLimitVariable, settings::EnvText::kAnyBytes)) {
    absl::StatusOr<size_t> bytes = parse_memory_limit(*text);
    if (!bytes.ok()) return bytes.status();
    limits.memory_limit = *bytes;
  }
  if (std::optional<std::string> text =
          settings::env_value(kTimeoutVariable, settings::EnvText::kAnyBytes)) {
    absl::StatusOr<std::optional<std::chrono::milliseconds>> timeout = parse_timeout(*text);
    if (!timeout.ok()) return timeout.status();
    limits.timeout = *timeout;
  }
  return limits;
}

std::chrono::system_clock::time_point call_deadline(
    std::chrono::system_clock::time_point caller_deadline,
    std::optional<std::chrono::milliseconds> timeout, std::chrono::system_clock::time_point now) {
  if (!timeout) return caller_deadline;
  return std::min(caller_deadline, now + *timeout);
}

}  // namespace varnok::lambda_server
