// Decimal texts of Lua numbers (doubles) for `print`, templates and JSON.
#pragma once

#include <string>

namespace varnok::lua {

// Integral values from -2^63 up to but excluding 2^63 as integers ("3", not
// "3.0"); any other value with the shortest digits that read back as the same
// double, in plain decimal notation, never with an exponent (1e21 gives
// "1000000000000000000000", 1e-7 gives "0.0000001"); "NaN", "inf", "-inf".
std::string format_plain_number(double value);
void append_plain_number(std::string& out, double value);

// A number inside a JSON document: integral values in the 64-bit range as
// integers; other finite values with the shortest round-trip digits, written
// plainly when the decimal point falls at most 16 digits to the right of the
// first digit and fewer than five zeros lie between it and the first digit,
// else in exponent form without "+" ("1e21", "1.5e-7", "-2.5e300").
// NaN and infinities have no JSON form: the caller writes null for them.
void append_json_number(std::string& out, double value);

}  // namespace varnok::lua
