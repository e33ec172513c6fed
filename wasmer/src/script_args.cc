// Argument checks, value conversions and refusal texts of the `wasmer` classes.
#include "script_args.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "absl/strings/str_cat.h"
#include "objects.h"
#include "varnok/lua/argument_error.h"
#include "varnok/text/concat.h"

namespace varnok::wasmer::bindings {
namespace {

// Checks script arguments, converts numbers between Lua and WebAssembly, and words the errors.
// Failures are returned as lua::Error values, not raised here, so callers must test a result
// before using it. Argument errors pass through bad_argument, which adds the position and the
// function name, while to_wasm_value returns only a description that its caller can place. Number
// conversion runs through number_to_wasm, which checks the range before casting.
constexpr double kTwo31 = 2147483648.0;
constexpr double kTwo32 = 4294967296.0;
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// The finiteness test matters because floor leaves an infinity unchanged, which would then pass as
// whole.
bool is_whole(double d) { return std::isfinite(d) && std::floor(d) == d; }

// Rounds to the nearest float like the hardware does, without the undefined behaviour of
// casting a finite double beyond the float range.
float to_f32(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  if (std::isfinite(d) && std::fabs(d) > kMax) {
    // Past the largest float, values below the halfway point still round down to it, and the rest
    // become infinite. copysign then restores the sign that fabs removed.
    double rounded = std::fabs(d) >= kOverflow ? std::numeric_limits<double>::infinity() : kMax;
    return static_cast<float>(std::copysign(rounded, d));
  }
  return static_cast<float>(d);
}

std::optional<WasmValue> number_to_wasm(double d, ValueKind kind) {
  switch (kind) {
    case ValueKind::kI32:
      if (!is_whole(d) || d < -kTwo31 || d >= kTwo32) return std::nullopt;
      return WasmValue::of_i32(d >= kTwo31 ? static_cast<int32_t>(static_cast<uint32_t>(d))
                                           : static_cast<int32_t>(d));
    case ValueKind::kI64:
      if (!is_whole(d) || d < -kTwo63 || d >= kTwo64) return std::nullopt;
      // Values from 2^63 upwards wrap as unsigned ones do: 9223372036854775808 is stored as the
      // lowest i64. Casting such a double straight to int64_t would be undefined.
      return WasmValue::of_i64(d >= kTwo63 ? static_cast<int64_t>(static_cast<uint64_t>(d))
                                           : static_cast<int64_t>(d));
    case ValueKind::kF32:
      return WasmValue::of_f32(to_f32(d));
    case ValueKind::kF64:
      return WasmValue::of_f64(d);
    default:
      return std::nullopt;
  }
}

// "i32", ... for Lua's type names of the value at `index` ("Value(i64)" for Values).
std::string describe_lua_value(lua_State* L, int index) {
  if (const ValueObject* object = lua::to_userdata(L, index, kValueType)) {
    return absl::StrCat("Value(", value_kind_name(object->value.kind), ")");
  }
  return luaL_typename(L, index);
}

}  // namespace

lua::Error failure(std::string_view text) { return lua::Error::message(text); }

lua::Error failure(const absl::Status& status) {
  // Only the message reaches the script; the status code is dropped.
  return lua::Error::message(std::string_view(status.message().data(), status.message().size()));
}

lua::Error bad_argument(lua_State* L, int position, std::string_view message) {
  return lua::bad_argument(L, {lua::ArgumentWording::kLuaLibrary, position}, message);
}

lua::Error wrong_type(lua_State* L, int position, std::string_view expected) {
  return bad_argument(
      L, position,
      lua::wrong_kind(lua::ArgumentWording::kLuaLibrary, expected, luaL_typename(L, position)));
}

lua::Result<uint64_t> whole(lua_State* L, int position, uint64_t max) {
  if (lua_type(L, position) != LUA_TNUMBER && !lua_isnumber(L, position)) {
    return wrong_type(L, position, "number");
  }
  const double d = lua_tonumber(L, position);
  // Negative zero passes, as it is not less than 0, and yields 0. NaN and infinities are stopped
  // by is_whole before the cast.
  if (!is_whole(d) || d < 0 || d > static_cast<double>(max)) {
    return bad_argument(L, position, absl::StrCat("expected a whole number from 0 to ", max));
  }
  return static_cast<uint64_t>(d);
}

lua::Result<std::string_view> bytes(lua_State* L, int position) {
  // Numbers pass this test as well, and lua_tolstring then turns the stack slot itself into a
  // string.
  if (!lua_isstring(L, position)) return wrong_type(L, position, "string");
  size_t length = 0;
  const char* data = lua_tolstring(L, position, &length);
  // The view points into memory owned by Lua, so it is valid only while that string remains on the
  // stack or is otherwise referenced.
  return std::string_view(data, length);
}

lua::Result<WasmValue> to_wasm_value(lua_State* L, int index, ValueKind kind) {
  // Compares the actual type, so a numeric string such as "5" is not taken as a number here; it
  // ends in the final message as "got string".
  if (lua_type(L, index) == LUA_TNUMBER) {
    const double d = lua_tonumber(L, index);
    if (std::optional<WasmValue> value = number_to_wasm(d, kind)) return *value;
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", d);
    return failure(absl::StrCat("expected ", value_kind_name(kind), ", got the number ", text,
                                ", which it cannot hold"));
  }
  if (const ValueObject* object = lua::to_userdata(L, index, kValueType)) {
    if (object->value.kind == kind) return object->value;
  }
  return failure(
      absl::StrCat("expected ", value_kind_name(kind), ", got ", describe_lua_value(L, index)));
}

void push_wasm_value(lua_State* L, const WasmValue& value) {
  switch (value.kind) {
    case ValueKind::kI64:
      lua_pushnumber(L, static_cast<lua_Number>(value.i64));
      break;
    case ValueKind::kF32:
      lua_pushnumber(L, value.f32);
      break;
    case ValueKind::kF64:
      lua_pushnumber(L, value.f64);
      break;
    default:
      // An i32 is pushed as signed, so 4294967295 passed in by a script comes back as -1.
      lua_pushnumber(L, value.i32);
      break;
  }
}

lua::Error refuse(lua_State* L, const lua::Refusal& refusal) {
  switch (refusal.reason) {
    case lua::Refusal::Reason::kNotSelf:
      return wrong_type(L, 1, refusal.type);
    case lua::Refusal::Reason::kClosed: {
      // Takes the part after the dot, so "wasmer.Memory" gives "the memory was released". Without
      // a dot, find returns npos, adding 1 wraps to 0, and the whole name is used.
      std::string noun(refusal.type.substr(refusal.type.find('.') + 1));
      for (char& c : noun) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return failure(absl::StrCat("the ", noun, " was released"));
    }
    case lua::Refusal::Reason::kReadOnly:
    case lua::Refusal::Reason::kNoSuchField:
      break;
  }
  // Only Exports gets here: the other types leave assignments to Lua's own error.
  return failure("exports are read-only");
}

}  // namespace varnok::wasmer::bindings
