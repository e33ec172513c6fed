// Shortest round-trip decimal texts, laid out without or with an exponent.
#include "varnok/lua/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace varnok::lua {
namespace {

// The upper bound is exclusive because 2^63 overflows int64_t, while -2^63 fits. NaN and the
// infinities fail the range test, so a true result makes the cast in append_int64 valid.
bool is_int64(double value) {
  return value >= -0x1p63 && value < 0x1p63 && std::trunc(value) == value;
}

void append_int64(std::string& out, double value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(value));
  out.append(buffer, result.ptr);
}

// The shortest digits d1 d2 ... dn of a finite, positive value, and the
// position of the decimal point relative to d1: value = 0.d1d2...dn * 10^point.
struct Decimal {
  char digits[24];
  int count = 0;
  int point = 0;
};

// 1234.5 is first written as 1.2345e+03, which gives the digits 12345, exponent 3 and point 4, as
// in 0.12345 * 10^4.
Decimal shortest_decimal(double magnitude) {
  char text[40];
  const auto result =
      std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific);
  Decimal decimal;
  const char* p = text;
  for (; p < result.ptr && *p != 'e'; ++p) {
    if (*p != '.') decimal.digits[decimal.count++] = *p;
  }
  int exponent = 0;
  // p stands on the 'e'. from_chars rejects a leading plus, so that is stepped over, while a minus
  // is left for it to read.
  std::from_chars(p + 1 + (p[1] == '+'), result.ptr, exponent);
  decimal.point = exponent + 1;
  return decimal;
}

void append_plain(std::string& out, const Decimal& d) {
  const std::string_view digits(d.digits, d.count);
  // With the digits 125, point -2 gives 0.00125, point 2 gives 12.5 and point 5 pads with zeros to
  // 12500.
  if (d.point <= 0) {
    out.append("0.").append(-d.point, '0').append(digits);
  } else if (d.point < d.count) {
    out.append(digits.substr(0, d.point)).append(".").append(digits.substr(d.point));
  } else {
    out.append(digits).append(d.point - d.count, '0');
  }
}

void append_exponent_form(std::string& out, const Decimal& d) {
  out.push_back(d.digits[0]);
  if (d.count > 1) out.append(".").append(d.digits + 1, d.count - 1);
  out.push_back('e');
  char buffer[8];
  // The exponent counts from behind the first digit and point from before it, hence the minus one:
  // digits 125 with point -6 give 1.25e-7.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, d.point - 1);
  out.append(buffer, result.ptr);
}

}  // namespace

void append_plain_number(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
  } else if (is_int64(value)) {
    append_int64(out, value);
  } else {
    if (value < 0) out.push_back('-');
    append_plain(out, shortest_decimal(std::fabs(value)));
  }
}

std::string format_plain_number(double value) {
  std::string text;
  append_plain_number(text, value);
  return text;
}

void append_json_number(std::string& out, double value) {
  if (is_int64(value)) {
    append_int64(out, value);
    return;
  }
  if (value < 0) out.push_back('-');
  const Decimal decimal = shortest_decimal(std::fabs(value));
  // 0.00001 has point -4 and stays plain, while 0.000001 has point -5 and becomes 1e-6. Whole
  // numbers in the int64_t range have already returned, so 1e20, with point 21, takes the exponent
  // form.
  if (decimal.point > -5 && decimal.point <= 16) {
    append_plain(out, decimal);
  } else {
    append_exponent_form(out, decimal);
  }
}

}  // namespace varnok::lua
